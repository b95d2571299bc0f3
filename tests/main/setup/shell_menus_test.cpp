/*
 * Checks how the stored language decides the texts of the application menu and the tray, and how a
 * switch relabels them and rewrites the file. setup_app_menu and setup_tray build the menus, which
 * the tests read back from the simulated menu service by item id, since ids stay fixed while
 * labels change. The last test follows a tray click through to the window operations and the event
 * sent to the page.
 */
#include <sys/stat.h>

#include <chrono>

#include "main/shell_language.h"
#include "main/shell_menus.h"
#include "shell_fixture.h"

namespace wendle::testing {
namespace {

using namespace std::chrono_literals;

class ShellMenusTest : public ShellFixture {
 protected:
  // The base fixture only names data_, so the folder is made here. The bytes go out unchanged,
  // with no newline added, because the reader compares the exact content.
  void write_language(std::string_view bytes) {
    fs::create_directories(data_);
    std::ofstream(data_ / "shell-language", std::ios::binary) << bytes;
  }
  // quit_app exists in both the application menu and the tray, so each has its own lookup.
  std::optional<std::string> app_label(std::string_view id) { return sim_.menus->item_label(id); }
  std::optional<std::string> tray_label(std::string_view id) { return sim_.menus->tray_item_label("main-tray", id); }
};

TEST_F(ShellMenusTest, OnlyExactlyEnReadsAsEnglish) {
  struct Case {
    std::optional<std::string> content;
    bool english;
  };
  // The whole content has to be the two bytes "en". "en\n" is three bytes and reads as Chinese,
  // just like an empty file or a missing one.
  for (const Case& c : {Case{"en", true}, Case{"en\n", false}, Case{"EN", false}, Case{"zh", false},
                        Case{"", false}, Case{"enx", false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.content.value_or("<missing>"));
    fs::remove(data_ / "shell-language");
    if (c.content) write_language(*c.content);
    EXPECT_EQ(read_shell_language_is_english(data_), c.english);
  }
  EXPECT_FALSE(read_shell_language_is_english(std::nullopt));
  // Read on the main thread: a named pipe there reads as Chinese at once.
  fs::remove(data_ / "shell-language");
  // mkfifo fails when the name is already taken, hence the remove before it. An ordinary blocking
  // open of a pipe without a writer would hang the test here.
  ASSERT_EQ(::mkfifo((data_ / "shell-language").c_str(), 0600), 0);
  EXPECT_FALSE(read_shell_language_is_english(data_));
}

TEST_F(ShellMenusTest, MenusAreBuiltInTheStoredLanguageWithTheirIdsInOrder) {
  write_language("en");
  setup_app_menu(rt_);
  setup_tray(rt_);
  auto menu = sim_.menus->application_menu();
  ASSERT_EQ(menu.size(), 5u);
  EXPECT_EQ(menu[0].label, "Tolvane");
  EXPECT_EQ(menu[1].label, "Edit");
  EXPECT_EQ(menu[1].role, platform::SubmenuRole::Edit);
  EXPECT_EQ(menu[2].label, "View");
  EXPECT_EQ(menu[2].role, platform::SubmenuRole::View);
  EXPECT_EQ(menu[3].label, "Window");
  EXPECT_EQ(menu[3].role, platform::SubmenuRole::Window);
  EXPECT_EQ(sim_.menus->standard_language(), platform::MenuLanguage::English)
      << "the platform's own texts are asked for in the stored language";
  EXPECT_EQ(menu[4].role, platform::SubmenuRole::Help);
  // The three escaped bytes are the UTF-8 form of a single ellipsis character, not three dots.
  EXPECT_EQ(app_label("open_settings"), "Settings\xE2\x80\xA6");
  EXPECT_EQ(app_label("quit_app"), "Quit Tolvane");
  EXPECT_EQ(app_label("about"), "About Tolvane");
  EXPECT_EQ(platform::find_menu_entry(menu, "quit_app")->accelerator, "Cmd+Q");
  EXPECT_EQ(platform::find_menu_entry(menu, "open_settings")->accelerator, "Cmd+,");
  EXPECT_EQ(platform::find_menu_entry(menu, "reload_window")->accelerator, "Cmd+R");

  auto tray = sim_.menus->tray("main-tray");
  ASSERT_TRUE(tray);
  std::vector<std::string> ids;
  // Separators become "-" so that their position is checked along with the order of the ids.
  for (const auto& e : tray->menu) ids.push_back(e.kind == platform::MenuEntry::Kind::Separator ? "-" : e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"quick_ask", "new_chat", "paste_context", "-", "quit_app", "full_quit"}));
  ASSERT_TRUE(tray->icon);
  // At four bytes a pixel, 4096 bytes make 1024 pixels, as many as a 32 by 32 icon has.
  EXPECT_EQ(tray->icon->rgba.size(), 4096u);
}

TEST_F(ShellMenusTest, SetShellLanguageRelabelsAndStoresExactlyEnOrZh) {
  setup_app_menu(rt_);
  setup_tray(rt_);
  EXPECT_EQ(app_label("quit_app"), "退出 Tolvane") << "no language file: Chinese";
  EXPECT_EQ(sim_.menus->standard_language(), platform::MenuLanguage::Chinese);

  // lang is the argument passed in and stored is what the file must hold afterwards; the other
  // fields are the labels expected after the switch.
  struct Case {
    std::string lang;
    std::string stored;
    std::string about, services, hide, hide_others, settings, quit, full_quit, quick_ask;
  };
  const Case english{"en", "en", "About Tolvane", "Services", "Hide Tolvane", "Hide Others",
                     "Settings\xE2\x80\xA6", "Quit Tolvane", "Quit Completely", "Quick Ask"};
  const Case chinese{"", "zh", "关于 Tolvane", "服务", "隐藏 Tolvane", "隐藏其他",
                     "设置\xE2\x80\xA6", "退出 Tolvane", "完全退出", "快速提问"};
  // Reuses the Chinese expectations for another argument: as(chinese, "EN") passes "EN" and still
  // expects "zh" in the file.
  auto as = [](Case c, std::string lang) {
    c.lang = std::move(lang);
    return c;
  };
  // English comes before each Chinese row, so the Chinese labels have to be set anew and cannot be
  // left over from the row before.
  for (const Case& c : {english, as(chinese, "EN"), english, as(chinese, "en-US"), english, as(chinese, ""),
                        english, as(chinese, "zh")}) {
    SCOPED_TRACE(c.lang);
    ASSERT_EQ(set_shell_language(rt_, c.lang).value(), core::JsonValue(nullptr));
    EXPECT_EQ(read_file(data_ / "shell-language"), c.stored);
    // The temporary name beside the stored file must be gone after each switch.
    EXPECT_FALSE(fs::exists(data_ / "shell-language.tmp"));
    EXPECT_EQ(app_label("about"), c.about);
    EXPECT_EQ(app_label("services"), c.services);
    EXPECT_EQ(app_label("hide"), c.hide);
    EXPECT_EQ(app_label("hide_others"), c.hide_others);
    EXPECT_EQ(app_label("open_settings"), c.settings);
    EXPECT_EQ(app_label("quit_app"), c.quit);
    EXPECT_EQ(app_label("full_quit"), c.full_quit);
    EXPECT_EQ(tray_label("quick_ask"), c.quick_ask);
    EXPECT_EQ(tray_label("quit_app"), c.quit);
    auto menu = sim_.menus->application_menu();
    EXPECT_EQ(menu[1].label, "Edit") << "platform titles stay";
    EXPECT_EQ(sim_.menus->standard_language(),
              c.stored == "en" ? platform::MenuLanguage::English : platform::MenuLanguage::Chinese)
        << "the platform's own texts follow the switch";
  }
}

TEST_F(ShellMenusTest, SetShellLanguageWithoutADataFolderRejectsAfterRelabelling) {
  // Built while no language file exists, so the tray starts in Chinese and the English label
  // checked at the end can only come from the call that was refused.
  setup_tray(rt_);
  // With these three unset no data folder is found. The next SetUp sets the first two again.
  core::env_unset("KEELWORK_DATA_DIR");
  core::env_unset("HOME");
  core::env_unset("USERPROFILE");
  auto answer = set_shell_language(rt_, "en");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "shell language data directory unavailable");
  EXPECT_EQ(tray_label("new_chat"), "New Chat");
}

TEST_F(ShellMenusTest, FailedMenusArePrintedAndTheShellGoesOn) {
  sim_.menus->fail_next_tray("no status area");
  ::testing::internal::CaptureStderr();
  setup_tray(rt_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to setup tray: no status area"), std::string::npos);
  // Neither menu exists at this point, yet the switch still succeeds and answers null.
  EXPECT_EQ(set_shell_language(rt_, "en").value(), core::JsonValue(nullptr));
}

// A status-bar click shows and focuses a hidden main window before the page
// hears of it.
TEST_F(ShellMenusTest, TrayItemsShowTheWindowBeforeTheirEvent) {
  create_main_window(false);
  setup_tray(rt_);
  app_->start([](platform::RunEvent&) {});
  struct Case {
    std::string id;
    std::string event;
  };
  for (const Case& c : {Case{"quick_ask", "memo:activate"}, Case{"new_chat", "memo:new_chat"},
                        Case{"paste_context", "memo:paste_context"}}) {
    SCOPED_TRACE(c.id);
    // The previous round left the window shown, so it is hidden again; the calls are cleared
    // afterwards so that only the click's own remain.
    ASSERT_TRUE(app_->window("main")->hide());
    app_->clear_calls();
    ASSERT_TRUE(sim_.menus->click_tray_item("main-tray", c.id));
    // Runs what the click queued for the main loop before the calls are read.
    app_->drain();
    auto calls = app_->calls();
    std::vector<std::string> ops;
    for (const auto& call : calls) {
      // Only these three operations are compared, so other recorded calls do not disturb the order
      // check.
      if (call.op == "show" || call.op == "focus" || call.op == "emit") ops.push_back(call.op);
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"show", "focus", "emit"}));
    EXPECT_EQ(emitted(), std::vector<std::string>{c.event});
    EXPECT_TRUE(app_->calls("emit")[0].args["payload"].is_null());
  }
  app_->clear_calls();
  // Given quit_app directly, this handler must leave the application alone: no show, no focus and
  // no event.
  handle_tray_menu_event(rt_, "quit_app");
  EXPECT_TRUE(app_->calls().empty());
}

}  // namespace
}  // namespace wendle::testing
