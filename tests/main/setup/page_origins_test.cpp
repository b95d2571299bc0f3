// The shell's page policy on the simulated platform: only the shell's own
// pages until the server is proven, then that server's origin; links the user
// clicks go to the desktop opener; a page's listeners and shortcuts end with
// its document; downloads ask where to save, starting in the download folder.
#include <fstream>

#include "main/shell_entry.h"
#include "main/shell_entry_pages.h"
#include "platform/sim/sim_application.h"
#include "tests/support/built_shell_fixture.h"

namespace wendle::testing {
namespace {

using namespace std::chrono_literals;
using platform::NavigationVerdict;
using platform::sim::SimPageCall;

constexpr const char* kServerPage = "http://localhost:8181/?boot=1700000000000";

class PageOriginsTest : public BuiltShellFixture {
 protected:
  void show_server_page() {
    admit_server_origin(*app_, kServerPage);
    ASSERT_TRUE(app_->window("main")->navigate(kServerPage));
  }

  platform::IpcAnswer call(std::string window, std::string command, core::JsonValue args) {
    return app_->play_call(page_call(std::move(window), std::nullopt, std::move(command), std::move(args)))->wait();
  }

  std::vector<std::string> received(const std::string& label) {
    std::vector<std::string> names;
    const auto state = app_->window_state(label);
    for (const auto& e : state->emitted) names.push_back(e.name);
    return names;
  }
};

TEST_F(PageOriginsTest, OnlyTheShellsPagesUntilTheServerIsProvenThenItsOrigin) {
  EXPECT_EQ(app_->page_origins(), (std::vector<std::string>{"wendle://localhost"}));
  EXPECT_EQ(app_->play_navigation("main", {"http://localhost:8181/"}), NavigationVerdict::refuse);
  show_server_page();
  EXPECT_EQ(app_->page_origins(), (std::vector<std::string>{"wendle://localhost", "http://localhost:8181"}));
  EXPECT_EQ(app_->play_navigation("main", {"http://localhost:8181/chat/1"}), NavigationVerdict::allow);
  EXPECT_EQ(app_->play_navigation("main", {"http://127.0.0.1:8183/?x"}), NavigationVerdict::refuse);
  EXPECT_EQ(app_->window_state("main")->url, "http://localhost:8181/chat/1");
  EXPECT_TRUE(sim_.opener->opened().empty());

  // A link in the agent's answer still works: the desktop's browser opens it.
  EXPECT_EQ(app_->play_navigation("main", {"https://example.com/answer", true}), NavigationVerdict::open_externally);
  EXPECT_EQ(app_->play_navigation("main", {"https://example.com/tab", true, true}),
            NavigationVerdict::open_externally);
  EXPECT_EQ(sim_.opener->opened(), (std::vector<std::string>{"https://example.com/answer", "https://example.com/tab"}));
}

// What the page in "main" set up for itself (a listener, a shortcut) ends
// when another document commits there, and the shortcut's key is released;
// a refused navigation keeps the page and what it set up.
TEST_F(PageOriginsTest, ListenersAndShortcutsEndWithTheirDocument) {
  show_server_page();
  const platform::Accelerator key = *platform::parse_accelerator("Ctrl+Alt+K");
  auto set_up = [&] {
    ASSERT_TRUE(call("main", "plugin:event|listen", {{"event", "chat/changed"}}));
    auto registered = call("main", "plugin:global-shortcut|register", {{"shortcut", "Ctrl+Alt+K"}});
    ASSERT_TRUE(registered) << registered.error();
  };
  auto page_emit = [&] {
    ASSERT_TRUE(call("main", "plugin:event|emit", {{"event", "chat/changed"}, {"payload", 1}}));
  };
  set_up();
  EXPECT_EQ(app_->play_navigation("main", {"https://evil.test/"}), NavigationVerdict::refuse);
  page_emit();
  ASSERT_TRUE(sim_.global_shortcuts->press(key));
  EXPECT_EQ(received("main"), (std::vector<std::string>{"chat/changed", "global-shortcut"}));
  EXPECT_EQ(sim_.global_shortcuts->registered(), (std::set<std::string>{"Control+Alt+K"}));

  for (const char* next : {"http://localhost:8181/chat/2", "http://localhost:8181/chat/2"}) {
    SCOPED_TRACE(next);  // a new page, then the same address loaded again
    app_->clear_calls();
    ASSERT_EQ(app_->play_navigation("main", {next}), NavigationVerdict::allow);
    EXPECT_TRUE(sim_.global_shortcuts->registered().empty()) << "the key stays grabbed";
    EXPECT_FALSE(sim_.global_shortcuts->press(key));
    page_emit();
    EXPECT_TRUE(app_->calls("emit").empty()) << "an event reached the new document";
    set_up();
  }
}

TEST_F(PageOriginsTest, DownloadsAskWhereToSaveStartingInTheDownloadFolder) {
  show_server_page();
  const fs::path downloads = root_ / "XDG_CONFIG_HOME";
  std::ofstream(downloads / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(default_download_folder(), home_ / "Fetched");

  app_->play_download({"main", "http://localhost:8181/files/report.pdf", "report.pdf"});
  auto dialog = sim_.dialogs->wait_for_file_dialog(5s);
  ASSERT_TRUE(dialog) << "no save dialog";
  EXPECT_EQ(dialog->mode, platform::FileDialogMode::Save);
  EXPECT_EQ(dialog->default_path, (home_ / "Fetched" / "report.pdf").string());
  EXPECT_EQ(dialog->parent_window, "main");
  ASSERT_TRUE(sim_.dialogs->choose({(root_ / "kept.pdf").string()}));
  ASSERT_TRUE(app_->run_until([&] { return !app_->calls("download_saved").empty(); }, 5s));
  EXPECT_EQ(app_->calls("download_saved")[0].args["path"], (root_ / "kept.pdf").string());

  // A name with folders in it proposes its last part only; cancel keeps nothing.
  app_->play_download({"main", "http://localhost:8181/files/x", "../../.bashrc"});
  dialog = sim_.dialogs->wait_for_file_dialog(5s);
  ASSERT_TRUE(dialog) << "no save dialog";
  EXPECT_EQ(dialog->default_path, (home_ / "Fetched" / ".bashrc").string());
  ASSERT_TRUE(sim_.dialogs->cancel_file());
  ASSERT_TRUE(app_->run_until([&] { return !app_->calls("download_cancelled").empty(); }, 5s));
  EXPECT_EQ(app_->calls("download_saved").size(), 1u);

  // Another origin's download is refused without a question.
  app_->clear_calls();
  app_->play_download({"main", "http://127.0.0.1:8183/files/x.sh", "x.sh"});
  EXPECT_EQ(app_->calls("download_cancelled").size(), 1u);
  EXPECT_FALSE(sim_.dialogs->wait_for_file_dialog(0ms));
  EXPECT_TRUE(sim_.dialogs->wait_until_answered(5s));
}

}  // namespace
}  // namespace wendle::testing
