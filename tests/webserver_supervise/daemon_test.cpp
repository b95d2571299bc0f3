/*
 * Checks how the shell recognises a web server daemon that it did not start itself, and what it
 * does when that daemon goes away. The pid file text becomes an AttachedDaemon, ps supplies the
 * identity line of that pid, and the two must agree on the start time before find_resident_daemon
 * adopts the process. An adopted daemon is handed to keep_attached_daemon, after which a lost
 * identity leads into the restart loop. The parsing and matching tests work on plain strings; the
 * others run real processes against the port and data folder of a WebEnv.
 */
#include "webserver_supervise/daemon.h"

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "core/program_paths.h"
#include "tests/webserver_supervise/support.h"
#include "webserver_supervise/health.h"
#include "webserver_supervise/launch.h"
#include "webserver_supervise/restart.h"
#include "webserver_supervise/slots.h"

namespace {

using namespace wendle;
using wsupport::WebEnv;

// The file holds either a JSON object or a bare number. The pid must be whole and lie between 1
// and 4294967295, so 4242.0 passes while 4242.5 and 4294967296 do not. A null startTime equals a
// missing one, but one of the wrong type refuses the whole record.
TEST(DaemonPidFile, ParsesBothFormsAndOnlyWholePids) {
  struct Case {
    const char* text;
    std::optional<AttachedDaemon> want;
  } cases[] = {
      {R"({"pid":4242,"startTime":"Thu Dec 17 10:00:00 2026"})", AttachedDaemon{"Thu Dec 17 10:00:00 2026", 4242}},
      {"  {\"pid\":4242.0}\n", AttachedDaemon{std::nullopt, 4242}},
      {R"({"pid":4242,"startTime":null})", AttachedDaemon{std::nullopt, 4242}},
      {R"({"pid":4294967295})", AttachedDaemon{std::nullopt, 4294967295u}},
      {R"({"pid":"4242"})", std::nullopt},
      {R"({"pid":4242.5})", std::nullopt},
      {R"({"pid":0})", std::nullopt},
      {R"({"pid":-3})", std::nullopt},
      {R"({"pid":4294967296})", std::nullopt},
      {R"({"pid":4242,"startTime":7})", std::nullopt},
      {"4242\n", AttachedDaemon{std::nullopt, 4242}},
      {"+4242", AttachedDaemon{std::nullopt, 4242}},
      {"42 42", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_daemon_pid_text(c.text), c.want) << c.text;
}

// An identity is the start time, white space, then the command line. A match needs the recorded
// start time character for character, a program whose file name is node, and no <defunct> mark. A
// start time with no command after it is refused.
TEST(DaemonIdentity, SameStartTimeLiveNodeOnly) {
  const AttachedDaemon d{"Thu Dec 17 10:00:00 2026", 10};
  struct Case {
    std::optional<std::string> identity;
    bool matches;
  } cases[] = {
      {"Thu Dec 17 10:00:00 2026 /usr/bin/node /x/dist/web/webServer.cjs\n", true},
      {"  Thu Dec 17 10:00:00 2026\t/opt/bundled-node/bin/node webServer.cjs  ", true},
      {"Thu Dec 17 10:00:00 2026 [node] <defunct>", false},
      {"Thu Dec 17 10:00:00 2026 /bin/sleep 600", false},
      {"Thu Dec 17 10:00:01 2026 /usr/bin/node webServer.cjs", false},
      {"Thu Dec 17  10:00:00 2026 /usr/bin/node webServer.cjs", false},  // one extra space
      {"Thu Dec 17 10:00:00 2026", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_daemon_identity(d, c.identity), c.matches) << c.identity.value_or("(none)");
  EXPECT_FALSE(matches_daemon_identity({std::nullopt, 10}, "Thu Dec 17 10:00:00 2026 node")) << "no start time";
  EXPECT_TRUE(matches_daemon_identity({"Thu Dec  7 10:00:00 2026", 10}, "Thu Dec  7 10:00:00 2026 node"))
      << "the padding ps prints is part of the start time";
}

TEST(DaemonIdentity, VeryLongCommandLinesAreReadWithoutRunningOutOfStack) {
  // A reused pid may name a Java or IDE process with a command line of tens
  // of kilobytes; the test walks well past that.
  const AttachedDaemon d{"Thu Dec 17 10:00:00 2026", 10};
  // A matcher that recurses once per character would exhaust the stack on a tail of this size.
  const std::string tail(2'000'000, 'x');
  EXPECT_FALSE(matches_daemon_identity(d, "Thu Dec 17 10:00:00 2026 /usr/bin/java -cp " + tail));
  EXPECT_TRUE(matches_daemon_identity(d, "Thu Dec 17 10:00:00 2026 /usr/bin/node " + tail));
  // The <defunct> mark sits at the very end, so the whole line has to be examined before it is
  // accepted.
  EXPECT_FALSE(matches_daemon_identity(d, "Thu Dec 17 10:00:00 2026 node " + tail + " <defunct>"));
}

// A process whose command line is `bytes` long and starts with `argv0`.
core::Child long_command_process(const std::string& argv0, std::size_t bytes) {
  core::SpawnOptions o;
  o.program = "bash";
  // With bash -c, the first argument after the script becomes $0, and exec -a passes it on as the
  // argv[0] of sleep. exec keeps the pid, so the returned child's pid names the process with the
  // long command line.
  o.args = {"-c", "exec -a \"$0\" sleep 600", argv0 + std::string(bytes, 'x')};
  auto c = core::spawn(o);
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

TEST(DaemonIdentity, PsIsReadAtAFixedWidthWhateverColumnsSays) {
  WebEnv env;
  // A width of 30 would cut the line off soon after the start time, and the huge one would let the
  // full 50,000 bytes through. Both must give the same result.
  for (const char* columns : {"30", "1000000"}) {
    SCOPED_TRACE(columns);
    core::ScopedEnv scoped;
    scoped.set("COLUMNS", columns);
    auto java = long_command_process("/usr/lib/jvm/bin/java", 50'000);
    // Until exec happens, ps shows bash's own arguments, which include the word "sleep".
    // Afterwards argv[0] hides that word, so its absence marks the switch.
    auto identity = wsupport::eventually([&] {
      auto text = query_process_identity(static_cast<std::uint32_t>(java.pid()));
      return text && text->find("sleep") == std::string::npos;  // exec has replaced bash
    });
    ASSERT_TRUE(identity);
    auto text = query_process_identity(static_cast<std::uint32_t>(java.pid()));
    ASSERT_TRUE(text);
    // Far less than the command line's 50,000 bytes, which shows that the output was cut.
    EXPECT_LE(text->size(), 4100u);
    EXPECT_NE(text->find("/usr/lib/jvm/bin/java"), std::string::npos) << *text;
    // The start time as ps prints it is 24 characters long, as in "Thu Dec 17 10:00:00 2026".
    // Taking it from the live process makes the time agree, so the program name alone must cause
    // the refusal.
    const AttachedDaemon as_daemon{text->substr(0, 24), static_cast<std::uint32_t>(java.pid())};
    EXPECT_FALSE(matches_daemon_identity(as_daemon, text));
    (void)java.send_signal(SIGKILL);
    (void)java.wait();
  }
}

// `ps` that never answers (a hung process table read) is an identity miss
// after the limit, never a hang.
TEST(DaemonIdentity, HungPsIsAMissAfterItsLimit) {
  WebEnv env;
  fs::path ps = env.home.root() / "ps";
  // exec lets the sleep take over the script's pid, so killing that one process leaves nothing
  // behind.
  wsupport::write_file(ps, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(ps, fs::perms::owner_all);
  core::ScopedProgramPath stand_in("ps", ps.string());
  wsupport::FastClock clock(100);
  const auto start = std::chrono::steady_clock::now();
  // The test's own pid certainly exists, so an empty answer can only come from the ps that never
  // replies.
  EXPECT_EQ(query_process_identity(static_cast<std::uint32_t>(::getpid()), clock), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ResidentDaemon, AdoptedOnlyWhenThePidFileNamesThisVeryProcess) {
  WebEnv env;
  wsupport::ResidentStandIn daemon(env);
  const std::string url = health_url(env.port);
  auto adopted = find_resident_daemon(env.data, url);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->pid, static_cast<std::uint32_t>(daemon.child.pid()));
  ASSERT_TRUE(adopted->start_time);
  // The recorded start time must be a literal prefix of what ps reports for the running process.
  EXPECT_TRUE(query_process_identity(adopted->pid)->starts_with(*adopted->start_time));

  // A pid that names another program (a reused pid), even with that
  // program's real start time; the daemon with a different start time; or
  // no start time at all: none is adopted.
  core::SpawnOptions o;
  o.program = "sleep";
  o.args = {"600"};
  auto other = core::spawn(o);
  ASSERT_TRUE(other);
  auto other_identity = query_process_identity(static_cast<std::uint32_t>(other->pid()));
  ASSERT_TRUE(other_identity);
  const std::string other_start = std::string(*other_identity).substr(0, 24);
  std::string shifted = *adopted->start_time;
  // Doubles the first space, "Thu Dec" becoming "Thu  Dec". It is still the same moment to a
  // reader, but the comparison is by text and has to fail.
  shifted.insert(shifted.find(' '), " ");
  const std::vector<std::string> refused = {
      nlohmann::json{{"pid", other->pid()}, {"startTime", other_start}}.dump(),
      nlohmann::json{{"pid", adopted->pid}, {"startTime", shifted}}.dump(),
      nlohmann::json{{"pid", adopted->pid}, {"startTime", nullptr}}.dump(),
      std::to_string(adopted->pid),
  };
  // The daemon keeps running throughout, so each refusal comes from the contents of the pid file
  // and not from a dead server.
  for (const auto& text : refused) {
    wsupport::write_file(env.data / "daemon.pid", text);
    EXPECT_EQ(find_resident_daemon(env.data, url), std::nullopt) << text;
  }
  // Without a data folder there is no pid file to read, which counts as no daemon.
  EXPECT_EQ(find_resident_daemon(std::nullopt, url), std::nullopt);
  (void)other->send_signal(SIGKILL);
  (void)other->wait();
}

TEST(ResidentDaemon, LaunchNeverClearsAMatchingDaemonFromThePort) {
  WebEnv env;
  wsupport::ResidentStandIn daemon(env);
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  auto child = start_web_server_and_wait(*host, boot);
  // The launch has to fail here: clearing the port would mean killing a daemon that matches its
  // pid file.
  ASSERT_FALSE(child) << "the port stays the daemon's";
  EXPECT_TRUE(child.error().text().starts_with("端口 " + std::to_string(env.port))) << child.error();
  EXPECT_TRUE(wsupport::events_named(env, "desktop-shell-stale-port-cleaned").empty());
  // Two layers: the outer result says whether the check worked, the inner optional holds an exit
  // status once the process has ended.
  auto polled = daemon.child.try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->has_value()) << "the daemon still runs";
}

TEST(DaemonWatcher, BusyDaemonIsKeptAndAGoneOneIsRecovered) {
  WebEnv env;
  auto daemon = std::make_unique<wsupport::ResidentStandIn>(env);
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>(20));
  auto adopted = find_resident_daemon(env.data, health_url(env.port));
  ASSERT_TRUE(adopted);
  keep_attached_daemon(host, *adopted);

  const std::string mode_url = "http://localhost:" + std::to_string(env.port) + "/__standin/mode?";
  // Makes the daemon answer as unhealthy while its process stays alive, which must lead to a
  // warning and not to a restart.
  ASSERT_TRUE(core::http_get(mode_url + "add=unhealthy", kHealthTimeout));
  // The record is written once for the whole unhealthy stretch, not once per poll.
  ASSERT_TRUE(wsupport::eventually(
      [&] { return wsupport::events_named(env, "desktop-shell-webserver-daemon-unreachable").size() == 1; }));
  auto busy = wsupport::events_named(env, "desktop-shell-webserver-daemon-unreachable")[0];
  EXPECT_EQ(busy["level"], "warning");
  EXPECT_EQ(busy["process"], (nlohmann::json{{"owner", "resident-daemon"},
                                             {"path", "attached-daemon"},
                                             {"pid", adopted->pid},
                                             {"role", "webServer"},
                                             {"state", "unhealthy-alive"}}));
  // Ends the busy stretch before the kill, so that the two situations are recorded separately.
  ASSERT_TRUE(core::http_get(mode_url + "remove=unhealthy", kHealthTimeout));

  daemon.reset();  // killed and reaped: its identity is gone
  ASSERT_TRUE(wsupport::eventually([&] { return !wsupport::events_named(env, "desktop-shell-webserver-restarted").empty(); }));
  auto gone = wsupport::events_named(env, "desktop-shell-webserver-daemon-unreachable");
  ASSERT_EQ(gone.size(), 2u) << "one record for the busy stretch, one for the loss";
  EXPECT_EQ(gone[1]["level"], "error");
  EXPECT_EQ(gone[1]["message"], "attached daemon webServer identity gone for 2 consecutive polls (pid " +
                                    std::to_string(adopted->pid) + ")");
  // The same cause must reappear in the restart attempt below, which ties the recovery to this
  // loss.
  EXPECT_EQ(gone[1]["process"]["cause"], "attached-daemon-identity-gone");
  EXPECT_EQ(gone[1]["process"]["identityMisses"], 2);
  auto attempt = wsupport::events_named(env, "desktop-shell-webserver-restart-attempt").at(0)["process"];
  EXPECT_EQ(attempt["cause"], "attached-daemon-identity-gone");
  EXPECT_EQ(attempt["path"], "attached-daemon");
  EXPECT_EQ(host->state->copy_attached_daemon(), std::nullopt) << "the loop cleared the slot before launching";

  // Takes the replacement out of its slot before stopping it, so that its end is not treated as
  // another crash.
  auto taken = host->state->web_server.take();
  ASSERT_TRUE(taken);
  stop_and_reap(taken->child, host->time(), std::chrono::seconds(3));
}

TEST(DaemonIdentity, NarrowColumnsInTheShellsEnvironmentStillAdoptTheDaemon) {
  WebEnv env;
  env.home.env().set("COLUMNS", "30");
  wsupport::ResidentStandIn daemon(env);
  EXPECT_TRUE(find_resident_daemon(env.data, health_url(env.port)));
}

}  // namespace
