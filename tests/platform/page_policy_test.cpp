// What a window may show and what reaches its page, on the simulated
// backend: top navigations, new windows, events and downloads by origin.
#include <gtest/gtest.h>

#include "platform/sim/sim_application.h"

using namespace platform;
using platform::sim::SimApplication;

namespace {

// The address each navigation case starts from, and the one the window must still show after a
// refusal.
constexpr const char* kServerPage = "http://localhost:8181/?boot=1";

class PagePolicy : public ::testing::Test {
 protected:
  // The origins are set before the first load, and the load's own entry is cleared last, so each
  // test starts with "main" on the server page and an empty record.
  void SetUp() override {
    app_->set_page_origins({"wendle://localhost", "http://localhost:8181"});
    // Records the address instead of opening a browser, so a test can tell a link handed to the
    // desktop from one that was merely refused.
    app_->set_external_link_handler([this](const std::string& url) { opened_.push_back(url); });
    app_->add_document_observer(
        [this](const std::string& label, const std::string& url) { documents_.push_back(label + " " + url); });
    WindowDescription d;
    d.label = "main";
    ASSERT_TRUE(app_->create_window(d));
    ASSERT_TRUE(app_->window("main")->navigate(kServerPage));
    documents_.clear();
  }

  // The window must exist, as its state is dereferenced unchecked.
  std::string url_of(const std::string& label) { return app_->window_state(label)->url; }

  std::shared_ptr<SimApplication> app_ = SimApplication::create();
  std::vector<std::string> opened_;
  std::vector<std::string> documents_;
};

// Every case checks four things together: the verdict, the address the window ends on, the
// documents observed and the links handed out. A verdict alone would not show that a refused page
// stayed unloaded. The last row is the subtle one: a user's click that asks for a new window opens
// externally even for a page origin, where the same click without a new window is allowed in
// place.
TEST_F(PagePolicy, TopNavigationsGoOnlyToPageOriginsAndUserLinksOpenElsewhere) {
  struct Case {
    const char* url;
    bool user_click;
    bool new_window;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"http://localhost:8181/settings#a", false, false, NavigationVerdict::allow},
      {"HTTP://LOCALHOST:8181/", false, false, NavigationVerdict::allow},
      {"wendle://localhost/pip.html", false, false, NavigationVerdict::allow},
      {"about:blank", false, false, NavigationVerdict::allow},
      // Another host, port or scheme is another origin.
      {"http://127.0.0.1:8181/?x", false, false, NavigationVerdict::refuse},
      {"http://localhost:8183/?x", false, false, NavigationVerdict::refuse},
      {"https://localhost:8181/", false, false, NavigationVerdict::refuse},
      {"http://localhost:8181.evil.test/", false, false, NavigationVerdict::refuse},
      {"data:text/html,<p>hi</p>", false, false, NavigationVerdict::refuse},
      {"about:srcdoc", false, false, NavigationVerdict::refuse},
      // The user's click on a web link opens it in the desktop's browser.
      {"https://example.com/answer", true, false, NavigationVerdict::open_externally},
      {"http://127.0.0.1:8181/?x", true, false, NavigationVerdict::open_externally},
      {"file:///etc/passwd", true, false, NavigationVerdict::refuse},
      {"http://localhost:8181/same", true, false, NavigationVerdict::allow},
      // No page ever gets a window of its own.
      {"http://localhost:8181/other", false, true, NavigationVerdict::refuse},
      {"https://example.com/tab", false, true, NavigationVerdict::refuse},
      {"https://example.com/tab", true, true, NavigationVerdict::open_externally},
      {"http://localhost:8181/docs", true, true, NavigationVerdict::open_externally},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    opened_.clear();
    // An allowed case leaves the window on its own address, so the window goes back first. The
    // record is cleared after that, or this load could be counted as the case's.
    ASSERT_TRUE(app_->window("main")->navigate(kServerPage));
    documents_.clear();
    const auto verdict = app_->play_navigation("main", NavigationRequest{c.url, c.user_click, c.new_window});
    EXPECT_EQ(verdict, c.verdict);
    const bool shown = c.verdict == NavigationVerdict::allow;
    EXPECT_EQ(url_of("main"), shown ? c.url : kServerPage);
    EXPECT_EQ(documents_, shown ? std::vector<std::string>{std::string("main ") + c.url} : std::vector<std::string>{});
    EXPECT_EQ(opened_, c.verdict == NavigationVerdict::open_externally ? std::vector<std::string>{c.url}
                                                                       : std::vector<std::string>{});
  }
}

// The shell's own loads (an overlay's data: page) show whatever they are;
// a page may go back to them, never elsewhere. Without page origins nothing
// is refused.
TEST_F(PagePolicy, ShellLoadsAreShownAndNoOriginsMeansNoPolicy) {
  const std::string halo = "data:text/html;base64,PGh0bWw+";
  WindowDescription d;
  d.label = "agent-halo";
  d.url = halo;
  ASSERT_TRUE(app_->create_window(d));
  // Moves the window off its first address, so that the next line is a true return to it.
  ASSERT_TRUE(app_->window("agent-halo")->navigate("about:blank"));
  EXPECT_EQ(app_->play_navigation("agent-halo", {halo}), NavigationVerdict::allow);
  EXPECT_EQ(app_->play_navigation("agent-halo", {"data:text/html,other"}), NavigationVerdict::refuse);
  // The addresses the shell loaded are remembered per window: the same text that "agent-halo" may
  // go back to is refused in "main".
  EXPECT_EQ(app_->play_navigation("main", {halo}), NavigationVerdict::refuse) << "another window's load";

  // A second application on which no origins or link handler are set; the first one's settings
  // come from the fixture.
  auto open = SimApplication::create();
  ASSERT_TRUE(open->create_window(d));
  EXPECT_FALSE(open->page_origins());
  EXPECT_EQ(open->play_navigation("agent-halo", {"http://127.0.0.1:9/"}), NavigationVerdict::allow);
  EXPECT_EQ(open->play_navigation("agent-halo", {"https://example.com/", true, true}), NavigationVerdict::refuse)
      << "no handler to open it with";
}

// Events reach a window only while its document is of a page origin: when
// the proven server moves, the page of the old one hears nothing.
TEST_F(PagePolicy, EventsReachOnlyDocumentsOfPageOrigins) {
  // This window's origin stays in both lists used below, so it shows that events still flow while
  // "main" is cut off.
  WindowDescription pip;
  pip.label = "computer-use-pip";
  pip.url = "wendle://localhost/pip.html";
  ASSERT_TRUE(app_->create_window(pip));
  // Names of the events delivered to a window so far, oldest first. The state is fetched on each
  // call, so the list grows as the test goes on.
  auto received = [&](const std::string& label) {
    std::vector<std::string> names;
    const auto state = app_->window_state(label);
    for (const auto& e : state->emitted) names.push_back(e.name);
    return names;
  };
  ASSERT_TRUE(app_->emit("keybindings:global_hotkey", {{"actionId", "app.toggle"}}));
  ASSERT_TRUE(app_->emit_to("main", "global-shortcut", {{"shortcut", "Ctrl+Alt+K"}}));
  EXPECT_EQ(received("main"), (std::vector<std::string>{"keybindings:global_hotkey", "global-shortcut"}));

  // The new list replaces the old one while "main" still shows a page of port 8181. Emitting keeps
  // reporting success, even when addressed to that window alone; only the record of what arrived
  // shows the event was withheld.
  app_->set_page_origins({"wendle://localhost", "http://localhost:8182"});
  ASSERT_TRUE(app_->emit("notification-clicked", {{"id", "chat-42"}}));
  ASSERT_TRUE(app_->emit_to("main", "global-shortcut", {{"shortcut", "Ctrl+Alt+K"}}));
  ASSERT_TRUE(app_->emit("appshots:capture_ready", {{"requestId", "r1"}}));
  EXPECT_EQ(received("main"), (std::vector<std::string>{"keybindings:global_hotkey", "global-shortcut"}));
  EXPECT_EQ(received("computer-use-pip"),
            (std::vector<std::string>{"keybindings:global_hotkey", "notification-clicked", "appshots:capture_ready"}));

  // Delivery resumes once the window's document is of a listed origin again; the window itself
  // needs no other step.
  ASSERT_TRUE(app_->window("main")->navigate("http://localhost:8182/?boot=2"));
  ASSERT_TRUE(app_->emit("notification-clicked", {{"id", "chat-43"}}));
  EXPECT_EQ(received("main").back(), "notification-clicked");
}

TEST_F(PagePolicy, DownloadsStartOnlyFromPagesForPageAddresses) {
  std::vector<DownloadRequest> asked;
  app_->set_download_handler([&](const DownloadRequest& request, DownloadDestination decide) {
    asked.push_back(request);
    // A path lets the download go ahead to that place; an empty optional cancels it.
    decide(request.suggested_name == "keep.txt" ? std::optional<std::string>("/chosen/keep.txt") : std::nullopt);
  });
  struct Case {
    const char* url;
    const char* name;
    const char* outcome;  // "download_saved", "download_cancelled" without asking, "asked" then cancelled
  };
  const Case cases[] = {
      {"http://localhost:8181/files/keep.txt", "keep.txt", "download_saved"},
      {"http://localhost:8181/files/drop.txt", "drop.txt", "asked"},
      {"blob:http://localhost:8181/5d1e", "keep.txt", "download_saved"},
      {"data:text/plain,hello", "keep.txt", "download_saved"},
      {"http://127.0.0.1:8181/files/keep.txt", "keep.txt", "download_cancelled"},
      {"blob:http://127.0.0.1:8181/5d1e", "keep.txt", "download_cancelled"},
      {"https://example.com/keep.txt", "keep.txt", "download_cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    asked.clear();
    // Dropped for each case, since the counts below are of this case's records alone.
    app_->clear_calls();
    app_->play_download({"main", c.url, c.name});
    // "asked" and "download_cancelled" both end in one cancelled record; what sets them apart is
    // whether the handler was reached.
    const bool asks = std::string(c.outcome) != "download_cancelled";
    EXPECT_EQ(asked.size(), asks ? 1u : 0u);
    const auto saved = app_->calls("download_saved");
    const auto cancelled = app_->calls("download_cancelled");
    if (std::string(c.outcome) == "download_saved") {
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_EQ(saved[0].args["path"], "/chosen/keep.txt");
      EXPECT_TRUE(cancelled.empty());
    } else {
      EXPECT_TRUE(saved.empty());
      EXPECT_EQ(cancelled.size(), 1u);
    }
  }
  // Nothing is written from a window whose document is not a page's.
  app_->set_page_origins({"wendle://localhost", "http://localhost:8182"});
  // The window still shows the page of port 8181, whose origin has just left the list, so the same
  // data address that was saved above no longer reaches the handler.
  asked.clear();
  app_->play_download({"main", "data:text/plain,hello", "keep.txt"});
  EXPECT_TRUE(asked.empty());
}

}  // namespace
