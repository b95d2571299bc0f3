/*
 * Checks what follows when the shell's own web server child ends: decoding the wait status,
 * gathering the crash record, and then relaunching or skipping. The web_server slot decides what
 * an exit means. A child still in it when it ends has crashed, while one already taken out was
 * stopped on purpose and leaves no record. After a crash the watcher writes its event and hands
 * the cause to the recovery, which does not launch anything once shutting_down is set. Several
 * tests store a child and call the watcher directly; the last one goes through the full launch,
 * kill and replacement.
 */
#include "webserver_supervise/exit_watcher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/webserver_supervise/support.h"
#include "webserver_supervise/health.h"
#include "webserver_supervise/launch.h"
#include "webserver_supervise/restart.h"
#include "webserver_supervise/slots.h"

namespace {

using namespace wendle;
using wsupport::WebEnv;

// In a raw wait status the low 7 bits hold the signal, 0x80 marks a core dump, and the next byte
// holds the exit code: 3 << 8 is 768 and reads as code 3, while 15 | 0x80 is 143 and reads as
// signal 15. Low bits of 0x7f mean stopped, so neither field is set, and the cause then falls back
// to the same text as for a zero exit.
TEST(WaitStatus, ReadsSignalExitCodeOrNeither) {
  struct Case {
    int raw;
    std::optional<int> code;
    std::optional<int> sig;
    std::optional<std::string> name;
    const char* cause;
  } cases[] = {
      {9, std::nullopt, 9, "SIGKILL", "killed-by-signal"},
      {15 | 0x80, std::nullopt, 15, "SIGTERM", "killed-by-signal"},  // with a core dump bit
      {30, std::nullopt, 30, "signal-30", "killed-by-signal"},
      {0, 0, std::nullopt, std::nullopt, "exited-zero-unrequested"},
      {3 << 8, 3, std::nullopt, std::nullopt, "exited-nonzero"},
      {(19 << 8) | 0x7f, std::nullopt, std::nullopt, std::nullopt, "exited-zero-unrequested"},  // stopped
  };
  for (const auto& c : cases) {
    // Despite its name, this returns the whole decoded status: exit code, signal number and signal
    // name.
    auto r = signal_display_name(c.raw);
    EXPECT_EQ(r.exit_code, c.code) << c.raw;
    EXPECT_EQ(r.signal, c.sig) << c.raw;
    EXPECT_EQ(r.signal_name, c.name) << c.raw;
    EXPECT_EQ(exit_cause(r), c.cause) << c.raw;
  }
}

TEST(ExitRecord, UptimeAndLogTail) {
  // The start is a decimal text in milliseconds: 4500 - 1000 gives 3500. The result is unsigned,
  // so a start after now must be clamped to 0 and not wrap round. Text that is not wholly a number
  // gives 0 as well.
  EXPECT_EQ(uptime_ms("1000", 4500), 3500u);
  EXPECT_EQ(uptime_ms("5000", 4500), 0u) << "a start in the future";
  EXPECT_EQ(uptime_ms("12a", 4500), 0u);
  EXPECT_EQ(uptime_ms("", 4500), 0u);

  testing_support::TempDir t;
  EXPECT_EQ(read_stdio_tail(std::nullopt), std::nullopt);
  EXPECT_EQ(read_stdio_tail(t.path()), std::nullopt) << "missing log";
  wsupport::write_file(t / "webserver-stdio.log", "short\n");
  EXPECT_EQ(read_stdio_tail(t.path()), "short\n");
  // The file is 5000 + 4095 + 1 = 9096 bytes long and the last 4096 are kept, so every x is gone.
  // The final byte 0xff is not valid UTF-8 and comes back as the three-byte replacement character,
  // which makes the result 4098 bytes long.
  wsupport::write_file(t / "webserver-stdio.log", std::string(5000, 'x') + std::string(4095, 'y') + "\xff");
  auto tail = read_stdio_tail(t.path());
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, std::string(4095, 'y') + "\xEF\xBF\xBD");
}

TEST(ExitWatcher, ChildTakenByAStopEndsTheWatcherQuietly) {
  WebEnv env(false);
  auto clock = std::make_shared<core::FakeClock>();
  auto host = wsupport::make_host(env, clock);
  core::SpawnOptions o;
  o.program = "sleep";
  o.args = {"600"};
  o.stdin_mode = core::StdinMode::Pipe;
  auto child = core::spawn(o);
  ASSERT_TRUE(child);
  auto pid = store_web_server_child(*host->state, std::move(*child), *clock);
  ASSERT_TRUE(pid);
  // Empties the slot before the watcher first looks, as a deliberate stop does.
  auto taken = host->state->web_server.take();
  watch_web_server_exit(host, *pid);  // returns at its first poll
  EXPECT_TRUE(wsupport::read_events(env).empty());
  // take() handed the running child over to the test, so the test has to end it.
  stop_and_reap(taken->child, *clock, std::chrono::seconds(1));
}

TEST(ExitWatcher, ChildReapedElsewhereCountsAsAnExit) {
  WebEnv env(false);
  auto clock = std::make_shared<core::FakeClock>();
  auto host = wsupport::make_host(env, clock);
  core::SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "exit 0"};
  auto child = core::spawn(o);
  ASSERT_TRUE(child);
  const pid_t raw = child->pid();
  auto pid = store_web_server_child(*host->state, std::move(*child), *clock);
  ASSERT_TRUE(pid);
  int st = 0;
  // Reaps the process behind the back of the stored child object, so its real exit status is lost
  // to the watcher.
  ASSERT_EQ(::waitpid(raw, &st, 0), raw);  // someone else reaped it: waitpid now says ECHILD
  host->state->shutting_down = true;       // keeps the recovery from launching

  watch_web_server_exit(host, *pid);
  EXPECT_FALSE(host->state->web_server_pid()) << "taken out of the slot";
  auto crashes = wsupport::events_named(env, "desktop-shell-webserver-exited-unexpectedly");
  ASSERT_EQ(crashes.size(), 1u);
  // With no status to decode, the cause is the fallback seen in the table above, and both the exit
  // code and the signal stay null.
  EXPECT_EQ(crashes[0]["process"]["cause"], "exited-zero-unrequested");
  EXPECT_TRUE(crashes[0]["process"]["exitCode"].is_null());
  EXPECT_TRUE(crashes[0]["process"]["signal"].is_null());
  // Polled because the recovery may write its record after watch_web_server_exit has returned.
  ASSERT_TRUE(wsupport::eventually([&] {
    auto skipped = wsupport::events_named(env, "desktop-shell-webserver-restart-skipped");
    return skipped.size() == 1 && skipped[0]["process"]["detail"] == "cause=exited-zero-unrequested";
  }));
}

TEST(ExitWatcher, NonZeroExitNamesWhoHoldsThePortNow) {
  WebEnv env(false);
  auto clock = std::make_shared<core::FakeClock>();
  auto host = wsupport::make_host(env, clock);
  core::SpawnOptions holder_opts;
  holder_opts.program = "node";
  // Answers any request with status 200 and so passes the health probe, although it is not the
  // shell's child.
  holder_opts.args = {"-e", "require('http').createServer((q,r)=>r.end('{}')).listen(" + std::to_string(env.port) +
                                ",'127.0.0.1')"};
  auto holder = core::spawn(holder_opts);
  ASSERT_TRUE(holder);
  // The holder must be listening before the watcher runs, or the crash record could find the port
  // free.
  ASSERT_TRUE(wsupport::eventually([&] { return probe_health_url(health_url(env.port)); }));
  core::SpawnOptions o;
  o.program = "sh";
  // This child never opens the port; it just supplies a non-zero exit code for the record.
  o.args = {"-c", "exit 3"};
  o.stdin_mode = core::StdinMode::Pipe;
  auto child = core::spawn(o);
  ASSERT_TRUE(child);
  auto pid = store_web_server_child(*host->state, std::move(*child), *clock);
  ASSERT_TRUE(pid);
  host->state->shutting_down = true;  // keeps the recovery from launching

  watch_web_server_exit(host, *pid);
  auto crashes = wsupport::events_named(env, "desktop-shell-webserver-exited-unexpectedly");
  ASSERT_EQ(crashes.size(), 1u);
  const auto& p = crashes[0]["process"];
  EXPECT_EQ(p["cause"], "exited-nonzero");
  EXPECT_EQ(p["exitCode"], 3);
  EXPECT_EQ(p["portHeldByOther"], true);
  // The record names the process that holds the port, not the child that exited.
  EXPECT_EQ(p["portHolderPids"], nlohmann::json::array({holder->pid()}));
  EXPECT_EQ(p["healthProbe"], "http-200");
  EXPECT_TRUE(p["stdioTail"].is_null()) << "no log was ever written";
  (void)holder->send_signal(SIGKILL);
  (void)holder->wait();
  ASSERT_TRUE(wsupport::eventually(
      [&] { return wsupport::events_named(env, "desktop-shell-webserver-restart-skipped").size() == 1; }));
}

// With the real stand-in: kill -9 of the owned child is a crash, recorded
// with what explains it, and the restart loop brings a new child on the
// 1000 ms step and points window "main" at it.
TEST(ExitWatcher, KilledChildIsRecordedAndReplacedOnTheFirstStep) {
  WebEnv env;
  auto rec = std::make_shared<wsupport::Recorded>();
  // Twice as fast only: the replacement's handshake runs on this clock, and a
  // slow start of it on a loaded machine must not count as a second crash.
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>(2), rec);
  env.home.env().set("STANDIN_STDIO_NOISE", "first child speaking");
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  auto child = start_web_server_and_wait(*host, boot);
  ASSERT_TRUE(child) << child.error();
  // Read before the child is moved into the slot on the next line.
  const pid_t first = child->pid();
  // Unlike store_web_server_child in the tests above, this also gets the child watched: nothing
  // below calls watch_web_server_exit, yet the kill is recorded.
  auto stored = keep_web_server_child(host, std::move(*child));
  ASSERT_EQ(stored, static_cast<std::uint32_t>(first));

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wsupport::eventually([&] { return !wsupport::events_named(env, "desktop-shell-webserver-restarted").empty(); }));
  // Waited for separately, since the window may be navigated after the restart event is written.
  // The lock is needed because the list can be filled from another thread.
  ASSERT_TRUE(wsupport::eventually([&] {
    std::lock_guard lock(rec->m);
    return !rec->navigations.empty();
  }));

  auto crashes = wsupport::events_named(env, "desktop-shell-webserver-exited-unexpectedly");
  ASSERT_EQ(crashes.size(), 1u);
  const auto& c = crashes[0];
  EXPECT_EQ(c["level"], "error");
  EXPECT_EQ(c["message"], "webServer child exited while still owned by the shell (not an intentional cleanup)");
  EXPECT_EQ(c["bundleId"], wsupport::kTestBundleId);
  EXPECT_EQ(c["appVersion"], "9.8.7");
  EXPECT_EQ(c["webPort"], env.port);
  const auto& p = c["process"];
  EXPECT_EQ(p["cause"], "killed-by-signal");
  EXPECT_EQ(p["signal"], 9);
  EXPECT_EQ(p["signalName"], "SIGKILL");
  EXPECT_TRUE(p["exitCode"].is_null());
  EXPECT_EQ(p["pid"], first);
  EXPECT_EQ(p["owner"], "wendle-shell");
  EXPECT_EQ(p["role"], "webServer");
  EXPECT_EQ(p["portHeldByOther"], false);
  EXPECT_EQ(p["portHolderPids"], nlohmann::json::array());
  // The killed child was the one listening, so the probe fails. The text after the prefix depends
  // on the system and is left unchecked.
  EXPECT_TRUE(p["healthProbe"].get<std::string>().starts_with("unreachable: ")) << p["healthProbe"];
  EXPECT_NE(p["stdioTail"].get<std::string>().find("first child speaking"), std::string::npos);
  EXPECT_TRUE(p["startedAt"].is_string());
  EXPECT_TRUE(p["uptimeMs"].is_number_unsigned());

  auto attempts = wsupport::events_named(env, "desktop-shell-webserver-restart-attempt");
  // Exactly one attempt also shows that the replacement did not crash in its turn.
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(attempts[0]["process"]["attempt"], 1);
  EXPECT_EQ(attempts[0]["process"]["delayMs"], 1000);
  EXPECT_EQ(attempts[0]["process"]["cause"], "killed-by-signal");
  EXPECT_EQ(attempts[0]["process"]["path"], "owned-child");
  EXPECT_EQ(attempts[0]["message"], "webServer died (killed-by-signal); auto-restart attempt 1 scheduled in 1000ms");

  auto restarted = wsupport::events_named(env, "desktop-shell-webserver-restarted");
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(restarted[0]["process"]["mode"], "respawn");
  const auto second = restarted[0]["process"]["pid"].get<std::uint32_t>();
  EXPECT_NE(second, static_cast<std::uint32_t>(first));
  // The slot now owns the replacement, so a later stop or crash concerns the new pid.
  EXPECT_EQ(host->state->web_server_pid(), second);
  EXPECT_TRUE(wsupport::process_gone(first));
  {
    std::lock_guard lock(rec->m);
    ASSERT_EQ(rec->navigations.size(), 1u);
    // The value after boot= is not predicted here, so the comparison stops at the prefix.
    EXPECT_TRUE(rec->navigations[0].starts_with("http://localhost:" + std::to_string(env.port) + "/?boot="));
  }
  // The relaunch's boot record completes at the navigation.
  ASSERT_TRUE(wsupport::eventually([&] { return wsupport::boot_file(env)["stage"] == "window-navigated"; }));
  // The boot file must name the replacement, not the child that was killed.
  EXPECT_EQ(wsupport::boot_file(env)["webServerPid"], second);

  // The slot is emptied first, because stopping a child that is still in it would count as a crash
  // and start another one.
  auto taken = host->state->web_server.take();
  ASSERT_TRUE(taken);
  stop_and_reap(taken->child, host->time(), std::chrono::seconds(3));
}

}  // namespace
