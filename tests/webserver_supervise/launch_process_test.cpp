// Launches of the real stand-in server: what the child receives, what the
// boot record and the event log say, and the stale-port clean-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "core/program_paths.h"
#include "core/siphash.h"
#include "env_assist_bridge/env_assist_bridge.h"
#include "tests/webserver_supervise/support.h"
#include "webserver_supervise/failure_detail.h"
#include "webserver_supervise/launch.h"
#include "webserver_supervise/slots.h"

namespace {

using namespace wendle;
using wsupport::WebEnv;

struct Launched {
  core::Child child;
  nlohmann::json report;
};

// Ends a child that a test has finished with. The three seconds are counted on a fake clock of its
// own, apart from the clock of the host under test.
void stop(core::Child& child) {
  auto clock = core::FakeClock();
  stop_and_reap(child, clock, std::chrono::seconds(3));
}

TEST(LaunchProcess, ChildGetsItsContractAndTheBridgeLine) {
  WebEnv env;
  // These stand for a shell that was itself started from an environment with bridge settings. The
  // child must get neither the address nor the token from there, and the flag must be the launch's
  // own value.
  env.home.env()
      .set("KEELWORK_ENV_ASSIST_BRIDGE_URL", "http://inherited.invalid")
      .set("KEELWORK_ENV_ASSIST_BRIDGE_TOKEN", "inherited-token")
      .set("KEELWORK_ENV_ASSIST_BRIDGE_HANDSHAKE", "inherited");
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  const std::string bridge_token(64, 'b');
  int bridge_starts = 0;
  // Replaces the start of the real bridge with a fixed address and token, and counts the calls so
  // that a second start within one launch would show.
  host->hooks.start_bridge_once = [&]() -> std::optional<BridgeHandOver> {
    ++bridge_starts;
    return BridgeHandOver{"http://127.0.0.1:45678", bridge_token};
  };
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  auto child = start_web_server_and_wait(*host, boot);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(wsupport::eventually([&] {
    auto r = wsupport::standin_report(env);
    return r.is_object() && r["bridgeLine"].is_string();
  }));
  auto report = wsupport::standin_report(env);
  const auto& e = report["env"];

  // The address and the token travel in one line on standard input. The environment carries only
  // the flag that such a line is coming, as the checks on the two variables below show.
  EXPECT_EQ(report["bridgeLine"], "KEELWORK_ENV_ASSIST_BRIDGE http://127.0.0.1:45678 " + bridge_token + "\n");
  EXPECT_EQ(report["stdinExtra"], "") << "the pipe carries the bridge line and nothing else";
  // The pipe has to stay open for as long as the server should run, because its end is the signal
  // to stop, as the end of this test shows.
  EXPECT_EQ(report["stdinEnded"], false) << "the pipe stays open";
  EXPECT_EQ(fs::path(report["cwd"].get<std::string>()), env.root);
  // The runtime and the script's full path, with no further arguments.
  EXPECT_EQ(report["argv"].size(), 2u);
  EXPECT_EQ(report["argv"][1], (env.root / "dist/web/webServer.cjs").string());

  ASSERT_TRUE(e.contains("KEELWORK_WENDLE_BOOT_TOKEN"));
  const std::string token = e["KEELWORK_WENDLE_BOOT_TOKEN"];
  EXPECT_EQ(token.size(), 64u);
  // The boot id is derived from the token, so the record can name the boot without giving the
  // token away.
  EXPECT_EQ(boot.boot_id, core::boot_id_hex(token));
  EXPECT_EQ(e["NODE_ENV"], "production");
  EXPECT_EQ(e["WEB_PORT"], std::to_string(env.port));
  EXPECT_EQ(e["KEELWORK_SHELL_EXE"], "/nonexistent/keelwork-wendle");
  EXPECT_EQ(e["KEELWORK_ENV_ASSIST_BRIDGE_HANDSHAKE"], "1");
  EXPECT_FALSE(e.contains("KEELWORK_ENV_ASSIST_BRIDGE_URL"));
  EXPECT_FALSE(e.contains("KEELWORK_ENV_ASSIST_BRIDGE_TOKEN"));
  EXPECT_EQ(e["TOLVANE_BUNDLED_RUNTIME_ROOT"], env.root.string());
  EXPECT_EQ(e["TOLVANE_RESOURCE_DIR"], env.root.string());
  // The child is told where the boot record lies, and it is the same file that the shell writes.
  EXPECT_EQ(e["TOLVANE_WENDLE_BOOT_DIAGNOSTICS_FILE"], (env.log_dir() / "desktop-shell-boot-latest.json").string());
  EXPECT_EQ(e["KEELWORK_DATA_DIR"], env.data.string()) << "the rest of the environment is inherited";
  EXPECT_EQ(bridge_starts, 1);

  // The boot record walked the launch's stages in order; the token itself
  // is in neither file.
  std::vector<std::string> stages;
  // The events are read in the order of the log, so a stage that is skipped, repeated or out of
  // order makes the lists differ.
  for (auto& ev : wsupport::events_named(env, "desktop-shell-boot-stage")) stages.push_back(ev["details"]["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"server-script-resolved", "node-binary-resolved", "resource-preflight",
                                              "web-server-spawned", "health-ready"}));
  auto file = wsupport::boot_file(env);
  EXPECT_EQ(file["stage"], "health-ready");
  EXPECT_EQ(file["webServerPid"], child->pid());
  EXPECT_EQ(file["healthMatchedBootToken"], true);
  EXPECT_EQ(file["nodeBinary"], (env.root / "dist/bundled-node/bin/node").string());
  // The token is what proves the child, so it must not end up in files that stay on disk.
  EXPECT_EQ(wsupport::read_file(env.log_dir() / "desktop-shell-events.ndjson").find(token), std::string::npos);
  EXPECT_EQ(wsupport::read_file(env.log_dir() / "desktop-shell-boot-latest.json").find(token), std::string::npos);
  auto started = wsupport::events_named(env, "desktop-shell-process-started");
  ASSERT_EQ(started.size(), 1u);
  // The whole object is compared, so a field added to or missing from the process record fails the
  // test as well.
  EXPECT_EQ(started[0]["details"]["process"],
            (nlohmann::json{{"owner", "wendle-shell"}, {"pid", child->pid()}, {"role", "webServer"}, {"stdinEofCleanup", true}}));

  // End of input is the stop request.
  child->close_stdin();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status: 0");
}

// The hooks stay as make_host sets them up, so no bridge is handed over here, in contrast to the
// test above. A missing bridge is a warning and does not stop the launch.
TEST(LaunchProcess, WithoutTheBridgeTheChildStartsWithoutTheFlagAndItIsRecorded) {
  WebEnv env;
  // An inherited flag has to be removed as well, or the child would be told of a bridge line that
  // is not sent.
  env.home.env().set("KEELWORK_ENV_ASSIST_BRIDGE_HANDSHAKE", "inherited");
  env.home.env().set("STANDIN_STDIO_NOISE", "stand-in says hello");
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  auto child = start_web_server_and_wait(*host, boot);
  ASSERT_TRUE(child) << child.error();
  auto report = wsupport::standin_report(env);
  EXPECT_FALSE(report["env"].contains("KEELWORK_ENV_ASSIST_BRIDGE_HANDSHAKE"));
  EXPECT_TRUE(report["bridgeLine"].is_null());
  auto unavailable = wsupport::events_named(env, "desktop-shell-env-assist-bridge-unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["level"], "warning");
  EXPECT_FALSE(unavailable[0].contains("details"));
  // Both output streams land in the stdio log.
  auto log = wsupport::read_file(env.log_dir() / "webserver-stdio.log");
  EXPECT_NE(log.find("stand-in says hello\nstand-in says hello\n"), std::string::npos);
  stop(*child);
}

// A child that has already closed its standard input when the bridge line is
// written: the write fails with EPIPE (not a SIGPIPE death of the shell), the
// failure is recorded, and the launch still proves the child.
TEST(LaunchProcess, UndeliveredBridgeLineIsRecordedAndTheLaunchGoesOn) {
  WebEnv env;
  env.home.env().set("STANDIN_WEBSERVER_MODE", "close-stdin");
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  host->hooks.start_bridge_once = []() -> std::optional<BridgeHandOver> {
    return BridgeHandOver{"http://127.0.0.1:45678", std::string(64, 'b')};
  };
  bool closed_before_write = false;
  // The hook runs after the child is spawned and before the bridge line is written. Holding the
  // launch here until the report shows the closed input makes the failing write certain and not a
  // matter of timing. The pid comparison makes sure that the report is this child's.
  host->hooks.web_server_spawned = [&](std::uint32_t pid) {
    closed_before_write = wsupport::eventually([&] {
      auto r = wsupport::standin_report(env);
      return r.is_object() && r["pid"] == pid && r.value("stdinClosed", false);
    });
  };
  // The shell ignores SIGPIPE; the write must not depend on that.
  struct sigaction previous {};
  // With the default action in force, a plain write to the closed pipe would kill the test
  // program. The former action is put back right after the launch and before the next ASSERT,
  // which could leave the test early.
  struct sigaction dflt {};
  dflt.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dflt, &previous), 0);
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  auto child = start_web_server_and_wait(*host, boot);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Checked first: if the child had not closed its input in time, the results below would say
  // nothing about an undelivered line.
  ASSERT_TRUE(closed_before_write);
  ASSERT_TRUE(child) << child.error();

  auto failed = wsupport::events_named(env, "desktop-shell-env-assist-handshake-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warning");
  EXPECT_EQ(failed[0]["message"],
            "env assist bridge handshake not delivered to webServer: handshake write failed: Broken pipe");
  EXPECT_FALSE(failed[0].contains("details"));
  EXPECT_EQ(failed[0]["bootId"], *boot.boot_id);
  EXPECT_EQ(failed[0]["webServerPid"], child->pid());
  // The event already has the child's pid while the stage is still the one before the spawn: the
  // write comes between starting the process and recording it as started.
  EXPECT_EQ(failed[0]["stage"], "resource-preflight") << "written before the child counts as spawned";
  // The bridge itself was there, so this failure has its own event and is not also reported as a
  // missing bridge.
  EXPECT_TRUE(wsupport::events_named(env, "desktop-shell-env-assist-bridge-unavailable").empty());
  // The environment is fixed when the child starts, so the flag remains although the line did not
  // arrive.
  EXPECT_EQ(wsupport::standin_report(env)["env"]["KEELWORK_ENV_ASSIST_BRIDGE_HANDSHAKE"], "1");

  // The launch went on: the child is recorded, proves its token and is kept.
  auto started = wsupport::events_named(env, "desktop-shell-process-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["details"]["process"]["pid"], child->pid());
  auto file = wsupport::boot_file(env);
  EXPECT_EQ(file["stage"], "health-ready");
  EXPECT_EQ(file["webServerPid"], child->pid());
  // try_wait has two layers: the outer one tells whether asking worked, the inner one is empty as
  // long as the child has not ended.
  auto polled = child->try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->has_value()) << "the child still runs";
  stop(*child);
}

// A listener on the port started from `program` with `args`, in `cwd`.
core::Child listener(const std::string& program, std::vector<std::string> args, const WebEnv& env,
                     const fs::path& cwd = fs::current_path()) {
  core::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.cwd = cwd;
  o.env = core::EnvBlock::inherit().set("WEB_PORT", std::to_string(env.port)).set("STANDIN_WEBSERVER_MODE", "ignore-eof");
  o.stdin_mode = core::StdinMode::Null;
  auto c = core::spawn(o);
  if (!c) throw std::runtime_error(c.error().text());
  // Returning only when the port is listed as held keeps the launch under test from looking too
  // early. A listing that fails counts as nobody listening yet and is tried again.
  if (!wsupport::eventually([&] { return !list_port_pids(env.port).value_or(std::vector<std::uint32_t>{}).empty(); })) {
    throw std::runtime_error("listener did not come up");
  }
  return std::move(*c);
}

// The process shows only a bare script name, so it can be recognised as the bundle's own only
// together with its working folder: webServer.cjs in dist/web is the same file as the bundle's
// script.
TEST(LaunchProcess, StaleServerOfOursOnThePortIsClearedFirst) {
  // A server of a crashed run: the bundle's runtime with the bundle's
  // script, given relatively from its own working folder.
  WebEnv env;
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  auto stale = listener((env.root / "dist/bundled-node/bin/node").string(), {"webServer.cjs"}, env, env.root / "dist/web");
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  auto child = start_web_server_and_wait(*host, boot);
  ASSERT_TRUE(child) << child.error();
  // The stale server is a child of this test, so its status can be collected here. It shows that
  // the server was killed with SIGKILL and did not end by itself.
  auto status = stale.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
  auto cleaned = wsupport::events_named(env, "desktop-shell-stale-port-cleaned");
  // One event covers the whole clean-up and lists the pids in an array, so further processes would
  // appear in the same event and not in events of their own.
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0]["details"], (nlohmann::json{{"pids", {stale.pid()}}, {"port", env.port}}));
  EXPECT_EQ(cleaned[0]["message"], "cleared stale webServer process(es) before packaged launch");
  stop(*child);
}

// A second launch of the bundle that got past the single-instance check (its
// own runtime folder and data) finds a server of ours on the port. Started by
// a live instance of this bundle's program, it is that instance's: left alone,
// and the start fails as port occupied. Started by another program of the
// same name elsewhere, it is a stale server and is cleared.
TEST(LaunchProcess, ServerOfALiveInstanceOfThisBundleIsNeverCleared) {
  WebEnv env;
  const fs::path ours = env.home.root() / "Tolvane.app/Contents/MacOS/keelwork-wendle";
  const fs::path elsewhere = env.home.root() / "Other.app/Contents/MacOS/keelwork-wendle";
  for (const auto& program : {ours, elsewhere}) {
    fs::create_directories(program.parent_path());
    // A copy of the shell under the wanted path gives the parent process that path as its program,
    // while it can still run a command line. Both copies have the same file name, so the name
    // alone cannot tell them apart.
    fs::copy_file("/bin/sh", program);
    fs::permissions(program, fs::perms::owner_all);
  }
  struct Case {
    fs::path parent;
    bool kept;
  } cases[] = {{ours, true}, {elsewhere, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent.string());
    // The first instance: the program with its server as its child.
    auto instance = listener(c.parent.string(),
                             {"-c", "\"$0\" webServer.cjs & wait", (env.root / "dist/bundled-node/bin/node").string()},
                             env, env.root / "dist/web");
    const auto holders = list_port_pids(env.port);
    // Exactly one holder is needed, as its pid is taken for the server's; the check after it makes
    // sure that it is not the parent shell.
    ASSERT_TRUE(holders && holders->size() == 1u);
    const std::uint32_t server = holders->front();
    ASSERT_NE(server, static_cast<std::uint32_t>(instance.pid()));

    auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
    // Tells the host which program it is itself. In the first case that is the parent's path, in
    // the second it only shares the file name.
    host->hooks.executable_path = [ours]() -> std::optional<fs::path> { return ours; };
    BootDiagnostics boot = begin_boot_record(host->identity, env.port);
    auto child = start_web_server_and_wait(*host, boot);
    if (c.kept) {
      ASSERT_FALSE(child);
      EXPECT_TRUE(is_port_occupied_text(child.error().text())) << child.error();
      // The error names the server that holds the port and not the instance that started it.
      EXPECT_NE(child.error().text().find("pid " + std::to_string(server) + " ("), std::string::npos) << child.error();
      // Signal 0 sends nothing and only checks that the process exists.
      EXPECT_EQ(::kill(static_cast<pid_t>(server), 0), 0) << "the first instance's server still runs";
      auto polled = instance.try_wait();
      ASSERT_TRUE(polled);
      EXPECT_FALSE(polled->has_value()) << "the first instance still runs";
      EXPECT_TRUE(wsupport::events_named(env, "desktop-shell-stale-port-cleaned").empty());
      ::kill(static_cast<pid_t>(server), SIGKILL);
    } else {
      ASSERT_TRUE(child) << child.error();
      auto cleaned = wsupport::events_named(env, "desktop-shell-stale-port-cleaned");
      ASSERT_EQ(cleaned.size(), 1u);
      // Only the server is cleared. Its parent is not in the list and ends by itself when its wait
      // returns.
      EXPECT_EQ(cleaned[0]["details"]["pids"], nlohmann::json::array({server}));
      stop(*child);
    }
    // The instance ends once its server is gone.
    auto ended = instance.wait();
    ASSERT_TRUE(ended);
    // Both cases share one WebEnv, so its record and events are removed; otherwise the events of
    // one case would be counted in the next.
    fs::remove(env.log_dir() / "desktop-shell-boot-latest.json");
    fs::remove(env.log_dir() / "desktop-shell-events.ndjson");
  }
}

// Three programs that the launch must leave alone: a server of another kind, the right runtime
// name with another script, and the right script under a runtime that is not the bundle's.
TEST(LaunchProcess, ForeignListenerIsNeverKilledAndTheStartFailsNamingIt) {
  WebEnv env;
  wsupport::write_file(env.home.root() / "other.js", "// another program's server\n");
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string shown;  // the program named in the error
  } cases[] = {
      {"python http.server", "python3", {"-m", "http.server", std::to_string(env.port), "--bind", "127.0.0.1"}, "python3"},
      {"node running another script", "node",
       {"-e", "require('http').createServer((q,r)=>r.end('x')).listen(" + std::to_string(env.port) + ",'127.0.0.1')"},
       "node"},
      {"the bundle's script under another program", "/bin/sh",
       {"-c", "exec node \"$0\"", (env.root / "dist/web/webServer.cjs").string()}, "node"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the third case the shell replaces itself with node through exec, so the pid of the holder
    // is the pid of node, and the error has to show node and not sh.
    auto holder = listener(c.program, c.args, env);
    auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
    // The bundle's script run by a program that is not the shell's runtime
    // (here the runtime is made another program, as system node and the
    // bundled one are the same file in the test layout).
    if (std::string(c.name) == "the bundle's script under another program") {
      // The holder already runs by now and was started through the system's node, so changing the
      // bundle's link does not touch it.
      fs::remove(env.root / "dist/bundled-node/bin/node");
      fs::create_symlink("/bin/true", env.root / "dist/bundled-node/bin/node");
    }
    BootDiagnostics boot = begin_boot_record(host->identity, env.port);
    auto child = start_web_server_and_wait(*host, boot);
    ASSERT_FALSE(child);
    EXPECT_TRUE(is_port_occupied_text(child.error().text())) << child.error();
    // The blank and bracket after the number make the whole pid match: a search for pid 12 alone
    // would also be content with pid 123.
    EXPECT_NE(child.error().text().find("pid " + std::to_string(holder.pid()) + " ("), std::string::npos) << child.error();
    EXPECT_NE(child.error().text().find(c.shown), std::string::npos) << child.error();
    EXPECT_EQ(wsupport::boot_file(env)["issues"][0]["code"], "desktop-shell-port-occupied");
    // For an occupied port the hint is about choosing another port. The launch's failure is read
    // from the boot record, so the hint needs nothing but that.
    EXPECT_EQ(linux_startup_failure_hint(boot),
              "To use another port, set KEELWORK_WEB_PORT, for example: KEELWORK_WEB_PORT=8181 bash scripts/run.sh "
              "(pages get the shell's commands on ports 8180-8189)");
    auto polled = holder.try_wait();
    ASSERT_TRUE(polled);
    EXPECT_FALSE(polled->has_value()) << "the holder still runs";
    // A clean-up event here would mean that the launch had taken the foreign program for a stale
    // server.
    EXPECT_TRUE(wsupport::events_named(env, "desktop-shell-stale-port-cleaned").empty());
    (void)holder.send_signal(SIGKILL);
    (void)holder.wait();
    // Put back after each case and not only after the third, so that the cases do not depend on
    // their order.
    fs::remove(env.root / "dist/bundled-node/bin/node");
    fs::create_symlink("/usr/bin/node", env.root / "dist/bundled-node/bin/node");
    fs::remove(env.log_dir() / "desktop-shell-boot-latest.json");
  }
}

// `lsof` that hangs (a stale network mount) holds the launch for its limit
// only: the clean-up is recorded as failed and the launch goes on.
TEST(LaunchProcess, HungLsofIsGivenUpAfterItsLimit) {
  WebEnv env;
  fs::path lsof = env.home.root() / "lsof";
  wsupport::write_file(lsof, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(lsof, fs::perms::owner_all);
  // Makes lsof resolve to the hanging script. It is declared in the test's scope, so it is still
  // in force for the launch further down.
  core::ScopedProgramPath stand_in("lsof", lsof.string());
  // The direct call gets a clock of its own, so that the limit is reached sooner than in the
  // launch below.
  wsupport::FastClock fast(100);
  auto listed = list_port_pids(env.port, fast);
  // The listing reports an error and not an empty list, so that a port that could not be inspected
  // is not mistaken for a free one.
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "Failed to inspect localhost:" + std::to_string(env.port) + ": lsof timed out after 10s");

  // The launch itself waits the real limit.
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  auto child = start_web_server_and_wait(*host, boot);
  ASSERT_TRUE(child) << child.error();
  auto failed = wsupport::events_named(env, "desktop-shell-stale-port-cleanup-failed");
  ASSERT_EQ(failed.size(), 1u);
  // The launch records the same text that the direct call returned, which ties the event to the
  // time limit and not to some other failure of lsof.
  EXPECT_EQ(failed[0]["message"], listed.error().text());
  stop(*child);
}

TEST(LaunchProcess, FailureBeforeTheChildStillReportsTheBootFailure) {
  WebEnv env;
  // Without this file the resource check fails, which is before any process is started.
  fs::remove(env.root / "dist/renderer/index.html");
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  auto child = start_web_server_and_wait(*host, boot);
  ASSERT_FALSE(child);
  const std::string want = "Desktop shell resource preflight failed: missing or unusable required resource(s): "
                           "builtin renderer index (" + (env.root / "dist/renderer/index.html").string() + ")";
  EXPECT_EQ(child.error().text(), want);
  auto file = wsupport::boot_file(env);
  EXPECT_EQ(file["stage"], "failed");
  // The stage itself becomes failed, so the stage that was reached is kept in a field of its own.
  EXPECT_EQ(file["failedStage"], "resource-preflight");
  EXPECT_EQ(file["issues"][0]["code"], "desktop-shell-resource-preflight-failed");
  EXPECT_EQ(file["issues"][0]["message"], want);
  EXPECT_EQ(wsupport::standin_report(env), nullptr) << "nothing was started";
  // The hint is optional: a missing file of the bundle is nothing that a package or another port
  // would cure, so there is none.
  EXPECT_EQ(linux_startup_failure_hint(boot), std::nullopt) << "nothing a user installs";
}

// A runtime that is missing or cannot run is a package to install.
TEST(LaunchProcess, AnUnusableRuntimeAdvisesInstallingNode) {
  const std::string node_hint =
      "The web server runs on Node.js: install it with \"sudo apt-get install nodejs\" (bash scripts/run.sh installs it)";
  struct Case {
    const char* name;
    std::function<void(const fs::path& node)> breakage;
    const char* code;
  } cases[] = {
      {"missing (a link to a runtime not installed)",
       [](const fs::path& node) {
         // The runtime in the test layout is a link to the system's node. Removing it first
         // matters in all three cases: remove takes away the link itself, while writing to the
         // path would follow the link to its target.
         fs::remove(node);
         fs::create_symlink("/nonexistent/bin/node", node);
       },
       "desktop-shell-resource-preflight-failed"},
      {"not executable",
       [](const fs::path& node) {
         fs::remove(node);
         wsupport::write_file(node, "#!/bin/sh\n");
         // Readable and writable but without the execute permission, so the file exists and the
         // resource check still turns it down.
         fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write);
       },
       "desktop-shell-resource-preflight-failed"},
      {"not a program the system can run",
       [](const fs::path& node) {
         fs::remove(node);
         // This file exists and may be executed, so it passes the resource check. The system fails
         // only when it tries to start it, as the interpreter in its first line does not exist;
         // hence the launch code and not the preflight one.
         wsupport::write_file(node, "#!/nonexistent/interpreter\n");
         fs::permissions(node, fs::perms::owner_all);
       },
       "desktop-shell-webserver-launch-failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layout for each case, since the runtime of the last one is broken beyond use.
    WebEnv env;
    c.breakage(env.root / "dist/bundled-node/bin/node");
    auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
    BootDiagnostics boot = begin_boot_record(host->identity, env.port);
    auto child = start_web_server_and_wait(*host, boot);
    ASSERT_FALSE(child);
    EXPECT_EQ(wsupport::boot_file(env)["issues"][0]["code"], c.code) << child.error();
    EXPECT_EQ(linux_startup_failure_hint(boot), node_hint) << child.error();
  }
}

TEST(StdioLog, RotatesOnlyPastFiveMebibytes) {
  WebEnv env(false);
  auto host = wsupport::make_host(env, std::make_shared<core::FakeClock>());
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  const auto log = env.log_dir() / "webserver-stdio.log";
  const auto rotated = env.log_dir() / "webserver-stdio.log.1";
  // Exactly at the cap nothing is moved: the log keeps its size and the older rotation keeps its
  // content.
  wsupport::write_file(log, std::string(kStdioLogCap, 'a'));
  wsupport::write_file(rotated, "older");
  ASSERT_EQ(prepare_stdio_log(*host, boot), log);
  EXPECT_EQ(fs::file_size(log), kStdioLogCap) << "exactly the cap stays";
  EXPECT_EQ(wsupport::read_file(rotated), "older");

  // One byte more is enough. The full log takes the place of the .1 file, whose former content is
  // lost, so at most one old log is kept, and a new empty log is there when the call returns.
  wsupport::write_file(log, std::string(kStdioLogCap + 1, 'b'));
  ASSERT_EQ(prepare_stdio_log(*host, boot), log);
  EXPECT_EQ(fs::file_size(rotated), kStdioLogCap + 1) << "the older rotation is replaced";
  EXPECT_EQ(fs::file_size(log), 0u);
}

TEST(StdioLog, UnusableLogFallsBackToInheritAndIsRecorded) {
  WebEnv env(false);
  auto host = wsupport::make_host(env, std::make_shared<core::FakeClock>());
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  fs::create_directories(env.log_dir() / "webserver-stdio.log");  // a folder cannot be appended to
  // Without a path the child's output goes where the shell's own output goes. The launch can go on
  // without its log, so this is an event and not an error.
  EXPECT_EQ(prepare_stdio_log(*host, boot), std::nullopt);
  auto failed = wsupport::events_named(env, "desktop-shell-webserver-stdio-log-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["details"]["path"], (env.log_dir() / "webserver-stdio.log").string());
  // Only the start of the message is compared, since the rest is the system's own reason.
  EXPECT_TRUE(failed[0]["message"].get<std::string>().starts_with("webServer stdio log failed, falling back to inherit: "));
}

}  // namespace

namespace {

// The process-wide loopback bridge: started by the first launch, handed to
// every child on its standard input, never started twice.
TEST(LaunchProcess, EveryChildOfTheRunGetsTheSameRunningBridge) {
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    WebEnv env;
    // Uses the product's own host and not the one from wsupport, so that its hook for starting the
    // bridge is the real one. Only the clock and the resource folder are replaced.
    auto host = make_web_server_host(ShellIdentity{wsupport::kTestBundleId, "9.8.7", "Tolvane"});
    host->clock = std::make_shared<wsupport::FastClock>();
    host->hooks.resource_dir = [root = env.root]() -> std::optional<fs::path> { return root; };
    BootDiagnostics boot = begin_boot_record(host->identity, env.port);
    auto child = start_web_server_and_wait(*host, boot);
    ASSERT_TRUE(child) << child.error();
    // The report may not exist yet at the first look. Indexing a null JSON value gives null again,
    // which is not a string, so the polling simply goes on.
    ASSERT_TRUE(wsupport::eventually([&] { return wsupport::standin_report(env)["bridgeLine"].is_string(); }));
    auto report = wsupport::standin_report(env);
    EXPECT_EQ(report["env"]["KEELWORK_ENV_ASSIST_BRIDGE_HANDSHAKE"], "1");
    lines.push_back(report["bridgeLine"]);
    EXPECT_TRUE(wsupport::events_named(env, "desktop-shell-env-assist-bridge-unavailable").empty());
    // Stopping the first child must leave the bridge running, as the second launch is to be given
    // the same one.
    stop(*child);
  }
  // The handle is asked for after both children have ended, and it still has to be there.
  const EnvAssistBridgeHandle* bridge = env_assist_bridge_handle();
  ASSERT_NE(bridge, nullptr);
  // The line is built again from the running bridge's handle and compared with what the child
  // read, so the address and the token that were handed over are those of the bridge itself.
  EXPECT_EQ(lines[0], env_assist_bridge_handshake_line(*bridge));
  EXPECT_TRUE(lines[0].starts_with("KEELWORK_ENV_ASSIST_BRIDGE http://127.0.0.1:"));
  // A second start would have brought a new address or token, and the two lines would differ.
  EXPECT_EQ(lines[1], lines[0]);
}

}  // namespace
