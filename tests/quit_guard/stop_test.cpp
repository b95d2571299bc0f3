// The stop sequence against real children, "Stop and Quit" end to end with
// the stand-in server, and the update shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <utility>

#include "quit_guard/quit_guard.h"
#include "quit_guard/stop_sequence.h"
#include "tests/quit_guard/support.h"
#include "webserver_supervise/launch.h"
#include "webserver_supervise/restart.h"
#include "webserver_supervise/slots.h"

namespace {

using namespace wendle;
using namespace std::chrono_literals;
using qsupport::QuitEnv;

// Runs the server stop against real child processes held in the shell's web state, with fake or
// fast clocks for the deadlines. A test typically stores a child, calls the exit clean-up or the
// update stop, and then judges by the clean-up event, the shutting_down flag and whether the pid
// is gone. The store has to come before the stop, because a store after the exit clean-up is
// refused. The StopAndQuit tests reach the same clean-up through the simulated application's loop,
// whose handler calls it once an exit request is allowed.
core::Child spawn_child(std::vector<std::string> argv, core::StdinMode stdin_mode = core::StdinMode::Pipe) {
  core::SpawnOptions o;
  // argv must hold at least the program, since front() on an empty vector is undefined. {"sleep",
  // "600"} gives the program "sleep" and the single argument "600".
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.stdin_mode = stdin_mode;
  auto child = core::spawn(o);
  // A fatal gtest assertion needs a function returning void, so a failed spawn is thrown instead
  // and gtest reports it as a failure of the running test.
  if (!child) throw std::runtime_error(child.error().text());
  return std::move(*child);
}

// The stand-in server, proven and stored as the shell's own child.
pid_t launch_standin(QuitEnv& env, const std::string& mode) {
  // The mode goes into the environment before the start below, because a child gets its
  // environment when it is spawned.
  env.web_env.home.env().set("STANDIN_WEBSERVER_MODE", mode);
  BootDiagnostics boot = begin_boot_record(env.shell->web->identity, env.web_env.port);
  auto child = start_web_server_and_wait(*env.shell->web, boot);
  if (!child) throw std::runtime_error(child.error().text());
  // Read before the handle is moved into the slot; the caller needs the pid later to check the
  // record and that the process is gone.
  const pid_t pid = child->pid();
  if (!store_web_server_child(*env.shell->web->state, std::move(*child), env.shell->time())) {
    throw std::runtime_error("not stored");
  }
  return pid;
}

// Gives the clean-up record only when there is exactly one. None, or a duplicate, gives a null
// JSON value, so a caller's is_object() check fails in both cases.
nlohmann::json only_cleanup(QuitEnv& env) {
  auto records = env.events("desktop-shell-process-cleanup");
  if (records.size() != 1) return nullptr;
  return records[0];
}

// Each case pairs a child's behaviour with the exit reason and wait status its record must carry.
// Without a landed intent the stop uses SIGTERM and kills after 3 s; with one it closes the
// child's input and waits 65 s before it kills. A child without an input pipe is killed at once in
// that second path.
TEST(StopSequence, OwnedChildTable) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    core::StdinMode stdin_mode;
    bool intent;
    bool reaped_before;
    const char* reason;
    const char* wait_status;
    // The least fake time the stop must take. A value above zero also sets an upper bound one
    // second higher, so 65s accepts anything from 65 s to just under 66 s.
    std::chrono::seconds min_elapsed;
  } cases[] = {
      {"ignores SIGTERM", {"sh", "-c", "trap '' TERM; while :; do sleep 1; done"}, core::StdinMode::Pipe, false, false,
       "forced-sigkill-timeout", "signal: 9 (SIGKILL)", 3s},
      {"stops on SIGTERM", {"sleep", "600"}, core::StdinMode::Pipe, false, false, "graceful-sigterm",
       "signal: 15 (SIGTERM)", 0s},
      {"already exited", {"sh", "-c", "exit 7"}, core::StdinMode::Pipe, false, true, "graceful-sigterm",
       "exit status: 7", 0s},
      {"stops at end of input", {"sh", "-c", "cat >/dev/null; exit 0"}, core::StdinMode::Pipe, true, false,
       "graceful-stdin-eof", "exit status: 0", 0s},
      {"ignores end of input", {"sleep", "600"}, core::StdinMode::Pipe, true, false, "forced-sigkill-timeout",
       "signal: 9 (SIGKILL)", 65s},
      {"no input pipe", {"sleep", "600"}, core::StdinMode::Null, true, false, "forced-sigkill-no-stdin-pipe",
       "signal: 9 (SIGKILL)", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fake time: the deadlines pass without waiting, while the children run
    // for real.
    auto clock = std::make_shared<core::FakeClock>();
    QuitEnv env(clock, false);
    core::Child child = spawn_child(c.argv, c.stdin_mode);
    if (c.reaped_before) {
      // value_or() turns a failed try_wait() into "no status yet", so the polling goes on. Once a
      // status appears the child has ended before it is stored, and its "exit status: 7" must
      // still reach the record.
      ASSERT_TRUE(wsupport::eventually([&] { return child.try_wait().value_or(std::nullopt).has_value(); }));
    } else if (std::string_view(c.name) == "ignores SIGTERM") {
      // A SIGTERM that came before the shell ran its trap command would end it by signal 15, and
      // the case would see a graceful stop.
      std::this_thread::sleep_for(200ms);  // the trap is set
    }
    const pid_t pid = child.pid();
    ASSERT_TRUE(store_web_server_child(*env.shell->web->state, std::move(child), *clock));
    // Set directly, in place of an intent that a server has accepted; it selects the end-of-input
    // path.
    env.coordinator->stop_intent_landed = c.intent;

    // A deadline-bound wait on fake time would race the real child: give the
    // graceful cases real time between polls.
    if (std::string_view(c.reason).starts_with("graceful") && !c.reaped_before) {
      // The graceful cases all have a minimum of 0s, so the elapsed check further down, which
      // still reads the fake clock, holds for them.
      env.shell->web->clock = std::make_shared<wsupport::FastClock>();
    }
    const auto before = clock->elapsed();
    cleanup_web_server_on_exit(*env.shell);

    EXPECT_TRUE(env.shell->web->state->shutting_down);
    EXPECT_FALSE(env.shell->web->state->web_server_pid());
    EXPECT_TRUE(wsupport::process_gone(pid));
    auto record = only_cleanup(env);
    // A failed ASSERT leaves the whole test, not just this case, so the later rows do not run
    // after it.
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["level"], "info");
    EXPECT_EQ(record["message"], "webServer child cleaned up during Wendle exit");
    const auto& p = record["process"];
    EXPECT_EQ(p["exitReason"], c.reason);
    EXPECT_EQ(p["waitStatus"], c.wait_status);
    EXPECT_EQ(p["owner"], "wendle-shell");
    EXPECT_EQ(p["role"], "webServer");
    EXPECT_EQ(p["pid"], pid);
    // Expected in every row, also for SIGTERM and for the child without an input pipe. The field
    // does not tell which path the stop took; exitReason does.
    EXPECT_EQ(p["stdinEofCleanup"], true);
    EXPECT_TRUE(p["startedAt"].is_string());
    EXPECT_GE(clock->elapsed() - before, c.min_elapsed);
    if (c.min_elapsed > 0s) {
      EXPECT_LT(clock->elapsed() - before, c.min_elapsed + 1s);
    }

    // A second run finds nothing.
    cleanup_web_server_on_exit(*env.shell);
    // The events add up within one environment, so a count still at 1 means that the second run
    // recorded nothing.
    EXPECT_EQ(env.events("desktop-shell-process-cleanup").size(), 1u);
  }
}

TEST(StopSequence, NothingOrAReusedDaemonPidIsLeftAlone) {
  auto clock = std::make_shared<core::FakeClock>();
  QuitEnv env(clock, false);
  cleanup_web_server_on_exit(*env.shell);
  EXPECT_TRUE(env.events("desktop-shell-process-cleanup").empty());

  // The recorded start time belongs to another process than the one that
  // now has the pid.
  core::Child stranger = spawn_child({"sleep", "600"});
  // A start time in 2001 cannot match the process spawned a moment ago, so only the pid agrees.
  store_attached_daemon(*env.shell->web->state,
                        AttachedDaemon{"Mon Jan  1 00:00:00 2001", static_cast<std::uint32_t>(stranger.pid())});
  // The first clean-up set this flag; it is cleared so that the second one begins as a first exit
  // would.
  env.shell->web->state->shutting_down = false;
  cleanup_web_server_on_exit(*env.shell);
  EXPECT_FALSE(env.shell->web->state->copy_attached_daemon()) << "taken out of its slot";
  EXPECT_TRUE(env.events("desktop-shell-process-cleanup").empty());
  EXPECT_FALSE(stranger.try_wait().value_or(std::nullopt).has_value()) << "never signalled";
  // Only the pid was stored, so the test still owns this child and has to end it itself.
  force_kill_child(stranger, "test");
}

// Every way out passes the exit clean-up, which stops the capture children
// first; the update's own server stop leaves them to that exit.
TEST(StopSequence, TheExitStopsTheCaptureChildrenFirst) {
  auto clock = std::make_shared<core::FakeClock>();
  QuitEnv env(clock, false);
  int stops = 0;
  // Starts as true so that the final check passes only if the hook ran and saw the flag still
  // clear.
  bool server_stop_begun = true;
  env.shell->stop_captures = [&] {
    ++stops;
    server_stop_begun = env.shell->web->state->shutting_down.load();
  };
  // The update stop has to leave shutting_down clear again; otherwise the hook would read true
  // during the exit even with the right order.
  shutdown_web_server_for_update(*env.shell);
  EXPECT_EQ(stops, 0);
  cleanup_web_server_on_exit(*env.shell);
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(server_stop_begun);
}

// A fake clock that runs a hook on its first sleep.
class FirstSleepHook final : public core::Clock {
 public:
  std::function<void()> hook;
  TimePoint now() const override { return fake.now(); }
  std::int64_t epoch_ms() const override { return fake.epoch_ms(); }
  void sleep_for(Duration d) override {
    fake.sleep_for(d);
    // exchange() empties the hook before calling it, so a hook that itself sleeps on this clock,
    // as a nested stop may, is not entered again.
    if (auto h = std::exchange(hook, nullptr)) h();
  }
  core::FakeClock fake;
};

// Starts the exit clean-up from inside the update stop's first sleep. Both run on this one thread,
// so they overlap at the same point in every run.
TEST(StopSequence, ExitBeginningDuringAnUpdateStopStaysInForce) {
  auto clock = std::make_shared<FirstSleepHook>();
  QuitEnv env(clock, false);
  // A child that takes its time over SIGTERM keeps the update stop waiting.
  // It ignores SIGTERM once it has become `sleep` (the ignored signal stays
  // ignored across exec); a SIGTERM before the trap would end it at once.
  core::Child stubborn = spawn_child({"sh", "-c", "trap '' TERM; exec sleep 600"});
  // On Linux this file holds the name of the program the process is running. It reads "sleep" only
  // after the exec, and the script sets its trap before that.
  const std::string comm = "/proc/" + std::to_string(stubborn.pid()) + "/comm";
  ASSERT_TRUE(wsupport::eventually([&] { return testing_support::read_file(comm) == "sleep\n"; }));
  ASSERT_TRUE(store_web_server_child(*env.shell->web->state, std::move(stubborn), *clock));
  // Installed after the store, so that no earlier sleep on this clock can use it up.
  clock->hook = [&] { cleanup_web_server_on_exit(*env.shell); };
  shutdown_web_server_for_update(*env.shell);
  EXPECT_TRUE(env.shell->web->state->shutting_down.load()) << "the exit's flag survives the update stop";

  // A restart that ends late is refused, not left running as an orphan.
  core::Child late = spawn_child({"sleep", "600"});
  const pid_t late_pid = late.pid();
  EXPECT_FALSE(store_web_server_child(*env.shell->web->state, std::move(late), *clock));
  EXPECT_TRUE(wsupport::process_gone(late_pid));
  // Called directly on this thread: with the exit in force the loop has to return after recording
  // one skip.
  restart_web_server_loop(env.shell->web, {"killed-by-signal", 1, "owned-child"});
  auto skipped = env.events("desktop-shell-webserver-restart-skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["process"]["reason"], "shutting-down");
}

// Runs both stops in turn on one shell: a store is accepted after the update stop and refused
// after the exit.
TEST(StopSequence, UpdateShutdownLeavesTheSlotsOpen) {
  auto clock = std::make_shared<wsupport::FastClock>();
  QuitEnv env(clock, false);
  ASSERT_TRUE(store_web_server_child(*env.shell->web->state, spawn_child({"sleep", "600"}), *clock));

  shutdown_web_server_for_update(*env.shell);
  EXPECT_TRUE(env.coordinator->update_shutdown);
  ASSERT_TRUE(only_cleanup(env).is_object());
  EXPECT_EQ(only_cleanup(env)["process"]["exitReason"], "graceful-sigterm");
  // A failed install: the shell can still run a server.
  auto again = store_web_server_child(*env.shell->web->state, spawn_child({"sleep", "600"}), *clock);
  ASSERT_TRUE(again) << "a new child is stored";

  // The exit that follows closes the slots for good.
  cleanup_web_server_on_exit(*env.shell);
  EXPECT_EQ(env.events("desktop-shell-process-cleanup").size(), 2u);
  core::Child late = spawn_child({"sleep", "600"});
  const pid_t late_pid = late.pid();
  EXPECT_FALSE(store_web_server_child(*env.shell->web->state, std::move(late), *clock));
  EXPECT_TRUE(wsupport::process_gone(late_pid)) << "killed and reaped instead of stored";
}

// The run-event handler's part of an exit, enough for the quit intent.
void start_loop(QuitEnv& env) {
  // The handler keeps a reference to env, so env must outlive the loop.
  env.app->start([&env](platform::RunEvent& event) {
    auto& c = *env.coordinator;
    if (auto* request = std::get_if<platform::ExitRequestedEvent>(&event)) {
      // allow_next_quit is a pass for one exit. It stands first so that exchange() uses it up even
      // when one of the other flags would allow the exit too.
      const bool allowed = c.allow_next_quit.exchange(false) || c.power_off || c.signal_exit || c.update_shutdown;
      if (!allowed) {
        request->prevent();
        return;
      }
      // Runs inside the event handler, so the server is stopped before the loop ends and a test
      // can read the record as soon as loop_ended() is true.
      cleanup_web_server_on_exit(*env.shell);
    }
  });
}

TEST(StopAndQuit, TheIntentLandsAndTheChildLeavesThroughEndOfInput) {
  QuitEnv env(std::make_shared<wsupport::FastClock>());
  env.web_env.home.env().set("STANDIN_EOF_EXIT_DELAY_MS", "500");
  const pid_t pid = launch_standin(env, "running-tasks");
  // The real trust check: the child this shell proved.
  env.shell->server_trusted = [web = env.shell->web] { return web_server_is_trusted(*web); };
  ASSERT_TRUE(env.app->window("main")->show());
  start_loop(env);

  // Set by hand because the test enters the flow at run_quit_guard(); the check near the end
  // expects the flow to have cleared it.
  env.coordinator->quit_in_progress = true;
  run_quit_guard(env.shell, env.coordinator, false);
  auto dialog = env.dialog_shown(10s);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->title, "Quit Tolvane?");
  ASSERT_TRUE(env.sim.dialogs->press("Stop and Quit"));

  // The answer is handled on a worker whose window calls wait for the main loop, so the loop has
  // to be run here; simply blocking would leave both waiting.
  ASSERT_TRUE(env.app->run_until([&] { return env.app->loop_ended(); }, 60s));
  EXPECT_EQ(env.app->exit_code(), 0);
  EXPECT_TRUE(env.coordinator->stop_intent_landed);
  EXPECT_TRUE(env.coordinator->watchdog_started) << "the full quit's flush starts it";
  EXPECT_FALSE(env.coordinator->quit_in_progress);
  EXPECT_FALSE(env.app->window_state("main")->visible) << "windows hidden once the intent landed";
  // Comparing the whole array shows that the intent was posted exactly once, with this body.
  EXPECT_EQ(wsupport::standin_report(env.web_env)["quitIntents"], nlohmann::json::array({R"({"mode":"stop"})"}));
  EXPECT_EQ(wsupport::standin_report(env.web_env)["stdinEnded"], true);

  auto record = only_cleanup(env);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["process"]["exitReason"], "graceful-stdin-eof");
  EXPECT_EQ(record["process"]["waitStatus"], "exit status: 0");
  EXPECT_EQ(record["process"]["stdinEofCleanup"], true);
  EXPECT_EQ(record["process"]["pid"], pid);
  EXPECT_TRUE(wsupport::process_gone(pid));
  EXPECT_TRUE(env.rec->snapshot_exits().empty()) << "the watchdog did not fire";
}

// Neither a refusing server nor a missing token may hold up the quit: the loop still ends, the
// intent does not count as landed, and exactly one line is printed.
TEST(StopAndQuit, AFailedIntentStillQuits) {
  struct Case {
    const char* name;
    int status;
    bool token;
    std::string line;
  } cases[] = {
      {"404", 404, true, "quit-intent: request failed; continuing exit (stop)"},
      {"no token", 200, false, "quit-intent: no token; continuing exit (stop)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitEnv env;
    qsupport::QuitEndpoints server(env.web_env.port);
    server.answer_intent(c.status);
    if (c.token) env.write_token();
    start_loop(env);
    run_full_quit(env.shell, env.coordinator);
    ASSERT_TRUE(env.app->run_until([&] { return env.app->loop_ended(); }, 10s));
    EXPECT_FALSE(env.coordinator->stop_intent_landed);
    EXPECT_EQ(env.rec->snapshot_lines(), std::vector<std::string>{c.line});
    // With a token the post arrives and is answered 404; without one nothing is sent at all.
    EXPECT_EQ(server.intents().size(), c.token ? 1u : 0u);
  }

  // An unverified server is not given the token.
  QuitEnv env;
  qsupport::QuitEndpoints server(env.web_env.port);
  env.write_token();
  // The shell's server_trusted hook reads this value at each call, so clearing it before the quit
  // starts is enough.
  env.trusted = false;
  start_loop(env);
  run_full_quit(env.shell, env.coordinator);
  ASSERT_TRUE(env.app->run_until([&] { return env.app->loop_ended(); }, 10s));
  // Both endpoints record the header of each request, even an empty one, so an empty list means
  // that no request arrived.
  EXPECT_TRUE(server.authorizations().empty());
  EXPECT_EQ(env.rec->snapshot_lines(),
            std::vector<std::string>{"quit-intent: web server not verified; continuing exit (stop)"});
}

}  // namespace
