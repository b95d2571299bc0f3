// The permission report from scripted probes and a scripted privacy
// database, the microphone read through a stand-in `sqlite3`, and the
// settings links through a stand-in `open`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/env.h"
#include "core/program_paths.h"
#include "native_desktop/permission_report.h"
#include "platform/linux/app_icons_gtk.h"
#include "platform/sim/permission_probes_sim.h"
#include "tests/support/temp_dir.h"

namespace wendle {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is closed when that statement ends, before the mode is
// set and before anything runs it. Linux refuses to execute a file that is still open for writing.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A file that does not exist yet reads as an empty string, because the iterator of a failed stream
// equals the end iterator at once. The settings panel test polls with this before its script has
// written anything.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The code under test reads process-wide state: environment variables, the kept production
// microphone value and the screen capture request flag. The fixture puts these into a known state,
// so that one test's leftovers do not decide another's answers.
class PermissionReportTest : public ::testing::Test {
 protected:
  // HOME points into the temporary directory because the privacy database path is built from it.
  void SetUp() override {
    core::env_set("HOME", dir_.path().string());
    core::env_unset("KEELWORK_BUNDLE_ID");
    // The production value is read once per process, so a value kept from an earlier test would
    // otherwise answer here.
    reset_production_microphone_auth();
    screen_capture_request_flag().store(false);
  }
  void TearDown() override {
    core::env_unset("KEELWORK_BUNDLE_ID");
    screen_capture_request_flag().store(false);
  }

  // As a member it exists before SetUp takes its path and outlives TearDown, and each test gets a
  // fresh directory.
  testing_support::TempDir dir_;
};

// The rows below fill this by position, so a field added or moved here shifts the meaning of the
// values in each row.
struct ReportCase {
  std::string name;
  // No value leaves the variable unset, which is a different input from a string of white space,
  // though both must give the same null report bundle.
  std::optional<std::string> bundle_env;
  // An identifier missing from the map stands for a read that gave no value.
  std::map<std::string, std::string> tcc;  // bundle id -> printed value
  bool screen = false;
  // Matters only when screen is false: it then turns "denied" into "needs_restart". With screen
  // true the entry stays "granted", as in the trimmed dev id row.
  bool requested = false;
  bool accessibility = false;
  // Expected: the four statuses, the microphone action and bundle ids.
  std::vector<std::string> statuses;
  // JSON rather than a string, so that a row can expect null when there is nothing left for the
  // user to do.
  nlohmann::json mic_action;
  // The microphone entry falls back to the production identifier when the variable is unset or
  // blank, while report_bundle is null in the same case.
  std::string mic_bundle;
  nlohmann::json report_bundle;
  // The identifiers asked for, in order. A dev id with its own value stops after one read, one
  // without goes on to the production id, and an unrecognised id causes no read.
  std::vector<std::string> tcc_reads;
};

TEST_F(PermissionReportTest, ReportTableFromScriptedProbes) {
  const std::vector<ReportCase> cases = {
      {"unset bundle, nothing recorded", std::nullopt, {}, false, false, false,
       {"unknown", "denied", "denied", "unknown"}, "request_microphone_permission", "com.halvard.keelwork", nullptr,
       {"com.halvard.keelwork"}},
      {"all granted", std::nullopt, {{"com.halvard.keelwork", "2\n"}}, true, false, true,
       {"granted", "granted", "granted", "unknown"}, nullptr, "com.halvard.keelwork", nullptr,
       {"com.halvard.keelwork"}},
      {"white space only is unset", std::string(" \t "), {{"com.halvard.keelwork", "0"}}, false, true, false,
       {"denied", "needs_restart", "denied", "unknown"}, "open_microphone_settings", "com.halvard.keelwork", nullptr,
       {"com.halvard.keelwork"}},
      {"dev id trimmed, own value 0", std::string("  com.halvard.keelwork.dev\n"),
       {{"com.halvard.keelwork.dev", "0"}, {"com.halvard.keelwork", "2"}}, true, true, false,
       {"denied", "granted", "denied", "unknown"}, "open_microphone_settings", "com.halvard.keelwork.dev",
       "com.halvard.keelwork.dev", {"com.halvard.keelwork.dev"}},
      {"dev id, production granted", std::string("com.halvard.keelwork.dev"), {{"com.halvard.keelwork", "2"}}, false,
       false, true, {"wrong_bundle_id", "denied", "granted", "unknown"}, "open_microphone_settings_for_current_bundle",
       "com.halvard.keelwork.dev", "com.halvard.keelwork.dev", {"com.halvard.keelwork.dev", "com.halvard.keelwork"}},
      {"numbered dev id is not recognised", std::string("com.halvard.keelwork.dev2"), {}, false, false, false,
       {"wrong_bundle_id", "denied", "denied", "unknown"}, "check_bundle_identifier", "com.halvard.keelwork.dev2",
       "com.halvard.keelwork.dev2", {}},
      {"other letter case is not recognised", std::string("COM.halvard.keelwork"), {}, false, false, false,
       {"wrong_bundle_id", "denied", "denied", "unknown"}, "check_bundle_identifier", "COM.halvard.keelwork",
       "COM.halvard.keelwork", {}},
      {"longer or other values stay open", std::nullopt, {{"com.halvard.keelwork", "22"}}, false, false, false,
       {"unknown", "denied", "denied", "unknown"}, "request_microphone_permission", "com.halvard.keelwork", nullptr,
       {"com.halvard.keelwork"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each row, not just each test: a production value kept from an earlier row could
    // answer for this one and drop the identifier from reads.
    reset_production_microphone_auth();
    // The unset branch matters because the variable would otherwise keep the value of the row
    // before.
    if (c.bundle_env) core::env_set("KEELWORK_BUNDLE_ID", *c.bundle_env);
    else core::env_unset("KEELWORK_BUNDLE_ID");
    screen_capture_request_flag().store(c.requested);
    platform::sim::PermissionProbesSim probes;
    probes.screen_capture_access = c.screen;
    probes.accessibility_trusted = c.accessibility;
    // Declared inside the loop so that it starts empty for each row; the reader below holds a
    // reference to it.
    std::vector<std::string> reads;
    PermissionReportInputs inputs;
    inputs.probes = &probes;
    // The identifier is recorded before the lookup, so a read that finds nothing is listed too.
    inputs.tcc = [&](std::string_view b) -> std::optional<std::string> {
      reads.emplace_back(b);
      auto it = c.tcc.find(std::string(b));
      if (it == c.tcc.end()) return std::nullopt;
      // Trailing newlines are dropped as from a program's output, so "2\n" arrives as "2" and
      // means granted, while "22" arrives unchanged and leaves the status unknown.
      std::string v = it->second;
      while (!v.empty() && v.back() == '\n') v.pop_back();
      return v;
    };
    core::FakeClock clock(1'750'000'123'456);
    inputs.clock = &clock;
    const auto report = desktop_get_permission_status(inputs);
    EXPECT_EQ(reads, c.tcc_reads);
    // Fatal, because the lines below index entries 0 and 3.
    ASSERT_EQ(report["permissions"].size(), 4u);
    std::vector<std::string> statuses;
    for (const auto& p : report["permissions"]) statuses.push_back(p["status"]);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(report["permissions"][0]["action"], c.mic_action);
    EXPECT_EQ(report["permissions"][0]["bundleId"], c.mic_bundle);
    EXPECT_EQ(report["bundleId"], c.report_bundle);
    // The notifications entry carries the report's own identifier, null when unset, without the
    // production fallback that the microphone entry has.
    EXPECT_EQ(report["permissions"][3]["bundleId"], c.report_bundle);
    EXPECT_EQ(report["checkedAtMs"], 1'750'000'123'456u);
    // The buckets must add up to the number of permissions. In the white space row that is 2
    // denied, 1 needing a restart and 1 unknown, making 4. This checks the total, not which bucket
    // a status went to.
    unsigned total = 0;
    for (const auto& [k, v] : report["summary"].items()) total += v.get<unsigned>();
    EXPECT_EQ(total, 4u);
  }
}

// Comparing the dumped text pins the key order and the wording as well as the values, so
// reordering keys fails here even though the JSON would mean the same.
TEST_F(PermissionReportTest, ReportShapeKeyOrderAndTexts) {
  platform::sim::PermissionProbesSim probes;
  probes.screen_capture_access = true;
  probes.accessibility_trusted = true;
  PermissionReportInputs inputs;
  inputs.probes = &probes;
  // Answers "2" for whichever identifier is asked, so the microphone counts as granted.
  inputs.tcc = [](std::string_view) { return std::optional<std::string>("2"); };
  core::FakeClock clock(42);
  inputs.clock = &clock;
  EXPECT_EQ(desktop_get_permission_status(inputs).dump(),
            R"({"schemaVersion":1,"platform":"macos","checkedAtMs":42,"bundleId":null,"permissions":[)"
            R"({"kind":"microphone","label":"Microphone","status":"granted","required":true,)"
            R"("detail":"Microphone permission is granted for the current bundle.","action":null,)"
            R"("bundleId":"com.halvard.keelwork"},)"
            R"({"kind":"screenCapture","label":"Screen Recording","status":"granted","required":false,)"
            R"("detail":"CGPreflightScreenCaptureAccess() returned true.","action":null,"bundleId":null},)"
            R"({"kind":"accessibility","label":"Accessibility","status":"granted","required":true,)"
            R"("detail":"AXIsProcessTrusted() returned true.","action":null,"bundleId":null},)"
            R"({"kind":"notifications","label":"Notifications","status":"unknown","required":false,)"
            R"("detail":"macOS notification permission status is not readable while delivery uses the legacy )"
            R"(NSUserNotificationCenter backend.","action":"open_notifications_settings","bundleId":null}],)"
            R"("summary":{"granted":3,"denied":0,"needsRestart":0,"wrongBundleId":0,"unknown":1,"unsupported":0}})");
}

// A desktop without macOS privacy permissions decides the four entries with
// its own checks; the kinds, labels, flags, bundle identifiers and summary
// stay, and neither the probes nor the privacy database are asked.
TEST_F(PermissionReportTest, ADesktopsOwnChecksMakeTheReport) {
  // The microphone answer is a member that the test changes between calls; the other three are
  // fixed. Each check gives status, detail and action, and an action without a value becomes null
  // in the report.
  struct Checks final : platform::DesktopPermissionChecks {
    std::string platform_name() const override { return "linux"; }
    platform::DesktopPermissionCheck microphone() override { return mic; }
    platform::DesktopPermissionCheck screen_capture() override { return {"granted", "display answers", std::nullopt}; }
    platform::DesktopPermissionCheck accessibility() override {
      return {"denied", "no display", "open_accessibility_settings"};
    }
    platform::DesktopPermissionCheck notifications() override { return {"granted", "server answers", std::nullopt}; }
    platform::DesktopPermissionCheck mic{"unknown", "no sound server", "request_microphone_permission"};
  } checks;
  // Passed in although the checks decide everything, so that the empty call list below proves the
  // probes were left alone.
  platform::sim::PermissionProbesSim probes;
  PermissionReportInputs inputs;
  inputs.probes = &probes;
  inputs.checks = &checks;
  int database_reads = 0;
  // It would answer granted, so a report that consulted it would show a microphone status other
  // than the expected "unknown".
  inputs.tcc = [&](std::string_view) {
    ++database_reads;
    return std::optional<std::string>("2");
  };
  core::FakeClock clock(42);
  inputs.clock = &clock;
  // On the probe path this flag can turn a missing screen capture grant into "needs_restart". Here
  // the desktop's own "granted" must stand and needsRestart stay 0.
  screen_capture_request_flag().store(true);
  EXPECT_EQ(desktop_get_permission_status(inputs).dump(),
            R"({"schemaVersion":1,"platform":"linux","checkedAtMs":42,"bundleId":null,"permissions":[)"
            R"({"kind":"microphone","label":"Microphone","status":"unknown","required":true,)"
            R"("detail":"no sound server","action":"request_microphone_permission","bundleId":"com.halvard.keelwork"},)"
            R"({"kind":"screenCapture","label":"Screen Recording","status":"granted","required":false,)"
            R"("detail":"display answers","action":null,"bundleId":null},)"
            R"({"kind":"accessibility","label":"Accessibility","status":"denied","required":true,)"
            R"("detail":"no display","action":"open_accessibility_settings","bundleId":null},)"
            R"({"kind":"notifications","label":"Notifications","status":"granted","required":false,)"
            R"("detail":"server answers","action":null,"bundleId":null}],)"
            R"("summary":{"granted":2,"denied":1,"needsRestart":0,"wrongBundleId":0,"unknown":1,"unsupported":0}})");
  screen_capture_request_flag().store(false);
  EXPECT_EQ(database_reads, 0);
  EXPECT_TRUE(probes.calls().empty());
  // The platform name comes from the checks when they are given and falls back to "macos" without
  // them.
  EXPECT_EQ(desktop_get_capabilities(&checks)["platform"].get<std::string>(), "linux");
  EXPECT_EQ(desktop_get_capabilities()["platform"].get<std::string>(), "macos");

  // The surrounding spaces are trimmed on this path too, and the identifier is reported although
  // it is not a recognised one.
  core::env_set("KEELWORK_BUNDLE_ID", " com.example.other ");
  EXPECT_EQ(desktop_get_permission_status(inputs)["permissions"][0]["bundleId"].get<std::string>(),
            "com.example.other");
  // The command knows three answers: granted, denied and unknown pass through, and any further
  // status such as "needs_restart" comes back as unknown.
  for (const auto& [status, answer] : {std::pair{"granted", "granted"}, {"denied", "denied"}, {"unknown", "unknown"},
                                       {"needs_restart", "unknown"}}) {
    checks.mic.status = status;
    EXPECT_EQ(desktop_request_microphone_permission(inputs.tcc, &checks), answer) << status;
  }
  // Still zero after the commands above, which were handed the reader but had to prefer the
  // checks.
  EXPECT_EQ(database_reads, 0);
}

// The dev identifier has no value of its own, so the report falls through to the production value,
// the one that is kept.
TEST_F(PermissionReportTest, TheProductionValueIsReadOncePerProcess) {
  core::env_set("KEELWORK_BUNDLE_ID", "com.halvard.keelwork.dev");
  int production_reads = 0;
  std::optional<std::string> production = "2";
  // Captures by reference, so changing production below would show in any later read.
  auto tcc = [&](std::string_view b) -> std::optional<std::string> {
    if (b == kProductionBundleId) {
      ++production_reads;
      return production;
    }
    return std::nullopt;
  };
  PermissionReportInputs inputs;
  inputs.tcc = tcc;
  EXPECT_EQ(desktop_get_permission_status(inputs)["permissions"][0]["status"], "wrong_bundle_id");
  production = std::nullopt;  // revoked while running: not seen until restart
  EXPECT_EQ(desktop_get_permission_status(inputs)["permissions"][0]["status"], "wrong_bundle_id");
  // Two reports and one read: the second "wrong_bundle_id" came from the kept value, not from the
  // reader, which by then gives nothing.
  EXPECT_EQ(production_reads, 1);
  // The microphone command reads its own identifier only, recognised or not.
  core::env_set("KEELWORK_BUNDLE_ID", "com.halvard.keelwork.dev2");
  // The report calls this identifier wrong without reading anything, but the command asks the
  // reader for it and turns "0" into "denied".
  EXPECT_EQ(desktop_request_microphone_permission([](std::string_view b) {
              return b == "com.halvard.keelwork.dev2" ? std::optional<std::string>("0") : std::nullopt;
            }),
            "denied");
}

// Runs the real reader against a child process. The script takes its behaviour from environment
// variables that it inherits, so one script serves all the cases.
TEST_F(PermissionReportTest, MicrophoneReadThroughAStandInSqlite3) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path args = dir_ / "args";
  // Records its arguments, one a line, and prints what ANSWER says.
  write_script(bin / "sqlite3", "if [ -n \"$HANG\" ]; then exec sleep 60; fi\n"
                                "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args.string() +
                                    "'; done\nprintf \"$ANSWER\"\nexit ${STATUS:-0}\n");
  // Must be in place before the first read, so that the name sqlite3 leads to the script and not
  // to an installed program.
  core::ScopedProgramPath sqlite("sqlite3", (bin / "sqlite3").string());

  struct Case {
    // The script uses this as its printf format, so the backslash and n in the first case are
    // printed as a real newline.
    std::string answer;
    std::string status;
    std::string command_answer;
  } cases[] = {{"2\\n", "0", "granted"}, {"  0  ", "0", "denied"}, {"3", "0", "unknown"},
               {"", "0", "unknown"},    {"2", "1", "unknown"},     {"22", "0", "unknown"}};
  // White space around the value is ignored, so "  0  " is denied. Output counts only from a run
  // that exits with 0: "2" with status 1 is unknown.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer + " / " + c.status);
    core::env_set("ANSWER", c.answer);
    core::env_set("STATUS", c.status);
    EXPECT_EQ(desktop_request_microphone_permission(), c.command_answer);
  }
  // The script appends, so the lines from the cases above must go before the exact comparison
  // below.
  fs::remove(args);
  core::env_set("STATUS", "0");
  (void)read_tcc_microphone_auth("it's.me");
  // Two arguments are expected, the database path under HOME and the query. The quote in it's.me
  // is doubled to 'it''s.me', which keeps it inside the SQL string.
  EXPECT_EQ(read_file(args), (dir_ / "Library/Application Support/com.apple.TCC/TCC.db").string() +
                                 "\nSELECT auth_value FROM access WHERE service = 'kTCCServiceMicrophone' AND client = "
                                 "'it''s.me' LIMIT 1;\n");
  // Without HOME there is no database path, and the read gives no value.
  core::env_unset("HOME");
  EXPECT_EQ(read_tcc_microphone_auth("com.halvard.keelwork"), std::nullopt);
  core::env_set("HOME", dir_.path().string());
  core::env_unset("ANSWER");
  core::env_unset("STATUS");

  // One that never ends is given up at its limit, as a failed read.
  core::env_set("HANG", "1");
  // The limit is measured on this clock, so the test need not sit through the script's 60 second
  // sleep.
  core::FakeClock clock;
  EXPECT_EQ(desktop_request_microphone_permission(tcc_microphone_reader(clock)), "unknown");
  core::env_unset("HANG");
  EXPECT_GE(clock.elapsed(), kTccReadLimit);
}

TEST_F(PermissionReportTest, EachSettingsLinkReachesAStandInOpen) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path args = dir_ / "open-args";
  // The argument count is logged beside the first argument, so "1|" shows that the link was passed
  // alone. The hang check comes first and uses exec, so the sleep takes over the shell's process
  // and killing the child ends it.
  write_script(bin / "open", "if [ -n \"$HANG\" ]; then exec sleep 60; fi\n"
                             "printf '%s|%s\\n' \"$#\" \"$1\" >> '" + args.string() +
                                 "'\nif [ -n \"$FAIL\" ]; then printf '  no such pane \\n' >&2; exit 1; fi\n");
  core::ScopedProgramPath open("open", (bin / "open").string());

  const std::pair<std::string, std::string> kinds[] = {
      {"microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {"automation", "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"},
      {"inputMonitoring", "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
      {"screenCapture", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {"accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"notifications", "x-apple.systempreferences:com.apple.Notifications-Settings.extension"},
  };
  // Grows with each kind because the script appends to one log.
  std::string expected;
  for (const auto& [kind, url] : kinds) {
    auto answer = desktop_open_system_settings(kind, open_settings_url_with_open_program);
    ASSERT_TRUE(answer) << kind << ": " << answer.error();
    EXPECT_EQ(*answer, core::JsonValue(true));
    expected += "1|" + url + "\n";
  }
  // Read without waiting, so each call must return only after the script has written its line.
  EXPECT_EQ(read_file(args), expected);

  // Kinds match exactly: a capital letter, a leading space or an empty string is refused, and the
  // message repeats the kind as it was given.
  for (std::string kind : {"Microphone", "", " microphone", "camera"}) {
    auto refused = desktop_open_system_settings(kind, open_settings_url_with_open_program);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Unsupported settings pane: " + kind);
  }
  EXPECT_EQ(read_file(args), expected) << "nothing runs for an unsupported pane";

  // The script writes "  no such pane \n" to standard error and exits with 1. The trimmed text
  // becomes the whole error, without the "Failed to open system settings" prefix. The variable is
  // cleared before the assertions, since a fatal one would leave the test with it still set.
  core::env_set("FAIL", "1");
  auto failed = desktop_open_system_settings("microphone", open_settings_url_with_open_program);
  core::env_unset("FAIL");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no such pane");

  // One that never ends is killed at its limit.
  core::env_set("HANG", "1");
  core::FakeClock clock;
  auto hung = desktop_open_system_settings("microphone", open_program_settings_opener(clock));
  core::env_unset("HANG");
  ASSERT_FALSE(hung);
  // The text names the full program path and the limit in seconds, so it has to change together
  // with kOpenSettingsLimit.
  EXPECT_EQ(hung.error().text(), "Failed to open system settings: " + (bin / "open").string() + " timed out after 10s");
  EXPECT_GE(clock.elapsed(), kOpenSettingsLimit);

  // Overrides the script with a path that does not exist, so the program cannot be started at all.
  // Only the prefix is compared, leaving the reason that follows it open.
  core::ScopedProgramPath missing("open", (bin / "no-such-open").string());
  auto unstarted = desktop_open_system_settings("notifications", open_settings_url_with_open_program);
  ASSERT_FALSE(unstarted);
  EXPECT_TRUE(unstarted.error().text().starts_with("Failed to open system settings: ")) << unstarted.error();
}

// The Linux form: the desktop's own settings program with its panel, started
// detached; without one, the settings error.
TEST_F(PermissionReportTest, LinuxSettingsPanesUseTheDesktopsSettingsProgram) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const fs::path args = dir_ / "gcc-args";
  const std::string saved_path = core::env_get("PATH").value_or("/usr/bin:/bin");
  core::env_set("PATH", bin.string() + ":/usr/bin:/bin");
  // Made while the directory is still empty. The opens further down succeed only if the program is
  // looked up when a pane is opened, not here.
  auto panes = platform::linux_gtk::make_settings_panes();

  // Only GNOME's and KDE's programs count; here there is none.
  if (::access("/usr/bin/gnome-control-center", X_OK) != 0 && ::access("/usr/bin/systemsettings", X_OK) != 0) {
    // The panes receive the same macOS link as the open program does, and the error names the part
    // after its question mark.
    auto none = desktop_open_system_settings("microphone", [&](std::string_view u) { return panes->open_pane(u); });
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
              "Failed to open system settings: no settings panel for Privacy_Microphone on this desktop");
  }

  // Written only after the check for no program. "$*" joins all arguments into one line, so an
  // extra argument would show up as a mismatch.
  write_script(bin / "gnome-control-center", "printf '%s\\n' \"$*\" >> '" + args.string() + "'\n");
  std::string expected;
  // The macOS panes map to the panel names of this program: accessibility opens "universal-access"
  // and inputMonitoring opens "privacy".
  for (auto [kind, panel] : {std::pair{"microphone", "microphone"}, std::pair{"accessibility", "universal-access"},
                             std::pair{"notifications", "notifications"}, std::pair{"inputMonitoring", "privacy"}}) {
    auto opened = desktop_open_system_settings(kind, [&](std::string_view u) { return panes->open_pane(u); });
    ASSERT_TRUE(opened) << opened.error();
    expected += std::string(panel) + "\n";
    // Started detached: wait for its line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Compares the whole content, since the file may exist before its line is complete. Waiting
    // for each panel before opening the next also keeps the detached programs from appending in a
    // different order. After 30 seconds the loop gives up and the check below shows the
    // difference.
    while (read_file(args) != expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(args), expected);
  }
  // The fixture does not restore PATH, so the test puts it back itself.
  core::env_set("PATH", saved_path);
}

}  // namespace
}  // namespace wendle
