/*
 * Drives the web server's recovery after a death and the ensuring of a server before a window
 * reload, and checks both through the event records they write. The restart loop waits, launches,
 * and after three failures gives up with a dialog whose answer may start a new recovery.
 * restart_guard lets one recovery run at a time, and the history carries the attempt count from
 * one run to the next. ensure_web_server shares both: it finds, adopts or launches a server, and
 * has to leave a busy one of its own alone.
 */
#include "webserver_supervise/restart.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include "core/http_client.h"
#include "webserver_supervise/daemon.h"
#include "tests/webserver_supervise/support.h"
#include "webserver_supervise/health.h"
#include "webserver_supervise/launch.h"
#include "webserver_supervise/slots.h"

namespace {

using namespace wendle;
using wsupport::WebEnv;

// A fake clock that runs a hook on each sleep (a quit arriving mid-delay).
class HookedClock final : public core::Clock {
 public:
  std::function<void()> on_sleep;
  TimePoint now() const override { return fake.now(); }
  std::int64_t epoch_ms() const override { return fake.epoch_ms(); }
  // Time moves first and the hook runs after it, so the caller meets the hook's change as soon as
  // the sleep returns.
  void sleep_for(Duration d) override {
    fake.sleep_for(d);
    if (on_sleep) on_sleep();
  }
  core::FakeClock fake;
};

std::vector<nlohmann::json> processes(const WebEnv& env, std::string_view event) {
  std::vector<nlohmann::json> out;
  for (auto& e : wsupport::events_named(env, event)) out.push_back(e["process"]);
  return out;
}

// Every launch fails: the renderer index is missing.
struct FailingLaunches {
  // Members are destroyed in reverse order, so this struct's hold on the host ends before the
  // environment the host works in goes away.
  WebEnv env;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<wsupport::Recorded> rec = std::make_shared<wsupport::Recorded>();
  HostPtr host;
  FailingLaunches() {
    // The preflight counts this file as required, so a launch fails there with the same error each
    // time.
    fs::remove(env.root / "dist/renderer/index.html");
    wsupport::write_file(env.data / "shell-language", "en");
    host = wsupport::make_host(env, clock, rec);
  }
};

// The give-up dialog's language: only a file holding exactly "en" is
// English; whatever else holds the name reads at once as Chinese.
TEST(RestartLoop, TheDialogsLanguageIsReadOnlyFromAFile) {
  namespace fs = std::filesystem;
  struct Case {
    std::string kind;
    std::function<void(const fs::path&)> make;
    bool english;
  };
  // The comparison is exact, so a line break after en already makes it Chinese. The pipe has no
  // writer and /dev/zero has no end: opening the one or reading the other to its end could hang
  // the shell, so neither may be treated as an ordinary file.
  const Case cases[] = {
      {"en", [](const fs::path& p) { testing_support::write_file(p, "en"); }, true},
      {"en and more", [](const fs::path& p) { testing_support::write_file(p, "en\n"); }, false},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"missing", [](const fs::path&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    testing_support::TempDir data;
    c.make(data / "shell-language");
    EXPECT_EQ(shell_language_is_english(data.path()), c.english);
  }
}

TEST(RestartLoop, ThreeFailedLaunchesGiveUpAndOfferRetryOrLater) {
  FailingLaunches f;
  // The call returns after the loop has given up, so the records and the dialog can be read at
  // once. The second value is the dead process's pid, and the third comes back as path in the
  // records.
  restart_web_server_loop(f.host, {"killed-by-signal", 4242, "owned-child"});

  std::vector<std::pair<int, int>> attempts;
  for (auto& p : processes(f.env, "desktop-shell-webserver-restart-attempt")) attempts.emplace_back(p["attempt"], p["delayMs"]);
  EXPECT_EQ(attempts, (std::vector<std::pair<int, int>>{{1, 1000}, {2, 2000}, {3, 4000}}));
  // 1000 + 2000 + 4000 ms, spent on the fake clock: one delay before each launch and none after
  // the last failure.
  EXPECT_EQ(f.clock->slept(), std::chrono::milliseconds(7000));
  auto failed = wsupport::events_named(f.env, "desktop-shell-webserver-restart-attempt-failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_TRUE(failed[0]["message"].get<std::string>().starts_with(
      "webServer restart attempt 1 failed: Desktop shell resource preflight failed"));
  auto gave_up = wsupport::events_named(f.env, "desktop-shell-webserver-restart-gave-up");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0]["level"], "error");
  EXPECT_EQ(gave_up[0]["message"], "webServer auto-restart gave up after 3 consecutive failed attempts");
  EXPECT_EQ(gave_up[0]["process"],
            (nlohmann::json{{"attempts", 3}, {"owner", "wendle-shell"}, {"path", "owned-child"}, {"role", "webServer"}}));
  EXPECT_FALSE(f.host->recovery.restart_guard.load()) << "the guard is released";

  // A recovery started by Retry runs on another thread and records its dialog here too, so the
  // struct is read under its lock.
  std::lock_guard lock(f.rec->m);
  ASSERT_EQ(f.rec->dialogs.size(), 1u);
  EXPECT_EQ(f.rec->dialogs[0].title, "Tolvane");
  EXPECT_EQ(f.rec->dialogs[0].message, "Background service could not recover automatically.");
  EXPECT_EQ(f.rec->dialogs[0].affirmative, "Retry");
  EXPECT_EQ(f.rec->dialogs[0].cancel, "Later");
  EXPECT_TRUE(f.rec->navigations.empty());
}

TEST(RestartLoop, LaterKeepsTheCountAndRetryStartsAfresh) {
  FailingLaunches f;
  restart_web_server_loop(f.host, {"killed-by-signal", 4242, "owned-child"});
  DialogAnswer answer;
  {
    std::lock_guard lock(f.rec->m);
    // Copied under the lock and called after it is released: a recovery started by the answer
    // records its own dialog in the same struct.
    answer = f.rec->answers.at(0);
  }
  answer(std::string("Later"));
  // The three failed attempts stay counted, which leaves the next death no attempt.
  EXPECT_EQ(f.host->recovery.history.attempt, 3u);

  // The next death gives up at once, without an attempt, and asks again.
  restart_web_server_loop(f.host, {"exited-nonzero", 4343, "owned-child"});
  EXPECT_EQ(wsupport::events_named(f.env, "desktop-shell-webserver-restart-attempt").size(), 3u);
  EXPECT_EQ(wsupport::events_named(f.env, "desktop-shell-webserver-restart-gave-up").size(), 2u);
  {
    std::lock_guard lock(f.rec->m);
    ASSERT_EQ(f.rec->answers.size(), 2u);
    answer = f.rec->answers.at(1);
  }
  // Retry: a new recovery on its own thread, from attempt 1 at 1000 ms.
  answer(std::string("Retry"));
  // The third give-up comes at the end of the new thread's run, so by then its three attempts are
  // written.
  ASSERT_TRUE(wsupport::eventually(
      [&] { return wsupport::events_named(f.env, "desktop-shell-webserver-restart-gave-up").size() == 3u; }));
  auto attempts = processes(f.env, "desktop-shell-webserver-restart-attempt");
  ASSERT_EQ(attempts.size(), 6u);
  // Index 3 is the first attempt after Retry: three came from the first run and none from the
  // second. Its number and delay are back at the start, while path is still that of the death.
  EXPECT_EQ(attempts[3]["attempt"], 1);
  EXPECT_EQ(attempts[3]["delayMs"], 1000);
  EXPECT_EQ(attempts[3]["cause"], "dialog-retry");
  EXPECT_EQ(attempts[3]["path"], "owned-child");
}

TEST(RestartLoop, AnUnansweredDialogDoesNotKeepTheHostAlive) {
  FailingLaunches f;
  restart_web_server_loop(f.host, {"killed-by-signal", 4242, "owned-child"});
  DialogAnswer answer;
  {
    std::lock_guard lock(f.rec->m);
    ASSERT_EQ(f.rec->answers.size(), 1u);
    answer = f.rec->answers.at(0);
  }
  // The host's own hook keeps the pending answer (as the dialogs of a real
  // shell do); dropping the host must still end it.
  std::weak_ptr<WebServerHost> weak = f.host;
  f.host.reset();
  // The answer may hold no more than a weak reference. A shared one would form a ring, host to
  // hook to answer to host, and the host would not go away.
  EXPECT_TRUE(weak.expired());
  // A late answer then finds nothing to restart.
  answer(std::string("Retry"));
  EXPECT_EQ(processes(f.env, "desktop-shell-webserver-restart-attempt").size(), 3u);
}

TEST(RestartLoop, HistoryCountsAttemptsWithinTheRecoveryWindow) {
  // success_ago_ms is the age of the last success, attempt the count so far. At 59,999 ms a count
  // of 2 goes on to attempt 3; at 60,000 ms the window is over and it starts again at 1. A count
  // of 3 gives up inside the window and starts afresh after it.
  struct Case {
    std::optional<std::int64_t> success_ago_ms;
    std::uint32_t attempt;
    std::optional<int> first_attempt;  // nothing: gives up at once
  } cases[] = {
      {std::nullopt, 0, 1}, {30'000, 1, 2}, {59'999, 2, 3}, {60'000, 2, 1}, {30'000, 3, std::nullopt}, {61'000, 3, 1},
  };
  for (const auto& c : cases) {
    FailingLaunches f;
    const auto now = f.clock->epoch_ms();
    f.host->recovery.history.attempt = c.attempt;
    if (c.success_ago_ms) f.host->recovery.history.last_success_ms = now - *c.success_ago_ms;
    restart_web_server_loop(f.host, {"killed-by-signal", 1, "owned-child"});
    auto attempts = processes(f.env, "desktop-shell-webserver-restart-attempt");
    if (!c.first_attempt) {
      EXPECT_TRUE(attempts.empty());
    } else {
      ASSERT_FALSE(attempts.empty());
      EXPECT_EQ(attempts[0]["attempt"], *c.first_attempt);
      // Attempt numbers start at 1 and the table at 0: attempt 2 takes kRestartDelaysMs[1], which
      // is 2000.
      EXPECT_EQ(attempts[0]["delayMs"], kRestartDelaysMs[*c.first_attempt - 1]);
    }
    // No launch can succeed here, so every case ends in one give-up, with or without attempts
    // before it.
    EXPECT_EQ(wsupport::events_named(f.env, "desktop-shell-webserver-restart-gave-up").size(), 1u);
  }
}

TEST(RestartLoop, SecondDeathWhileRecoveringIsSkippedWithItsPid) {
  FailingLaunches f;
  ASSERT_TRUE(f.host->recovery.try_take_guard());
  restart_web_server_loop(f.host, {"killed-by-signal", 777, "owned-child"});
  auto skipped = wsupport::events_named(f.env, "desktop-shell-webserver-restart-skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["message"], "webServer restart skipped: restart-guard-held (another recovery in flight)");
  // The pid of the second death is kept in the record, as this call starts no recovery for it.
  EXPECT_EQ(skipped[0]["process"]["deadPid"], 777);
  EXPECT_EQ(skipped[0]["process"]["reason"], "restart-guard-held");
  EXPECT_TRUE(f.host->recovery.restart_guard.load()) << "another recovery's guard is not touched";
  EXPECT_TRUE(processes(f.env, "desktop-shell-webserver-restart-attempt").empty());
}

TEST(RestartLoop, QuitDuringTheFirstDelayStopsWithoutLaunching) {
  WebEnv env;
  auto clock = std::make_shared<HookedClock>();
  auto host = wsupport::make_host(env, clock);
  // The flag goes up inside the first sleep, after the attempt number is settled and before the
  // launch. The loop therefore has to look at it again once the delay is over.
  clock->on_sleep = [&] { host->state->shutting_down = true; };
  restart_web_server_loop(host, {"killed-by-signal", 1, "owned-child"});
  auto skipped = wsupport::events_named(env, "desktop-shell-webserver-restart-skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["message"], "webServer restart skipped: shutting-down (attempt=1)");
  EXPECT_EQ(skipped[0]["process"]["detail"], "attempt=1");
  EXPECT_EQ(wsupport::standin_report(env), nullptr) << "nothing launched";
  EXPECT_FALSE(host->recovery.restart_guard.load());
}

// Answers /api/health with 200 without proving anything: someone else's server.
class ForeignServer {
 public:
  explicit ForeignServer(std::uint16_t port) {
    server_.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    // Bound in the constructor, so the port is taken before the test goes on, and a failed bind
    // throws instead of leaving the test without its foreign server.
    if (!server_.bind_to_port("127.0.0.1", port)) throw std::runtime_error("bind failed");
    // listen_after_bind blocks until the server is stopped, hence the thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ForeignServer() {
    // stop comes before join: it makes the listening thread return, and join would otherwise wait
    // forever.
    server_.stop();
    thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
};

TEST(RestartLoop, HealthyForeignServerIsNeverShown) {
  WebEnv env;
  auto clock = std::make_shared<core::FakeClock>();
  auto rec = std::make_shared<wsupport::Recorded>();
  auto host = wsupport::make_host(env, clock, rec);
  ForeignServer foreign(env.port);

  restart_web_server_loop(host, {"killed-by-signal", 1, "owned-child"});
  auto failed = processes(env, "desktop-shell-webserver-restart-attempt-failed");
  ASSERT_EQ(failed.size(), 3u);
  // The health check passes, but an answer that proves no identity is treated as a taken port and
  // not as a recovered server.
  EXPECT_EQ(failed[0]["error"], port_occupied_text(env.port, "another healthy server owns the port"));
  EXPECT_TRUE(wsupport::events_named(env, "desktop-shell-webserver-restarted").empty());
  EXPECT_EQ(wsupport::events_named(env, "desktop-shell-webserver-restart-gave-up").size(), 1u);

  auto ensured = ensure_web_server(host);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text(), port_occupied_text(env.port, "another healthy server owns the port"));

  std::lock_guard lock(rec->m);
  EXPECT_TRUE(rec->navigations.empty());
  EXPECT_EQ(wsupport::standin_report(env), nullptr) << "the foreign server is left alone, nothing launched";
}

TEST(EnsureWebServer, LaunchesWhenNothingAnswersThenFindsItReady) {
  WebEnv env;
  auto rec = std::make_shared<wsupport::Recorded>();
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>(), rec);
  // Set above 0 so that the reset below can be seen.
  host->recovery.history.attempt = 2;

  auto first = ensure_web_server(host);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, EnsureOutcome::Restarted);
  EXPECT_EQ(host->recovery.history.attempt, 0u) << "a completed ensure resets the history";
  EXPECT_FALSE(host->recovery.restart_guard.load());
  ASSERT_TRUE(host->state->web_server_pid());

  const auto before = wsupport::read_events(env).size();
  auto second = ensure_web_server(host);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, EnsureOutcome::Ready);
  EXPECT_EQ(wsupport::read_events(env).size(), before) << "nothing recorded when the server answers";

  // Ensures the server first, which is ready by now, and then reloads the window through the
  // host's hook.
  reload_main_window(host);
  auto reloads = wsupport::events_named(env, "desktop-shell-reload-window");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0]["details"], (nlohmann::json{{"outcome", "reloaded"}}));

  // Taking the child out of its slot hands its ownership to the test, which stops and reaps it.
  auto taken = host->state->web_server.take();
  stop_and_reap(taken->child, host->time(), std::chrono::seconds(3));
}

TEST(EnsureWebServer, GuardHeldIsRecordedAndSkipped) {
  WebEnv env;
  auto host = wsupport::make_host(env, std::make_shared<core::FakeClock>());
  ASSERT_TRUE(host->recovery.try_take_guard());
  auto outcome = ensure_web_server(host);
  // A held guard is an outcome and no error: bringing the server back is left to the recovery that
  // holds it.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, EnsureOutcome::SkippedGuardHeld);
  auto skipped = wsupport::events_named(env, "desktop-shell-webserver-restart-skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["details"], (nlohmann::json{{"path", "window-recreate"}, {"reason", "restart-guard-held"}}));
  EXPECT_EQ(skipped[0]["message"], "webServer restart skipped: restart-guard-held (supervisor already recovering)");
}

// The shell's own child that is slow to answer (busy with agent tasks) is
// never taken for a stale server: it keeps running and nothing is launched.
TEST(EnsureWebServer, OwnBusyChildIsLeftRunning) {
  WebEnv env;
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  auto child = start_web_server_and_wait(*host, boot);
  ASSERT_TRUE(child) << child.error();
  // Moves the child into the host's slot, which is how the code below knows the unhealthy server
  // as its own.
  const auto pid = keep_web_server_child(host, std::move(*child));
  ASSERT_TRUE(pid);
  const std::string mode_url = "http://localhost:" + std::to_string(env.port) + "/__standin/mode?";
  ASSERT_TRUE(core::http_get(mode_url + "add=unhealthy", kHealthTimeout));

  reload_main_window(host);
  // The health answer alone would ask for a kill and a launch; the living child in the slot has to
  // count for more.
  EXPECT_FALSE(wsupport::process_gone(static_cast<pid_t>(*pid))) << "the busy child still runs";
  EXPECT_EQ(host->state->web_server_pid(), pid);
  EXPECT_TRUE(wsupport::events_named(env, "desktop-shell-stale-port-cleaned").empty());
  auto skipped = wsupport::events_named(env, "desktop-shell-webserver-restart-skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["details"]["reason"], "owned-child-alive");
  EXPECT_EQ(skipped[0]["details"]["childPid"], *pid);
  auto reloads = wsupport::events_named(env, "desktop-shell-reload-window");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0]["details"], (nlohmann::json{{"outcome", "owned-child-alive"}}));
  EXPECT_FALSE(host->recovery.restart_guard.load());

  ASSERT_TRUE(core::http_get(mode_url + "remove=unhealthy", kHealthTimeout));
  auto taken = host->state->web_server.take();
  stop_and_reap(taken->child, host->time(), std::chrono::seconds(3));
}

// The outcomes of ensuring the server, each with its record.
TEST(EnsureWebServer, HealthyConfirmedDaemonIsAdopted) {
  WebEnv env;
  wsupport::ResidentStandIn daemon(env);
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  auto outcome = ensure_web_server(host);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, EnsureOutcome::Ready);
  // Adoption fills the daemon slot, apart from web_server, which holds a child the shell launched.
  auto attached = host->state->copy_attached_daemon();
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->pid, static_cast<std::uint32_t>(daemon.child.pid()));
  auto records = wsupport::events_named(env, "desktop-shell-attached-daemon");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["message"], "attached to resident daemon webServer (window recreate)");
  EXPECT_EQ(records[0]["details"], (nlohmann::json{{"daemonPid", daemon.child.pid()}}));
  EXPECT_FALSE(host->recovery.restart_guard.load());
  EXPECT_EQ(wsupport::standin_report(env)["pid"], daemon.child.pid()) << "nothing else was launched";
  // Adopted, it is trusted from then on without another record.
  const auto before = wsupport::read_events(env).size();
  ASSERT_TRUE(ensure_web_server(host));
  EXPECT_EQ(wsupport::read_events(env).size(), before);
  host->state->attached_daemon.take();
}

TEST(EnsureWebServer, AliveButUnhealthyAdoptedDaemonIsNotKilled) {
  WebEnv env;
  wsupport::ResidentStandIn daemon(env);
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  // Adopted by hand while still healthy; the daemon turns unhealthy after that, so the test covers
  // one that is already in the slot.
  auto adopted = find_resident_daemon(env.data, health_url(env.port));
  ASSERT_TRUE(adopted);
  store_attached_daemon(*host->state, *adopted);
  const std::string mode_url = "http://localhost:" + std::to_string(env.port) + "/__standin/mode?";
  ASSERT_TRUE(core::http_get(mode_url + "add=unhealthy", kHealthTimeout));

  reload_main_window(host);
  auto polled = daemon.child.try_wait();
  ASSERT_TRUE(polled);
  // try_wait does not block. The outer value says the poll worked; the inner one is the exit
  // status and is empty while the process runs.
  EXPECT_FALSE(polled->has_value()) << "the daemon still runs";
  auto skipped = wsupport::events_named(env, "desktop-shell-webserver-restart-skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["message"],
            "webServer restart skipped: attached daemon alive but unhealthy (busy, not dead); not killing it");
  EXPECT_EQ(skipped[0]["details"], (nlohmann::json{{"daemonPid", adopted->pid},
                                                   {"path", "window-recreate"},
                                                   {"reason", "attached-daemon-alive"}}));
  auto reloads = wsupport::events_named(env, "desktop-shell-reload-window");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0]["details"], (nlohmann::json{{"outcome", "attached-daemon-alive"}}));
  EXPECT_TRUE(host->state->copy_attached_daemon()) << "the slot is kept";
}

TEST(EnsureWebServer, LaunchErrorIsReturnedAndTheReloadRecordedAsFailed) {
  WebEnv env;
  fs::remove(env.root / "dist/renderer/index.html");
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  // Not 0, so that a reset would show: a completed ensure clears the count, a failed one must keep
  // it.
  host->recovery.history.attempt = 2;
  auto outcome = ensure_web_server(host);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().text().starts_with("Desktop shell resource preflight failed")) << outcome.error();
  EXPECT_FALSE(host->recovery.restart_guard.load()) << "the guard is released";
  EXPECT_EQ(host->recovery.history.attempt, 2u) << "a launch error keeps the history";

  // The reload runs the ensure again and meets the same launch error, so its record must repeat
  // that text.
  reload_main_window(host);
  auto reloads = wsupport::events_named(env, "desktop-shell-reload-window");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0]["level"], "error");
  EXPECT_EQ(reloads[0]["message"], "main window reload requested");
  EXPECT_EQ(reloads[0]["details"]["outcome"], "failed");
  EXPECT_EQ(reloads[0]["details"]["error"], outcome.error().text());
}

TEST(EnsureWebServer, ReloadWithoutMainWindowIsRecordedAsFailed) {
  WebEnv env;
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  // The server part can succeed and only the window step fails. Both kinds of failure give the
  // outcome failed, so the error text is what tells them apart.
  host->hooks.reload_main_window = []() -> core::Status { return core::fail("Main window unavailable"); };
  reload_main_window(host);
  auto reloads = wsupport::events_named(env, "desktop-shell-reload-window");
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0]["details"], (nlohmann::json{{"error", "Main window unavailable"}, {"outcome", "failed"}}));
  auto taken = host->state->web_server.take();
  ASSERT_TRUE(taken) << "the server was launched before the reload failed";
  stop_and_reap(taken->child, host->time(), std::chrono::seconds(3));
}

}  // namespace
