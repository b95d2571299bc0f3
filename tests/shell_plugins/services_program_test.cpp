// The real program on a virtual display with a private session bus, driven by
// the stand-in server's driver page in window "main": the desktop service
// modules answer the page's "plugin:" calls with their real effects.
#include <optional>
#include <thread>

#include "tests/native_notification/dunst_support.h"
#include "tests/main/setup/driver_program.h"
#include "tests/updater/update_fixtures.h"
#include "updater/updater.h"

namespace {

using namespace driver_program;
using testing_support::read_file;

class ServicesProgram : public DriverProgram {
 protected:
  void SetUp() override {
    DriverProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    use_recording_opener();
  }

  void start() {
    start_program();
    // The driver page answers once it has loaded in window "main".
    auto version = command("get_app_version");
    ASSERT_EQ(version["ok"], true) << version.dump() << "\n" << log();
  }
};

// A save dialog on screen until a key press answers it: the page gets the path.
TEST_F(ServicesProgram, SaveDialogIsAnsweredFromTheKeyboard) {
  start();
  const fs::path folder = dir_ / "out";
  fs::create_directories(folder);
  const int seq = send("plugin:dialog|save", {{"title", "Save the report"},
                                             {"defaultPath", (folder / "report.txt").string()}});
  const std::string found =
      run_text("xdotool search --sync --onlyvisible --name 'Save the report' 2>/dev/null | head -n1");
  ASSERT_FALSE(found.empty()) << "no file chooser on screen\n" << log();
  const std::string win = found.substr(0, found.find('\n'));
  EXPECT_FALSE(result(seq, 500ms).contains("value")) << "the call waits for the user";
  // The name field has the focus; Return accepts the proposed file.
  ASSERT_TRUE(eventually([&] {
    (void)std::system(("xdotool windowfocus --sync " + win + " key --clearmodifiers Return >/dev/null 2>&1").c_str());
    return fs::exists(driver_ / fmt::format("result-{}.json", seq));
  }, 30s)) << log();
  auto answer = result(seq);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["value"], (folder / "report.txt").string());

  // A chooser closed with Escape answers null.
  const int open = send("plugin:dialog|open", {{"title", "Pick one"}, {"defaultPath", folder.string()}});
  const std::string picker = run_text("xdotool search --sync --onlyvisible --name 'Pick one' 2>/dev/null | head -n1");
  ASSERT_FALSE(picker.empty()) << "no file chooser on screen\n" << log();
  ASSERT_TRUE(eventually([&] {
    (void)std::system(("xdotool windowfocus --sync " + picker.substr(0, picker.find('\n')) +
                       " key --clearmodifiers Escape >/dev/null 2>&1").c_str());
    return fs::exists(driver_ / fmt::format("result-{}.json", open));
  }, 30s)) << log();
  auto cancelled = result(open);
  ASSERT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_TRUE(cancelled["value"].is_null());
}

// Every granted command of these modules that needs no user answers the page,
// with a value or an error of its own, never a missing-command text.
TEST_F(ServicesProgram, EveryGrantedServiceCommandIsAnswered) {
  exe_ = kTestExe;
  env_.set("WENDLE_UPDATER_TEST_ENDPOINT", "https://127.0.0.1:9/latest.json");
  start();
  const char* commands[] = {
      "opener|open_url", "opener|open_path", "opener|reveal_item_in_dir",
      "global-shortcut|register", "global-shortcut|unregister",
      "updater|check", "updater|download", "updater|install", "updater|download_and_install",
      "notification|batch", "notification|cancel", "notification|check_permissions",
      "notification|create_channel", "notification|delete_channel", "notification|get_active",
      "notification|get_pending", "notification|is_permission_granted", "notification|list_channels",
      "notification|notify", "notification|permission_state", "notification|register_action_types",
      "notification|register_listener", "notification|remove_active", "notification|request_permission",
      "notification|show",
  };
  for (const char* c : commands) {
    const std::string name = std::string("plugin:") + c;
    auto answer = command(name);
    ASSERT_TRUE(answer.contains("ok")) << name << " " << answer.dump();
    EXPECT_NE(answer.value("error", ""), "no answer") << name;
    EXPECT_EQ(answer.value("error", "").find("not found"), std::string::npos) << name << " " << answer.dump();
  }
  // A command that no grant allows is still refused at the grant check.
  auto message = command("plugin:dialog|message", {{"message", "hi"}});
  EXPECT_EQ(message["error"], "Command plugin:dialog|message not allowed by ACL");
  auto all = command("plugin:global-shortcut|unregister_all");
  EXPECT_EQ(all["error"], "Command plugin:global-shortcut|unregister_all not allowed by ACL");
}

// No grant carries a scope: the opener refuses a URL and a path and starts
// nothing, while the same stand-in opener does run for the shell's own use.
TEST_F(ServicesProgram, OpenerRefusesAUrlAndAPathForLackOfScope) {
  start();
  auto url = command("plugin:opener|open_url", {{"url", "https://example.com/"}});
  EXPECT_EQ(url["ok"], false);
  EXPECT_EQ(url["error"], "Not allowed to open url https://example.com/");
  auto path = command("plugin:opener|open_path", {{"path", dir_.path().string()}});
  EXPECT_EQ(path["error"], "Not allowed to open path " + dir_.path().string());
  auto reveal = command("plugin:opener|reveal_item_in_dir", {{"path", (dir_ / "home").string()}});
  EXPECT_EQ(reveal["error"], "Not allowed to reveal path " + (dir_ / "home").string());

  // The control: a release page goes through the same opener.
  auto page = command("open_update_url", {{"url", "https://example.com/releases/tag/v1"}});
  ASSERT_EQ(page["ok"], true) << page.dump() << log();
  ASSERT_TRUE(eventually([&] { return fs::exists(opened_); })) << "the stand-in opener never ran";
  EXPECT_EQ(read_file(opened_), "https://example.com/releases/tag/v1\n") << "only the release page was opened";
}

// The updater module checks a local release server and names what it found.
TEST_F(ServicesProgram, UpdaterCheckFindsTheStubRelease) {
  using namespace update_fixtures;
  const auto ca = make_test_ca(dir_ / "ca");
  const auto key = make_key_pair(dir_ / "keys");
  ReleaseServer server(ca);
  const std::string archive = tar_gz(bundle_entries("999.0.0"));
  server.publish("999.0.0", archive, sign(key, dir_.path(), archive), wendle::updater::UpdaterOptions::default_target());
  env_.set("WENDLE_UPDATER_TEST_ENDPOINT", server.endpoint());
  env_.set("WENDLE_UPDATER_TEST_PUBKEY", key.setting());
  env_.set("WENDLE_UPDATER_TEST_CA_FILE", ca.ca_pem.string());
  exe_ = kTestExe;
  start();

  auto found = command("plugin:updater|check");
  ASSERT_EQ(found["ok"], true) << found.dump() << log();
  EXPECT_EQ(found["value"]["version"], "999.0.0");
  EXPECT_EQ(found["value"]["body"], "New things");
  EXPECT_TRUE(found["value"]["rid"].is_number_unsigned());
  auto version = command("get_app_version");
  EXPECT_EQ(found["value"]["currentVersion"], version["value"]);
  // A release that was never found cannot be installed.
  auto install = command("plugin:updater|install", {{"rid", 12345}});
  EXPECT_EQ(install["error"], "no update with rid 12345: check for it first");
  EXPECT_EQ(server.downloads.load(), 0) << "nothing was downloaded";
}

// The staged program, the one users run, ignores the updater's test-only
// settings: a release server, key and CA named in the environment are never
// asked, by the page's check, the update command or an install at start.
TEST_F(ServicesProgram, StagedProgramIgnoresTheUpdaterTestSettings) {
  using namespace update_fixtures;
  const auto ca = make_test_ca(dir_ / "ca");
  const auto key = make_key_pair(dir_ / "keys");
  ReleaseServer server(ca);
  const std::string archive = tar_gz(bundle_entries("999.0.0"));
  server.publish("999.0.0", archive, sign(key, dir_.path(), archive), wendle::updater::UpdaterOptions::default_target());
  env_.set("WENDLE_UPDATER_TEST_ENDPOINT", server.endpoint());
  env_.set("WENDLE_UPDATER_TEST_PUBKEY", key.setting());
  env_.set("WENDLE_UPDATER_TEST_CA_FILE", ca.ca_pem.string());
  env_.set("WENDLE_UPDATER_TEST_INSTALL_ON_START", "1");
  env_.set("CLOUD_API_URL", "http://127.0.0.1:1");
  ASSERT_EQ(exe_, kExe);
  start();

  auto plugin = command("plugin:updater|check");
  ASSERT_TRUE(plugin.contains("ok")) << plugin.dump();
  EXPECT_EQ(plugin.dump().find("999.0.0"), std::string::npos) << plugin.dump();
  auto check = command("check_for_update");
  ASSERT_EQ(check["ok"], true) << check.dump() << log();
  EXPECT_EQ(check["value"]["has_update"], false) << check.dump();
  EXPECT_EQ(check["value"]["latest_version"], nullptr) << check.dump();
  EXPECT_EQ(server.manifest_requests.load(), 0) << log();
  EXPECT_EQ(server.downloads.load(), 0) << log();
  EXPECT_EQ(log().find("test install"), std::string::npos) << log();
}

// Nor does it take the programs it runs from a folder the environment names
// (WENDLE_PROGRAM_DIR, the tests' stand-in programs): the release page opens
// with the desktop opener found on PATH, never with the one in that folder.
TEST_F(ServicesProgram, StagedProgramTakesNoProgramFromTheEnvironment) {
  const fs::path programs = dir_ / "programs";
  const fs::path taken = dir_ / "taken.txt";
  fs::create_directories(programs);
  for (const char* name : {"xdg-open", "open"}) {
    std::ofstream(programs / name) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << taken.string() << "'\n";
    fs::permissions(programs / name, fs::perms::owner_all);
  }
  env_.set("WENDLE_PROGRAM_DIR", programs.string());
  ASSERT_EQ(exe_, kExe);
  start();

  auto page = command("open_update_url", {{"url", "https://example.com/releases/tag/v1"}});
  ASSERT_EQ(page["ok"], true) << page.dump() << log();
  ASSERT_TRUE(eventually([&] { return fs::exists(opened_); })) << "the opener on PATH never ran\n" << log();
  EXPECT_EQ(read_file(opened_), "https://example.com/releases/tag/v1\n");
  EXPECT_FALSE(fs::exists(taken)) << read_file(taken);
}

// A notification reaches the desktop's notification service and is listed.
TEST_F(ServicesProgram, NotificationIsPostedToTheDesktop) {
  ASSERT_TRUE(core::env_get_nonempty("DBUS_SESSION_BUS_ADDRESS")) << "needs a session bus";
  auto dunst = testing_support::spawn_lasting_dunst(dir_.path());
  ASSERT_TRUE(dunst) << dunst.error();
  dunst_.emplace(std::move(*dunst));
  ASSERT_TRUE(eventually([] {
    return run_text("dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null")
               .find("boolean true") != std::string::npos;
  })) << "dunst did not take the notification service";
  start();

  auto granted = command("plugin:notification|is_permission_granted");
  EXPECT_EQ(granted["value"], true) << granted.dump();
  auto posted = command("plugin:notification|notify", {{"title", "Run finished"}, {"body", "All done"}, {"id", 7}});
  ASSERT_EQ(posted["ok"], true) << posted.dump() << log();
  ASSERT_TRUE(eventually([] { return std::atoi(run_text("dunstctl count displayed").c_str()) == 1; }))
      << "nothing on screen";
  auto active = command("plugin:notification|get_active");
  ASSERT_EQ(active["ok"], true) << active.dump();
  ASSERT_EQ(active["value"].size(), 1u) << active.dump();
  EXPECT_EQ(active["value"][0]["id"], "7");
  auto removed = command("plugin:notification|remove_active", {{"notifications", {7}}});
  ASSERT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_TRUE(eventually([] { return std::atoi(run_text("dunstctl count displayed").c_str()) == 0; }));
}

// A page's shortcut is grabbed on the display; a key press reaches the page.
TEST_F(ServicesProgram, ShortcutRegisteredByThePageReachesIt) {
  start();
  auto registered = command("plugin:global-shortcut|register", {{"shortcut", "Ctrl+Alt+K"}});
  ASSERT_EQ(registered["ok"], true) << registered.dump() << log();
  // The grab may become active between one stroke's press and its release,
  // so the first event seen can be a release: wait for a press.
  auto first_press = [&]() -> std::optional<nlohmann::json> {
    for (const auto& e : events("global-shortcut"))
      if (e["payload"]["state"] == "Pressed") return e;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] {
    (void)std::system("xdotool key ctrl+alt+k >/dev/null 2>&1");
    return first_press().has_value();
  })) << log();
  const auto first = *first_press();
  EXPECT_EQ(first["payload"]["shortcut"], "Ctrl+Alt+K");
  EXPECT_EQ(first["payload"]["state"], "Pressed");

  auto gone = command("plugin:global-shortcut|unregister", {{"shortcut", "Ctrl+Alt+K"}});
  ASSERT_EQ(gone["ok"], true) << gone.dump();
  auto again = command("plugin:global-shortcut|unregister", {{"shortcut", "Ctrl+Alt+K"}});
  EXPECT_EQ(again["error"], "Ctrl+Alt+K is not registered");
}

}  // namespace
