#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/program_paths.h"
#include "shell_records/boot_diagnostics.h"
#include "shell_records/shell_event_log.h"
#include "platform/sim/sim_dialogs.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::IsolatedHome;
using testing_support::read_file;
using wendle::BootStage;

// The bundle id is spelled out again in `log_dir` and in the expected records, and the version in
// the begin test, so a change here has to be made there too.
const wendle::ShellIdentity kApp{"com.halvard.keelwork", "1.4.2", "Tolvane"};

// The folder is built by hand instead of being asked of the code under test, so a change of the
// real location makes the tests fail rather than follow along.
fs::path log_dir(const IsolatedHome& home) {
  return home.home() / "Library" / "Application Support" / "com.halvard.keelwork" / "logs";
}
fs::path boot_file(const IsolatedHome& home) { return log_dir(home) / "desktop-shell-boot-latest.json"; }

// Parses the event log one line at a time. A blank or half-written line makes the parse throw, so
// a test that calls this also proves that each line is one complete JSON value.
std::vector<nlohmann::json> event_records(const IsolatedHome& home) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(log_dir(home) / "desktop-shell-events.ndjson"));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Turns the verdict into text: "none" when there is nothing to carry, else the compact JSON.
// Comparing text also pins the order of the members and shows that absent ones are left out
// instead of written as null.
std::string summary_of(std::string_view previous_file) {
  auto f = wendle::judge_previous_boot(previous_file);
  return f ? wendle::previous_boot_failure_to_json(*f).dump() : std::string("none");
}

// The judgement takes only the file's text, so each case is a string and needs no home folder or
// clock.
TEST(PreviousBootFailure, JudgedFromThePreviousFile) {
  // Code and message fall back to these one by one: an issue with the code 5 and the message "m"
  // gets the default code but keeps "m". The action has no default and is simply left out.
  const std::string incomplete_code = "\"code\":\"desktop-shell-previous-boot-incomplete\"";
  const std::string incomplete_message =
      "\"message\":\"Previous desktop shell launch did not reach renderer navigation.\"";
  struct Case {
    const char* name;
    std::string file;
    std::string summary;
  };
  // Only the integer schemaVersion 1 with a known stage is judged, and "window-navigated" counts
  // as success whatever its issues say. For "failed", the reported stage comes from failedStage,
  // so "web-server-spawned" is reported with recordedStage "failed"; the unknown "bogus" falls
  // back to "failed". Details come from the first issue alone, even if it is unusable and a second
  // one is good. Members of a wrong type or range are dropped without spoiling the rest: port
  // 65535 stays, 65536 goes.
  const std::vector<Case> cases = {
      {"navigated, issues or not", R"({"schemaVersion":1,"stage":"window-navigated","issues":[{"code":"x"}]})", "none"},
      {"failed with a first issue",
       R"({"schemaVersion":1,"generatedAt":"1700","stage":"failed","failedStage":"web-server-spawned",
           "diagnosticFile":"/l/desktop-shell-boot-latest.json","webPort":8181,"webServerPid":4321,
           "issues":[{"severity":"error","code":"desktop-shell-healthcheck-failed","message":"Timed out","action":"look"},
                     {"code":"second"}]})",
       R"({"stage":"web-server-spawned","recordedStage":"failed","generatedAt":"1700",)"
       R"("code":"desktop-shell-healthcheck-failed","message":"Timed out","action":"look",)"
       R"("diagnosticFile":"/l/desktop-shell-boot-latest.json","webPort":8181,"webServerPid":4321})"},
      {"crash without issues gets the defaults", R"({"schemaVersion":1,"stage":"node-binary-resolved","issues":[]})",
       "{\"stage\":\"node-binary-resolved\",\"recordedStage\":\"node-binary-resolved\"," + incomplete_code + "," +
           incomplete_message + "}"},
      {"relaunch that stopped at health-ready is incomplete", R"({"schemaVersion":1,"stage":"health-ready"})",
       "{\"stage\":\"health-ready\",\"recordedStage\":\"health-ready\"," + incomplete_code + "," + incomplete_message + "}"},
      {"one-member object form of a stage", R"({"schemaVersion":1,"stage":{"failed":null},"failedStage":"bogus"})",
       "{\"stage\":\"failed\",\"recordedStage\":\"failed\"," + incomplete_code + "," + incomplete_message + "}"},
      {"out-of-range and negative numbers dropped",
       R"({"schemaVersion":1,"stage":"health-ready","webPort":70000,"webServerPid":-5,"generatedAt":17})",
       "{\"stage\":\"health-ready\",\"recordedStage\":\"health-ready\"," + incomplete_code + "," + incomplete_message + "}"},
      {"largest values kept, one more dropped",
       R"({"schemaVersion":1,"stage":"health-ready","webPort":65535,"webServerPid":4294967295})",
       "{\"stage\":\"health-ready\",\"recordedStage\":\"health-ready\"," + incomplete_code + "," + incomplete_message +
           ",\"webPort\":65535,\"webServerPid\":4294967295}"},
      {"port 65536 and pid 2^32 dropped, fractions dropped",
       R"({"schemaVersion":1,"stage":"health-ready","webPort":65536,"webServerPid":4294967296.0})",
       "{\"stage\":\"health-ready\",\"recordedStage\":\"health-ready\"," + incomplete_code + "," + incomplete_message + "}"},
      {"first issue not an object", R"({"schemaVersion":1,"stage":"failed","issues":["x",{"code":"y"}]})",
       "{\"stage\":\"failed\",\"recordedStage\":\"failed\"," + incomplete_code + "," + incomplete_message + "}"},
      {"issue members that are not strings", R"({"schemaVersion":1,"stage":"failed","issues":[{"code":5,"message":"m","action":null}]})",
       "{\"stage\":\"failed\",\"recordedStage\":\"failed\"," + incomplete_code + ",\"message\":\"m\"}"},
      {"schemaVersion 1.0", R"({"schemaVersion":1.0,"stage":"failed"})", "none"},
      {"schemaVersion text", R"({"schemaVersion":"1","stage":"failed"})", "none"},
      {"schemaVersion -1", R"({"schemaVersion":-1,"stage":"failed"})", "none"},
      {"schemaVersion 2", R"({"schemaVersion":2,"stage":"failed"})", "none"},
      {"no schemaVersion", R"({"stage":"failed"})", "none"},
      {"no stage", R"({"schemaVersion":1})", "none"},
      {"unknown stage", R"({"schemaVersion":1,"stage":"Failed"})", "none"},
      {"not JSON", "{\"schemaVersion\":1,", "none"},
      {"not an object", "[1]", "none"},
      {"empty file", "", "none"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as the loop reports the same source line for all of
    // them.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary_of(c.file), c.summary);
  }
}

// Covers the order a launch depends on: the old file is read into the new record before anything
// overwrites it. A begin that wrote the file would destroy the evidence it is meant to carry over.
TEST(BootRecord, BeginCarriesThePreviousFailureAndWritesNothing) {
  IsolatedHome home;
  const std::string previous = R"({"schemaVersion":1,"stage":"failed","failedStage":"resource-preflight"})";
  testing_support::write_file(boot_file(home), previous);
  // The clock counts milliseconds since the epoch, and the record keeps that number as decimal
  // text.
  core::FakeClock clock(1'750'000'000'000);

  auto record = wendle::begin_boot_record(kApp, 8183, clock);
  // The old file must still be there byte for byte; it is replaced only by the explicit write
  // further down.
  EXPECT_EQ(read_file(boot_file(home)), previous);
  EXPECT_EQ(record.generated_at, "1750000000000");
  EXPECT_EQ(record.app_version, "1.4.2");
  EXPECT_EQ(record.bundle_id, "com.halvard.keelwork");
  EXPECT_EQ(record.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(record.web_port, 8183);
  // A fresh record already stands at this stage, so a launch that dies before its first advance
  // still names a stage in its file.
  EXPECT_EQ(record.stage, BootStage::ChannelEnvApplied);
  EXPECT_EQ(record.health_url, "http://localhost:8183/api/health");
  EXPECT_EQ(record.diagnostic_file, boot_file(home).string());
  ASSERT_TRUE(record.previous_failure.has_value());
  // The stage comes from the old file's failedStage, not from its "failed".
  EXPECT_EQ(record.previous_failure->stage, BootStage::ResourcePreflight);
  EXPECT_TRUE(record.resources.empty());
  EXPECT_TRUE(record.issues.empty());

  // The whole boot, then a second start: navigated means nothing to carry.
  wendle::write_boot_diagnostics_file(kApp, record);
  // Advancing a stage prints its event line to stderr; the capture keeps it out of the test
  // output.
  testing::internal::CaptureStderr();
  // The advance also rewrites the file, now with "window-navigated", so the second begin finds a
  // finished boot and carries no failure.
  wendle::advance_boot_stage(kApp, record, BootStage::WindowNavigated, clock);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(wendle::begin_boot_record(kApp, 8183, clock).previous_failure.has_value());
}

// Compares the whole text, so member order, two-space indentation and the absence of a final
// newline are all fixed.
TEST(BootRecord, FileIsPrettyPrintedInDeclaredOrder) {
  IsolatedHome home;
  // Fields such as the app version and the server pid stay unset on purpose: the expected text
  // shows no member for them, while the empty issues list is still written as [].
  wendle::BootDiagnostics r;
  r.generated_at = "17";
  r.bundle_id = "com.halvard.keelwork";
  r.pid = 9;
  r.web_port = 8180;
  r.stage = BootStage::Failed;
  r.failed_stage = BootStage::ResourcePreflight;
  r.health_url = "http://localhost:8180/api/health";
  // False is a value and must appear in the file, unlike an unset field, which is left out.
  r.health_matched_boot_token = false;
  // Only the two stages are given, so the nested object has just these two members and no default
  // code or message; the defaults belong to judging a file, not to writing one.
  r.previous_failure = wendle::PreviousBootFailure{BootStage::HealthReady, BootStage::HealthReady};
  r.resources.push_back({"renderer-index", "builtin renderer index", "renderer", "/r/dist/renderer/index.html", true,
                         "missing", std::nullopt});
  wendle::write_boot_diagnostics_file(kApp, r);
  EXPECT_EQ(read_file(boot_file(home)),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"generatedAt\": \"17\",\n"
            "  \"bundleId\": \"com.halvard.keelwork\",\n"
            "  \"pid\": 9,\n"
            "  \"webPort\": 8180,\n"
            "  \"stage\": \"failed\",\n"
            "  \"failedStage\": \"resource-preflight\",\n"
            "  \"healthUrl\": \"http://localhost:8180/api/health\",\n"
            "  \"healthMatchedBootToken\": false,\n"
            "  \"previousFailure\": {\n"
            "    \"stage\": \"health-ready\",\n"
            "    \"recordedStage\": \"health-ready\"\n"
            "  },\n"
            "  \"resources\": [\n"
            "    {\n"
            "      \"id\": \"renderer-index\",\n"
            "      \"label\": \"builtin renderer index\",\n"
            "      \"kind\": \"renderer\",\n"
            "      \"path\": \"/r/dist/renderer/index.html\",\n"
            "      \"required\": true,\n"
            "      \"status\": \"missing\"\n"
            "    }\n"
            "  ],\n"
            "  \"issues\": []\n"
            "}");
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(log_dir(home)), fs::directory_iterator()), 1);
}

TEST(BootRecord, StagesAndFailureAreWrittenAndRecorded) {
  IsolatedHome home;
  // Starting at 1000 and moving on by 5 twice, the stage event is stamped 1005 and the failure
  // 1010, which shows that each step takes the time anew.
  core::FakeClock clock(1000);
  testing::internal::CaptureStderr();
  auto record = wendle::begin_boot_record(kApp, 8180, clock);
  wendle::write_boot_diagnostics_file(kApp, record);
  clock.advance(std::chrono::milliseconds(5));
  // Set before the advance, so that both the file and the details of the stage event carry the
  // pid.
  record.web_server_pid = 777;
  wendle::advance_boot_stage(kApp, record, BootStage::WebServerSpawned, clock);
  clock.advance(std::chrono::milliseconds(5));
  // The failure moves the stage to "failed" and keeps the one reached until then,
  // "web-server-spawned", as failedStage.
  wendle::report_boot_failure(kApp, record, "desktop-shell-healthcheck-failed", "Timed out after 90s", clock);
  testing::internal::GetCapturedStderr();

  const auto file = nlohmann::json::parse(read_file(boot_file(home)));
  EXPECT_EQ(file["stage"], "failed");
  EXPECT_EQ(file["failedStage"], "web-server-spawned");
  EXPECT_EQ(file["generatedAt"], "1010");
  EXPECT_EQ(file["webServerPid"], 777);
  ASSERT_EQ(file["issues"].size(), 1u);
  // The caller passes only a code and a message; the severity and the action text are added by
  // `report_boot_failure`.
  EXPECT_EQ(file["issues"][0], (nlohmann::json{{"severity", "error"},
                                               {"code", "desktop-shell-healthcheck-failed"},
                                               {"message", "Timed out after 90s"},
                                               {"action", "检查桌面包 resources 与 webServer 启动日志"}}));

  const auto events = event_records(home);
  // Two events for four calls: beginning a record and writing it plainly log nothing, only the
  // advance and the failure do.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "desktop-shell-boot-stage");
  EXPECT_EQ(events[0]["level"], "info");
  EXPECT_EQ(events[0]["message"], "desktop shell boot stage advanced");
  EXPECT_EQ(events[0]["generatedAt"], "1005");
  // Unlike the file, the event details write an unset healthMatchedBootToken as null, so the
  // member is present either way.
  EXPECT_EQ(events[0]["details"],
            (nlohmann::json{{"stage", "web-server-spawned"}, {"webServerPid", 777}, {"healthMatchedBootToken", nullptr}}));
  EXPECT_EQ(events[1]["event"], "desktop-shell-boot-failed");
  EXPECT_EQ(events[1]["level"], "error");
  EXPECT_EQ(events[1]["message"], "Timed out after 90s");
  EXPECT_EQ(events[1]["stage"], "failed");
  EXPECT_EQ(events[1]["details"], (nlohmann::json{{"code", "desktop-shell-healthcheck-failed"}}));

  // The next start sees this launch as its previous failure.
  auto next = wendle::begin_boot_record(kApp, 8180, clock);
  // This closes the loop from writer to judge: the failure just written must come back with its
  // stage, code and pid.
  ASSERT_TRUE(next.previous_failure.has_value());
  EXPECT_EQ(next.previous_failure->stage, BootStage::WebServerSpawned);
  EXPECT_EQ(next.previous_failure->code, "desktop-shell-healthcheck-failed");
  EXPECT_EQ(next.previous_failure->web_server_pid, 777u);
}

// A log folder that cannot be made (here its "Library" is a link to nowhere,
// which holds as root too, like a home that cannot be written): each of the
// boot record and the event log says so once, with the cause of the folder,
// not the missing file after it; once they are written again, a new failure
// is said again.
TEST(BootRecord, AFolderThatCannotBeMadeIsSaidOnceWithItsCause) {
  IsolatedHome home;
  core::FakeClock clock(1000);
  // Returns the matching lines themselves, not a number, so a check can look at both how many
  // there are and what they say.
  const auto count = [](const std::string& text, std::string_view start) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(start)) found.push_back(line);
    return found;
  };
  // Makes three write attempts in a row on the same record and returns what they printed. With a
  // single attempt, "said once" would prove nothing.
  const auto stages = [&](wendle::BootDiagnostics& record) {
    testing::internal::CaptureStderr();
    for (BootStage stage : {BootStage::WebServerSpawned, BootStage::HealthReady, BootStage::WindowNavigated})
      wendle::advance_boot_stage(kApp, record, stage, clock);
    return testing::internal::GetCapturedStderr();
  };
  fs::create_symlink(home.root() / "nowhere", home.home() / "Library");
  auto record = wendle::begin_boot_record(kApp, 8180, clock);
  std::string err = stages(record);
  const auto boot = count(err, "boot diagnostics not written to ");
  ASSERT_EQ(boot.size(), 1u) << err;
  // The cause is that of making the folder. An error from opening the file inside it would read
  // differently and hide the real reason.
  EXPECT_EQ(boot[0], "boot diagnostics not written to " + boot_file(home).string() + ": Not a directory");
  // Comparing with a list of one checks the number of lines and their text together.
  EXPECT_EQ(count(err, "shell event write failed: "),
            std::vector<std::string>{"shell event write failed: Not a directory"}) << err;

  // Removes the link itself, so the folders can now be made. These successful writes are also what
  // allows a later failure to be reported again.
  fs::remove(home.home() / "Library");
  err = stages(record);
  EXPECT_TRUE(count(err, "boot diagnostics not written").empty()) << err;
  EXPECT_TRUE(count(err, "shell event write failed").empty()) << err;
  EXPECT_TRUE(fs::exists(boot_file(home)));

  // By now "Library" is a real folder with files in it, so it has to go with its contents before
  // the link can take its place.
  fs::remove_all(home.home() / "Library");
  fs::create_symlink(home.root() / "nowhere", home.home() / "Library");
  err = stages(record);
  EXPECT_EQ(count(err, "boot diagnostics not written to ").size(), 1u) << err;
  EXPECT_EQ(count(err, "shell event write failed: ").size(), 1u) << err;
}

// The launcher, the watchers and a reload write the file from their own
// threads: every write publishes one whole record, never a mix of two.
TEST(BootRecord, WritersOnSeveralThreadsEachPublishAWholeRecord) {
  IsolatedHome home;
  core::FakeClock clock(1000);
  std::vector<wendle::BootDiagnostics> records;
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto r = wendle::begin_boot_record(kApp, 8180, clock);
    // The pids 100 to 103 and script paths of 200, 400, 600 and 800 characters make the four texts
    // distinct.
    r.web_server_pid = 100 + i;
    // Records of different lengths, so a mix shows as broken JSON or a
    // text that is none of them.
    r.script_path = std::string(200 * (i + 1), static_cast<char>('a' + i));
    records.push_back(r);
  }
  // The complete texts a reader may see. This relies on the plain write leaving the record as it
  // is: a new time stamp on each write would match none of them.
  std::vector<std::string> texts;
  for (const auto& r : records) texts.push_back(wendle::serialize_boot_diagnostics(r));

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (const auto& r : records) {
    // Each thread holds its own copy of its record and shares only the stop flag, so the file is
    // the one thing they compete for.
    writers.emplace_back([&, r] {
      while (!stop.load()) wendle::write_boot_diagnostics_file(kApp, r);
    });
  }
  int mixed = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string seen = read_file(boot_file(home));
    // The first reads can come before any writer has published, which is not a mixed record.
    if (seen.empty()) continue;
    if (std::find(texts.begin(), texts.end(), seen) == texts.end()) ++mixed;
  }
  // The writers loop until they see the flag, so it has to be set before the joins or these would
  // never return.
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(mixed, 0);
  // With the writers gone, the file left behind must again be one of the four whole texts.
  EXPECT_NE(std::find(texts.begin(), texts.end(), read_file(boot_file(home))), texts.end());
  for (const auto& entry : fs::directory_iterator(log_dir(home))) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << "no temporary file is left: " << entry.path();
    // The trailing dot matters: the record's own name ends at ".json" and does not match, while a
    // temporary name with a further suffix would.
    EXPECT_EQ(entry.path().filename().string().find("desktop-shell-boot-latest.json."), std::string::npos)
        << "no temporary file is left: " << entry.path();
  }
  // Each replacement keeps the record the user's alone.
  EXPECT_EQ(fs::status(boot_file(home)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Boot must go on when nothing can be stored: the calls return, the stage still moves in memory,
// and the event line still reaches stderr beside the complaint about the log.
TEST(BootRecord, WithoutALogFolderNothingIsReadOrWritten) {
  IsolatedHome home;
  testing_support::write_file(home.root() / "plain-file", "x");
  // HOME now names a plain file, so no folder can be made below it.
  home.env().set("HOME", (home.root() / "plain-file").string());
  testing::internal::CaptureStderr();
  auto record = wendle::begin_boot_record(kApp, 8180);
  wendle::write_boot_diagnostics_file(kApp, record);
  wendle::advance_boot_stage(kApp, record, BootStage::ServerScriptResolved);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(record.stage, BootStage::ServerScriptResolved);
  EXPECT_NE(err.find("\"event\":\"desktop-shell-boot-stage\""), std::string::npos);
  EXPECT_NE(err.find("shell event write failed: "), std::string::npos);
}

// The text keeps quotes, backslashes and line breaks as they are; the script escapes the first two
// and turns each line break into a space. The blank line before the diagnostics path therefore
// becomes two spaces in the script. Without a file that part is missing altogether.
TEST(StartupFailureAlert, TextAndScript) {
  struct Case {
    std::string message;
    std::optional<std::string> file;
    std::string text;
    std::string script;
  };
  const Case cases[] = {
      {"plain", std::nullopt, "plain", "display alert \"Tolvane 启动失败\" message \"plain\" as critical"},
      {"say \"hi\"\nnext \\ end", "/l/boot.json", "say \"hi\"\nnext \\ end\n\n诊断文件: /l/boot.json",
       "display alert \"Tolvane 启动失败\" message \"say \\\"hi\\\" next \\\\ end  诊断文件: /l/boot.json\" as critical"},
  };
  for (const auto& c : cases) {
    const auto text = wendle::startup_failure_alert_text(c.message, c.file);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(wendle::startup_failure_alert_script("Tolvane", text), c.script);
  }
}

TEST(StartupFailureAlert, RunsOsascriptWithTheScriptAsOneArgument) {
  IsolatedHome home;
  const auto log = home.root() / "osascript.args";
  home.env().set("FAKE_OSASCRIPT_LOG", log.string());
  struct Case {
    const char* name;
    std::string program;
    bool runs;
  };
  const Case cases[] = {
      {"stand-in runs", testing_support::fixture_bin("osascript").string(), true},
      {"missing osascript only prints", "/nonexistent/osascript", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    core::ScopedProgramPath path("osascript", c.program);
    testing::internal::CaptureStderr();
    wendle::show_startup_failure_alert("Tolvane", "Web server \"x\" failed", std::string("/l/boot.json"));
    const std::string err = testing::internal::GetCapturedStderr();
    // The message is printed in both cases and in its unescaped form, so it is not lost when
    // osascript cannot be started.
    EXPECT_EQ(err, "Startup failure: Web server \"x\" failed\n\n诊断文件: /l/boot.json\n");
    if (c.runs) {
      EXPECT_EQ(read_file(log),
                "-e\ndisplay alert \"Tolvane 启动失败\" message \"Web server \\\"x\\\" failed  诊断文件: "
                "/l/boot.json\" as critical\n");
    } else {
      EXPECT_FALSE(fs::exists(log));
    }
  }
}

// The end of the program closes the macOS alert, and it stays closed: one
// that is up goes, also when the close came while it was being opened (its
// process running, the shell not knowing it yet), and one begun after the
// close does not show at all. The stand-in stays up for two minutes.
TEST(StartupFailureAlert, AClosedAlertGoesWheneverItIsOpened) {
  IsolatedHome home;
  const auto log = home.root() / "osascript.args";
  home.env().set("FAKE_OSASCRIPT_LOG", log.string());
  home.env().set("FAKE_OSASCRIPT_HOLD", "1");
  core::ScopedProgramPath path("osascript", testing_support::fixture_bin("osascript").string());
  struct Case {
    const char* name;
    bool close_first;  // else once the stand-in is up
  };
  for (const Case c : {Case{"closed before it opens", true}, Case{"closed as soon as it is up", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    if (c.close_first) wendle::close_startup_failure_alert();
    std::atomic<bool> returned{false};
    testing::internal::CaptureStderr();
    // The call blocks while the alert is up, so it needs its own thread for the test to close it
    // from outside.
    std::thread caller([&] {
      wendle::show_startup_failure_alert("Tolvane", "Web server exited", std::string("/l/boot.json"));
      returned = true;
    });
    if (!c.close_first) {
      // A filled log shows that the process runs, not that the shell has already noted it, so the
      // close may fall into the gap between the two.
      EXPECT_TRUE(testing_support::eventually([&] { return !read_file(log).empty(); }));
      wendle::close_startup_failure_alert();
    }
    EXPECT_TRUE(testing_support::eventually([&] { return returned.load(); })) << "the alert waits for the user";
    caller.join();
    (void)testing::internal::GetCapturedStderr();
    // A close that came first must keep the process from starting at all, so no log may exist
    // then.
    EXPECT_EQ(fs::exists(log), !c.close_first);
    // A close stays in force for the whole process. Without this reset the second case would never
    // show its alert, and neither would later tests.
    wendle::reopen_startup_failure_alerts_for_tests();
  }
}

// On the desktop the alert is a modal message dialog of the platform layer:
// same title and text, the caller held until the user dismisses it, and no
// osascript.
TEST(StartupFailureAlert, DesktopFormIsAPlatformDialogThatHoldsTheCallerUntilDismissed) {
  IsolatedHome home;
  const auto log = home.root() / "osascript.args";
  home.env().set("FAKE_OSASCRIPT_LOG", log.string());
  core::ScopedProgramPath path("osascript", testing_support::fixture_bin("osascript").string());
  struct Case {
    const char* name;
    bool press_ok;  // else closed without a button
  };
  for (const Case c : {Case{"OK pressed", true}, Case{"window closed", false}}) {
    SCOPED_TRACE(c.name);
    // A new one for each case, so no dialog is left over from the last; the caller uses it by
    // pointer and is joined before it goes away.
    platform::sim::SimDialogs dialogs;
    std::atomic<bool> returned{false};
    testing::internal::CaptureStderr();
    std::thread caller([&] {
      wendle::show_startup_failure_alert("Tolvane", "Web server exited before healthcheck completed: exit status: 3",
                                         std::string("/l/boot.json"), &dialogs);
      returned = true;
    });
    auto shown = dialogs.wait_for_dialog(std::chrono::seconds(30));
    // Wait for the dialog before looking at `returned`; otherwise a caller that had not even
    // started would pass as one that waits.
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, "Tolvane 启动失败");
    EXPECT_EQ(shown->message, "Web server exited before healthcheck completed: exit status: 3\n\n诊断文件: /l/boot.json");
    EXPECT_EQ(shown->kind, platform::MessageKind::Error);
    EXPECT_EQ(shown->affirmative, "OK");
    EXPECT_FALSE(returned) << "the caller waits for the user";
    // Either way of dismissing it must release the caller; the join below would hang if one did
    // not.
    ASSERT_TRUE(c.press_ok ? dialogs.press("OK") : dialogs.close());
    caller.join();
    EXPECT_TRUE(returned);
    // Read only after the join, when the caller has printed everything. The desktop form prints
    // the same text to stderr as the osascript form.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Startup failure: Web server exited before healthcheck completed: exit status: 3\n\n诊断文件: /l/boot.json\n");
    EXPECT_FALSE(fs::exists(log)) << "no osascript on the desktop form";
  }
}

}  // namespace
