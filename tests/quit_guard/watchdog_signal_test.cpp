// The exit watchdog on a fake clock and for real in a child process; the
// termination-signal pass and the power-off flag.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "quit_guard/exit_watchdog.h"
#include "quit_guard/terminate_reply.h"
#include "quit_guard/termination_signals.h"
#include "tests/quit_guard/support.h"

namespace {

using namespace wendle;
using namespace std::chrono_literals;
using qsupport::QuitEndpoints;
using qsupport::QuitEnv;

// Fake time with a hook on every sleep, for changes "at 5 s".
class HookedClock final : public core::Clock {
 public:
  // Receives the total fake time since the start, not the length of the sleep, so a hook can
  // compare it with a moment such as 5 s. It may be empty.
  std::function<void(Duration elapsed)> on_sleep;
  TimePoint now() const override { return fake_.now(); }
  std::int64_t epoch_ms() const override { return fake_.epoch_ms(); }
  // Time moves on before the hook runs, so the hook sees the moment of waking, and its changes are
  // in place before the sleeper looks at them.
  void sleep_for(Duration d) override {
    fake_.sleep_for(d);
    if (on_sleep) on_sleep(fake_.elapsed());
  }
  Duration elapsed() const { return fake_.elapsed(); }

 private:
  core::FakeClock fake_;
};

// Calls the watchdog's main function on this thread for each row. The deadline is 8 s and becomes
// 70 s if the intent lands before then. An intent at 5 s therefore moves the firing to 70 s, while
// one planned for 9 s comes after the watchdog has already fired at 8 s.
TEST(ExitWatchdog, FiresAtItsDeadlineWithStatusOne) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> intent_at;
    bool reply_pending;
    QuitReason reason;
    std::chrono::seconds fires_at;
    const char* message;
  } cases[] = {
      {"plain", std::nullopt, false, QuitReason::Signal, 8s,
       "exit watchdog fired: reason=signal terminate_reply_pending=false deadline_s=8 stop_intent_landed=false"},
      {"intent landed at 5 s", 5s, false, QuitReason::FullQuit, 70s,
       "exit watchdog fired: reason=full_quit terminate_reply_pending=false deadline_s=70 stop_intent_landed=true"},
      {"intent landed after 8 s is too late", 9s, false, QuitReason::ExitRequested, 8s,
       "exit watchdog fired: reason=exit_requested terminate_reply_pending=false deadline_s=8 stop_intent_landed=false"},
      {"reply pending", std::nullopt, true, QuitReason::MacTerminatePending, 8s,
       "exit watchdog fired: reason=mac_terminate_pending terminate_reply_pending=true deadline_s=8 "
       "stop_intent_landed=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<HookedClock>();
    QuitEnv env(clock, false);
    env.coordinator->terminate_reply_pending = c.reply_pending;
    std::chrono::steady_clock::duration fired_at{};
    // Replaces the environment's recorder in order to note the fake time as well. Unlike a real
    // process end it returns, so exit_watchdog_main() comes back to the test.
    env.shell->end_process = [&](int status) {
      fired_at = clock->elapsed();
      std::lock_guard lock(env.rec->m);
      env.rec->exits.push_back(status);
    };
    if (c.intent_at) {
      // Every sleep that ends at or after the chosen time sets the flag; setting it again changes
      // nothing. The time is captured by value.
      clock->on_sleep = [&, at = *c.intent_at](auto elapsed) {
        if (elapsed >= at) env.coordinator->stop_intent_landed = true;
      };
    }
    exit_watchdog_main(env.shell, env.coordinator, c.reason);

    EXPECT_EQ(env.rec->snapshot_exits(), std::vector<int>{1});
    EXPECT_GE(fired_at, c.fires_at);
    // The window above the deadline is 21 ms, so an 8 s deadline has to fire from 8.000 s to just
    // under 8.021 s.
    EXPECT_LT(fired_at, c.fires_at + 20ms + 1ms);
    auto fired = env.events("desktop-shell-exit-watchdog-fired");
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0]["level"], "error");
    EXPECT_EQ(fired[0]["message"], c.message);
  }
}

TEST(ExitWatchdog, StartsOnceWithTheFirstReason) {
  auto clock = std::make_shared<core::FakeClock>();
  QuitEnv env(clock, false);
  env.coordinator->terminate_reply_pending = true;
  // A flush, then a signal: one watchdog, the flush's reason.
  flush_pending_terminate_reply(env.shell, env.coordinator, QuitReason::ExitRequested);
  spawn_exit_watchdog(env.shell, env.coordinator, QuitReason::Signal);
  // The watchdog runs apart from this thread here, so the test polls in real time, although the
  // fake clock lets the deadline pass without waiting.
  ASSERT_TRUE(wsupport::eventually([&] { return !env.rec->snapshot_exits().empty(); }, 10s));
  std::this_thread::sleep_for(100ms);  // a bound for a second firing that must not come
  EXPECT_EQ(env.rec->snapshot_exits(), std::vector<int>{1});
  auto fired = env.events("desktop-shell-exit-watchdog-fired");
  ASSERT_EQ(fired.size(), 1u);
  // The space at the end of the prefix makes the reason match as a whole word.
  EXPECT_TRUE(std::string(fired[0]["message"]).starts_with("exit watchdog fired: reason=exit_requested "));
}

// In a child process: when the signal thread cannot start, the signals keep
// their default effect, and nothing is printed.
TEST(TerminationSignal, WithoutItsThreadTheSignalsKeepTheirDefaultEffect) {
  // Each signal needs a child of its own, because a signal with its default effect ends the
  // process that raises it.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err[1], STDERR_FILENO);
      ::close(err[0]);
      ::close(err[1]);
      (void)start_termination_signal_thread(nullptr, std::make_shared<QuitCoordinator>(),
                                            [](std::function<void()>) { return false; });
      ::raise(sig);
      // Still here: the signal was swallowed.
      ::_exit(42);
    }
    ::close(err[1]);
    // read() reports the end only when every write end is closed, so the parent has to close its
    // own copy before this loop or it would wait forever.
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WTERMSIG has a meaning only after WIFSIGNALED, hence the order. A swallowed signal would
    // show as a normal exit with status 42.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_EQ(text, "");
  }
}

// The real exit in a child process: buffered output is flushed, exit
// handlers and static destructors do not run, the status is 1.
TEST(ExitWatchdog, EndsTheProcessWithoutExitHandlers) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // Full buffering with 65536 bytes keeps the line inside the process until something flushes
    // it, so its arrival in the pipe proves the flush.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    // If exit handlers ran, this text would join the line in the pipe and the exact comparison at
    // the end would fail.
    std::atexit([] { std::fputs("atexit ran", stdout); });
    std::fputs("buffered line", stdout);
    // Must not return: the child would otherwise go on into the parent's half of the test.
    end_process_now(1);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WEXITSTATUS is meaningful only for a process that exited normally, so this has to hold before
  // the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text, "buffered line");
}

TEST(TerminationSignal, WhileTheDialogOfATerminateRequestIsOpen) {
  QuitEnv env;
  QuitEndpoints server(env.web_env.port);
  // The stub reports no active runs by default; one is set here so that the request has something
  // to ask about.
  server.answer_guard(200, R"({"activeRuns":1,"armedSchedules":0,"language":"en"})");
  env.write_token();
  env.app->start([c = env.coordinator](platform::RunEvent& event) {
    if (auto* request = std::get_if<platform::ExitRequestedEvent>(&event)) {
      // The pass is used up by the exchange, while signal_exit stays set and lets later requests
      // through as well.
      if (!(c->allow_next_quit.exchange(false) || c->signal_exit)) request->prevent();
    }
  });
  // Later leaves the system's request unanswered while the dialog is open; the signal then has to
  // supply the missing reply.
  ASSERT_EQ(decide_terminate_request(env.shell), platform::TerminateReply::Later);
  ASSERT_TRUE(env.dialog_shown(10s));

  on_termination_signal(env.shell, env.coordinator);
  EXPECT_TRUE(env.coordinator->signal_exit);
  EXPECT_TRUE(env.coordinator->watchdog_started);
  EXPECT_FALSE(env.coordinator->terminate_reply_pending);
  auto flushed = env.events("desktop-shell-terminate-reply-flushed");
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0]["message"], "pending macOS terminate request replied true before exit: reason=signal");
  ASSERT_TRUE(env.app->run_until([&] { return env.app->loop_ended(); }, 10s));
  // Comparing the whole list shows that exactly one reply was given, and that it was true.
  EXPECT_EQ(env.sim.terminate_hook->replies(), std::vector<bool>{true});
  EXPECT_EQ(env.app->exit_code(), 0);
  // This test's loop handler does not call the clean-up, so the flag was set by the quit code
  // itself.
  EXPECT_TRUE(env.shell->web->state->shutting_down);

  // A second signal after the loop ended: no second watchdog, no second
  // reply, and the process ends with 0.
  on_termination_signal(env.shell, env.coordinator);
  EXPECT_EQ(env.rec->snapshot_exits(), std::vector<int>{0});
  EXPECT_EQ(env.events("desktop-shell-terminate-reply-flushed").size(), 1u);
}

TEST(PowerOff, EveryLaterQuitDecisionPassesAtOnce) {
  QuitEnv env;
  ASSERT_TRUE(install_power_off_observer(*env.sim.workspace, env.coordinator));
  env.coordinator->quit_in_progress = true;  // e.g. background-resident switch running
  // A quit already in progress turns a new request away, which is the answer that power-off has to
  // override.
  EXPECT_EQ(decide_terminate_request(env.shell), platform::TerminateReply::Cancel);
  env.sim.workspace->announce_power_off();
  EXPECT_TRUE(env.coordinator->power_off);
  // The test never clears quit_in_progress, so Now shows that power-off outranks it.
  EXPECT_EQ(decide_terminate_request(env.shell), platform::TerminateReply::Now);
  EXPECT_FALSE(env.coordinator->terminate_reply_pending);
}

}  // namespace
