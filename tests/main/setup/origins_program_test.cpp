// The real program on a virtual display with a private session bus: window
// "main" keeps to the proven server's origin. A page there that sends the
// window to another origin stays where it is, and every event of the shell
// (a hotkey, a notification click, an appshot) still reaches the granted page
// alone; the page's downloads ask where to save, and other origins' are
// refused; a link the user clicks opens in the desktop's browser.
#include "tests/native_notification/dunst_support.h"
#include "tests/main/setup/driver_program.h"

namespace {

using namespace driver_program;
using testing_support::read_file;

constexpr const char* kForeignPage = "http://127.0.0.1:8181/__standin/foreign";

class OriginsProgram : public DriverProgram {
 protected:
  void SetUp() override {
    DriverProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    use_recording_opener();
    // The desktop's download folder.
    fs::create_directories(downloads_);
    const auto config = fs::path(env_.get("XDG_CONFIG_HOME").value_or((dir_ / "home" / ".config").string()));
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads_.string() << "\"\n";
  }

  void start() {
    start_program();
    auto version = command("get_app_version");
    ASSERT_EQ(version["ok"], true) << version.dump() << "\n" << log();
    // The page is ready: notification clicks are no longer held back.
    ASSERT_EQ(command("plugin:event|emit", {{"event", "renderer-ready"}})["ok"], true);
  }

  // What a page of another origin noted about the shell.
  std::vector<nlohmann::json> foreign_notes() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(driver_ / "notes.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == "foreign") out.push_back(j);
    }
    return out;
  }

  bool press_until(const char* keys, const std::string& event, std::size_t count) {
    return eventually([&] {
      (void)std::system(fmt::format("xdotool key {} >/dev/null 2>&1", keys).c_str());
      return events(event).size() >= count;
    });
  }

  fs::path downloads_ = dir_ / "home" / "Fetched";
};

TEST_F(OriginsProgram, AnotherOriginGetsNeitherThePageApiNorAnyEvent) {
  ASSERT_TRUE(core::env_get_nonempty("DBUS_SESSION_BUS_ADDRESS")) << "needs a session bus";
  auto dunst = testing_support::spawn_lasting_dunst(dir_.path());
  ASSERT_TRUE(dunst) << dunst.error();
  dunst_.emplace(std::move(*dunst));
  start();

  // The granted page hears the shell's events and sets up a hotkey.
  for (const char* name : {"keybindings:global_hotkey", "notification-clicked", "appshots:capture_starting"}) {
    ASSERT_EQ(run({{"listen", name}})["ok"], true) << name;
  }
  auto hotkeys = command("keybindings_set_global_hotkeys",
                         {{"bindings", {{{"actionId", "app.toggle"}, {"accelerator", "Ctrl+Alt+J"}}}}});
  ASSERT_EQ(hotkeys["ok"], true) << hotkeys.dump();
  ASSERT_EQ(hotkeys["value"][0]["registered"], true) << hotkeys.dump();
  ASSERT_TRUE(press_until("ctrl+alt+j", "keybindings:global_hotkey", 1)) << log();

  // The page sends window "main" to another origin: refused.
  ASSERT_EQ(run({{"navigate", kForeignPage}})["ok"], true);
  ASSERT_TRUE(eventually([&] {
    return log().find(std::string("[navigation] window main: refused ") + kForeignPage) != std::string::npos;
  })) << log();

  // Every event still reaches the granted page, which still answers.
  ASSERT_EQ(command("get_app_version")["ok"], true) << "the granted page is gone\n" << log();
  ASSERT_TRUE(press_until("ctrl+alt+j", "keybindings:global_hotkey", 2)) << log();
  auto posted = command("post_system_notification", {{"title", "Run finished"}, {"body", "Done"}, {"id", "chat-42"}});
  ASSERT_EQ(posted["ok"], true) << posted.dump();
  ASSERT_TRUE(eventually([] { return std::atoi(run_text("dunstctl count displayed").c_str()) == 1; }))
      << "nothing on screen";
  (void)std::system("dunstctl action 0 >/dev/null 2>&1");
  ASSERT_TRUE(eventually([&] { return !events("notification-clicked").empty(); })) << log();
  EXPECT_EQ(events("notification-clicked")[0]["payload"], (nlohmann::json{{"id", "chat-42"}}));
  ASSERT_EQ(command("appshots_trigger")["ok"], true);
  ASSERT_TRUE(eventually([&] { return !events("appshots:capture_starting").empty(); })) << log();

  // Nothing of it reached a page of the other origin: none was ever shown.
  EXPECT_TRUE(foreign_notes().empty()) << foreign_notes().front().dump();
  EXPECT_FALSE(fs::exists(opened_)) << "a page's own navigation is no link for the browser";
}

TEST_F(OriginsProgram, DownloadsAskWhereToSaveAndOtherOriginsAreRefused) {
  start();
  // Saved where the dialog, opened in the download folder, proposes.
  const int saved = send_record({{"download", "/__standin/file.txt"}});
  ASSERT_EQ(result(saved)["ok"], true);
  std::string chooser = run_text("xdotool search --sync --onlyvisible --name 'Save Download' 2>/dev/null | head -n1");
  ASSERT_FALSE(chooser.empty()) << "no save dialog\n" << log();
  ASSERT_TRUE(eventually([&] {
    (void)std::system(("xdotool windowfocus --sync " + chooser.substr(0, chooser.find('\n')) +
                       " key --clearmodifiers Return >/dev/null 2>&1").c_str());
    return fs::exists(downloads_ / "file.txt") && read_file(downloads_ / "file.txt") == "stand-in download\n";
  })) << log();

  // Cancelled: nothing is written.
  fs::remove(downloads_ / "file.txt");
  ASSERT_EQ(run({{"download", "/__standin/file.txt"}, {"name", "second.txt"}})["ok"], true);
  chooser = run_text("xdotool search --sync --onlyvisible --name 'Save Download' 2>/dev/null | head -n1");
  ASSERT_FALSE(chooser.empty()) << "no save dialog\n" << log();
  ASSERT_TRUE(eventually([&] {
    (void)std::system(("xdotool windowfocus --sync " + chooser.substr(0, chooser.find('\n')) +
                       " key --clearmodifiers Escape >/dev/null 2>&1").c_str());
    return run_text("xdotool search --onlyvisible --name 'Save Download' 2>/dev/null").empty();
  })) << log();

  // Another origin's file: refused without a question, once for the one
  // click, and the granted page stays and answers. (The link is a navigation
  // that stops the page's loads as it starts, its answer's too.)
  const std::string foreign = "http://127.0.0.1:8181/__standin/file.txt";
  ASSERT_EQ(run({{"download", foreign}})["ok"], true);
  const std::string refused = "[download] window main: refused " + foreign;
  ASSERT_TRUE(eventually([&] { return log().find(refused) != std::string::npos; })) << log();
  ASSERT_EQ(command("get_app_version")["ok"], true) << "the granted page is gone\n" << log();
  EXPECT_TRUE(run_text("xdotool search --onlyvisible --name 'Save Download' 2>/dev/null").empty());
  const std::string text = log();
  std::size_t times = 0;
  for (auto at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << text;
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(downloads_)) written.push_back(entry.path().filename().string());
  EXPECT_TRUE(written.empty()) << written.front();
}

TEST_F(OriginsProgram, AUsersClickOnAWebLinkOpensInTheDesktopsBrowser) {
  start();
  ASSERT_EQ(command("plugin:event|emit", {{"event", "renderer-ready"}})["ok"], true);
  ASSERT_EQ(run({{"link", "https://example.com/answer"}})["ok"], true);
  const std::string found = run_text("xdotool search --sync --onlyvisible --name '^Tolvane$' 2>/dev/null | head -n1");
  ASSERT_FALSE(found.empty()) << "window main is not on screen\n" << log();
  const std::string win = found.substr(0, found.find('\n'));
  ASSERT_TRUE(eventually([&] {
    (void)std::system(("xdotool mousemove --window " + win + " 200 200 click 1 >/dev/null 2>&1").c_str());
    return fs::exists(opened_);
  })) << log();
  EXPECT_EQ(read_file(opened_).substr(0, read_file(opened_).find('\n')), "https://example.com/answer");
  // Window "main" still shows the granted page.
  ASSERT_EQ(command("get_app_version")["ok"], true) << log();
}

}  // namespace
