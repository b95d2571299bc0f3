// The agent halo on the simulated platform: the window slot's state machine,
// the page-load handler, the follow thread and the geometry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "agent_halo/agent_halo.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_screen_watch.h"
#include "tests/support/eventually.h"

namespace wendle {
namespace {

using namespace std::chrono_literals;
using platform::PageLoadPhase;
using platform::sim::SimApplication;

constexpr std::string_view kLabel = "agent-halo";

using testing_support::eventually;

class HaloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the shell does, the loop keeps running when its last window (here
    // the halo's) closes: tasks posted after that still run.
    app_->start([](platform::RunEvent& event) {
      if (auto* exit = std::get_if<platform::ExitRequestedEvent>(&event); exit && !exit->code) exit->prevent();
    });
    // A Retina main display and a plain one to its right.
    const std::vector<platform::Monitor> monitors = {
        platform::Monitor{"main", {{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}}, 2.0, true},
        platform::Monitor{"side", {{1440, 0}, {1920, 1080}}, {{1440, 0}, {1920, 1080}}, 1.0, false},
    };
    app_->set_monitors(monitors);
    screen_->set_monitors(monitors);
    set_pointer({100, 200});
    // The follow thread reads the screen itself, never through the
    // application.
    state_->screen_watch = screen_->opener();
  }
  void TearDown() override {
    // The follow thread holds only weak references and ends with the state.
    state_.reset();
  }

  core::Result<core::JsonValue> show() { return agent_halo_show(app_, state_); }
  core::Result<core::JsonValue> hide() { return agent_halo_hide(*app_, *state_); }
  core::Result<core::JsonValue> mode(std::string_view m) { return agent_halo_mode(*app_, *state_, m); }
  void set_pointer(platform::Point p) {
    app_->set_pointer_position(p);
    screen_->set_pointer_position(p);
  }
  // The follow thread hands its steps to the main thread, which here is the
  // test's: it runs them while it waits.
  bool main_runs_until(const std::function<bool()>& done) { return app_->run_until(done, std::chrono::seconds(30)); }
  std::vector<std::string> scripts() const {
    auto w = app_->window_state(kLabel);
    return w ? w->scripts : std::vector<std::string>{};
  }
  std::size_t creates() const { return app_->calls("create_window").size(); }
  HaloWindowSlot slot() { return state_->window_slot; }
  std::uint64_t live_generation() {
    auto s = slot();
    auto* live = std::get_if<HaloSlotLive>(&s);
    return live ? live->generation : 0;
  }
  bool is_empty() {
    auto s = slot();
    return std::holds_alternative<HaloSlotEmpty>(s);
  }
  // Waits until the follow thread has made at least two more passes, running
  // what it handed over.
  void let_thread_pass() {
    const auto before = screen_->pointer_reads();
    ASSERT_TRUE(main_runs_until([&] { return screen_->pointer_reads() >= before + 2; }));
  }
  // The same without running anything on the main thread.
  void let_thread_pass_while_main_is_held() {
    const auto before = screen_->pointer_reads();
    ASSERT_TRUE(eventually([&] { return screen_->pointer_reads() >= before + 2; }));
  }

  std::shared_ptr<SimApplication> app_ = SimApplication::create();
  std::shared_ptr<platform::sim::SimScreen> screen_ = platform::sim::SimScreen::create();
  std::shared_ptr<AgentHaloState> state_ = std::make_shared<AgentHaloState>();
};

TEST_F(HaloTest, ShowBuildsAHiddenOverlayThatTheLoadedPageInstallsAndShows) {
  EXPECT_FALSE(state_->visible);
  EXPECT_EQ(state_->mode, HaloMode::active);
  EXPECT_EQ(state_->generation, 0u);
  ASSERT_EQ(show().value(), core::JsonValue(nullptr));
  auto creating = slot();
  ASSERT_TRUE(std::holds_alternative<HaloSlotCreating>(creating));
  EXPECT_EQ(std::get<HaloSlotCreating>(creating).generation, 1u);

  auto w = app_->window_state(kLabel);
  ASSERT_TRUE(w);
  const auto& d = w->description;
  EXPECT_FALSE(d.visible);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(d.transparent);
  EXPECT_FALSE(d.decorations);
  EXPECT_TRUE(d.always_on_top);
  EXPECT_TRUE(d.skip_taskbar);
  EXPECT_FALSE(d.focus);
  EXPECT_FALSE(d.resizable);
  EXPECT_FALSE(d.position.has_value());
  EXPECT_EQ(d.size, (platform::Size{1440, 900}));
  EXPECT_TRUE(w->ignore_mouse);
  const std::string prefix = "data:text/html;base64,";
  ASSERT_TRUE(d.url.starts_with(prefix));
  auto page = core::base64_decode(std::string_view(d.url).substr(prefix.size()));
  ASSERT_TRUE(page);
  EXPECT_EQ(std::string(page->begin(), page->end()), halo_page_html());
  app_->drain();
  EXPECT_TRUE(app_->window_state(kLabel)->overlay_raised);

  // A second show while loading builds nothing; the load start is ignored.
  ASSERT_TRUE(show());
  EXPECT_EQ(creates(), 1u);
  app_->play_page_load(std::string(kLabel), PageLoadPhase::started);
  EXPECT_TRUE(scripts().empty());

  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  EXPECT_EQ(live_generation(), 1u);
  w = app_->window_state(kLabel);
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->frame, (platform::Rect{{0, 0}, {1440, 900}}));
  ASSERT_GE(w->scripts.size(), 3u);
  EXPECT_EQ(w->scripts[0], "window.__haloInit&&window.__haloInit(100.000,200.000,'active')");
  EXPECT_EQ(w->scripts[1], "window.__haloMode&&window.__haloMode('active')");
  EXPECT_EQ(w->scripts[2], "window.__haloPos&&window.__haloPos(100.000,200.000)");
  EXPECT_EQ(state_->last_frame, (HaloMonitorRect{2.0, 0, 0, 2880, 1800}));
}

TEST_F(HaloTest, HideWhileLoadingKeepsTheLiveWindowHiddenUntilTheNextShow) {
  ASSERT_TRUE(show());
  ASSERT_TRUE(hide());
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  EXPECT_EQ(live_generation(), 1u);
  EXPECT_FALSE(app_->window_state(kLabel)->visible);
  EXPECT_EQ(scripts(), std::vector<std::string>{"window.__haloInit&&window.__haloInit(100.000,200.000,'active')"});

  ASSERT_EQ(show().value(), core::JsonValue(nullptr));
  EXPECT_TRUE(app_->window_state(kLabel)->visible);
  auto s = scripts();
  // The show sends these three together.
  auto resume = std::find(s.begin(), s.end(), "window.__haloResume&&window.__haloResume()");
  ASSERT_NE(resume, s.end());
  ASSERT_GE(s.end() - resume, 3);
  EXPECT_EQ(resume[1], "window.__haloMode&&window.__haloMode('active')");
  EXPECT_EQ(resume[2], "window.__haloPos&&window.__haloPos(100.000,200.000)");

  // Hiding keeps the window and its generation.
  ASSERT_TRUE(hide());
  EXPECT_FALSE(app_->window_state(kLabel)->visible);
  EXPECT_EQ(live_generation(), 1u);
  ASSERT_TRUE(show());
  EXPECT_EQ(creates(), 1u);
  EXPECT_TRUE(app_->window_state(kLabel)->visible);
}

TEST_F(HaloTest, ModeIsCheckedExactlyStoredAndSentToALiveWindow) {
  for (std::string_view bad : {"Active", "", "idle "}) {
    auto r = mode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("unknown halo mode: {}", bad));
  }
  ASSERT_TRUE(mode("idle"));
  ASSERT_TRUE(show());
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  auto s = scripts();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[0], "window.__haloInit&&window.__haloInit(100.000,200.000,'idle')");
  EXPECT_EQ(s[1], "window.__haloMode&&window.__haloMode('idle')");

  app_->clear_calls();
  ASSERT_TRUE(mode("active"));
  // The follow thread may send a position in between: only the mode
  // scripts are looked at.
  std::vector<std::string> modes;
  for (const auto& call : app_->calls("evaluate_script")) {
    const std::string script = call.args.get<std::string>();
    if (script.starts_with("window.__haloMode")) modes.push_back(script);
  }
  EXPECT_EQ(modes, std::vector<std::string>{"window.__haloMode&&window.__haloMode('active')"});

  app_->fail_operation("evaluate_script", std::string(kLabel), "view gone");
  auto failed = mode("idle");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "halo mode eval: view gone");
  EXPECT_EQ(state_->mode, HaloMode::idle) << "the new mode stays stored";
}

TEST_F(HaloTest, FailuresBeforeTheWindowLeaveTheSlotEmptyForTheNextShow) {
  // Without a screen watch of its own the halo reads the application's.
  state_->screen_watch = nullptr;
  struct Case {
    std::string op;
    std::string error;
  };
  for (const Case& c : {Case{"pointer_position", "cursor_position: no pointer"},
                        Case{"monitors", "available_monitors: no pointer"},
                        Case{"create_window", "halo window build: no pointer"}}) {
    SCOPED_TRACE(c.op);
    app_->fail_operation(c.op, c.op == "create_window" ? std::string(kLabel) : "app", "no pointer");
    auto r = show();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_TRUE(is_empty());
    app_->clear_failures();
  }
  app_->set_monitors({});
  auto none = show();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no monitors");
  EXPECT_TRUE(is_empty());
  EXPECT_FALSE(app_->window_state(kLabel));
}

TEST_F(HaloTest, APageThatFailsAfterGoingLiveIsClosedAndTheSlotCleared) {
  ASSERT_TRUE(show());
  // The mode, position and init scripts go through; the show fails.
  app_->fail_operation("show", std::string(kLabel), "display gone");
  testing::internal::CaptureStderr();
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to initialize agent halo: halo show: display gone"), std::string::npos) << err;
  EXPECT_FALSE(app_->window_state(kLabel)) << "the window is closed";
  EXPECT_TRUE(is_empty());
  EXPECT_FALSE(state_->last_frame);
  app_->clear_failures();

  // The next show builds a fresh window instead of acting on the closed one.
  ASSERT_TRUE(show());
  EXPECT_EQ(creates(), 2u);
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  EXPECT_EQ(live_generation(), 2u);
  EXPECT_TRUE(app_->window_state(kLabel)->visible);
}

TEST_F(HaloTest, StaleHandlersAndReloadsLeaveTheSlotAlone) {
  ASSERT_TRUE(show());
  // Fails on its init script: the window goes and the slot empties.
  app_->fail_operation("evaluate_script", std::string(kLabel), "no view");
  testing::internal::CaptureStderr();
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("halo init eval: no view"), std::string::npos);
  app_->clear_failures();
  ASSERT_TRUE(is_empty());

  ASSERT_TRUE(show());
  auto s = slot();
  ASSERT_EQ(std::get<HaloSlotCreating>(s).generation, 2u);
  // The handler of the first window arrives late: it finds another generation.
  auto window = app_->window(kLabel);
  init_agent_halo(app_, state_, window, 1, PageLoadPhase::finished);
  s = slot();
  EXPECT_EQ(std::get<HaloSlotCreating>(s).generation, 2u);
  EXPECT_TRUE(scripts().empty());

  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  ASSERT_EQ(live_generation(), 2u);
  // The live page loaded again (the platform reloads an overlay when the
  // drawing mode changes) gets its state again; the slot keeps its window.
  auto count = [&](std::string_view prefix) {
    const auto s = scripts();
    return std::count_if(s.begin(), s.end(), [&](const std::string& x) { return x.starts_with(prefix); });
  };
  ASSERT_EQ(count("window.__haloInit"), 1);
  const auto positions = count("window.__haloPos");
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  EXPECT_EQ(count("window.__haloInit"), 2);
  EXPECT_GT(count("window.__haloPos"), positions) << "shown: its place is sent again";
  EXPECT_EQ(live_generation(), 2u);
  EXPECT_EQ(creates(), 2u);
}

TEST_F(HaloTest, FollowThreadTracksThePointerAndRestartsOnAnotherMonitor) {
  ASSERT_TRUE(show());
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  auto count = [&](std::string_view script) {
    auto s = scripts();
    return std::count(s.begin(), s.end(), std::string(script));
  };
  // First positioning, then small moves are dropped and larger ones sent.
  ASSERT_TRUE(main_runs_until([&] { return count("window.__haloPos&&window.__haloPos(100.000,200.000)") >= 2; }));
  set_pointer({100.4, 200});
  let_thread_pass();
  EXPECT_EQ(count("window.__haloPos&&window.__haloPos(100.400,200.000)"), 0);
  set_pointer({100.6, 200});
  ASSERT_TRUE(main_runs_until([&] { return count("window.__haloPos&&window.__haloPos(100.600,200.000)") == 1; }));

  // Onto the side display: moved, resized, restarted, then positioned.
  app_->clear_calls();
  set_pointer({1500, 100});
  ASSERT_TRUE(main_runs_until([&] { return count("window.__haloPos&&window.__haloPos(60.000,100.000)") == 1; }));
  auto w = app_->window_state(kLabel);
  EXPECT_EQ(w->frame, (platform::Rect{{1440, 0}, {1920, 1080}}));
  auto s = w->scripts;
  auto resume = std::find(s.rbegin(), s.rend(), "window.__haloResume&&window.__haloResume()");
  auto pos = std::find(s.rbegin(), s.rend(), "window.__haloPos&&window.__haloPos(60.000,100.000)");
  ASSERT_NE(resume, s.rend());
  EXPECT_LT(pos - s.rbegin(), resume - s.rbegin()) << "the resume comes before the position";
  EXPECT_EQ(state_->last_frame, (HaloMonitorRect{1.0, 1440, 0, 1920, 1080}));

  // Hidden: the thread sends nothing and never shows the window.
  ASSERT_TRUE(hide());
  const auto hidden_scripts = scripts().size();
  set_pointer({1600, 300});
  std::this_thread::sleep_for(300ms);  // a bound for something that must not happen
  app_->drain();
  EXPECT_EQ(scripts().size(), hidden_scripts);
  EXPECT_FALSE(app_->window_state(kLabel)->visible);
}

// The toolkit and the X server can list the same monitors in another order
// (here a monitor covering both comes first in the toolkit's list): a show
// places the halo by what the follow thread reads, which then leaves it
// there, on the pointer's monitor from the start.
TEST_F(HaloTest, AShowPlacesTheHaloWhereTheFollowThreadReadsTheScreen) {
  const platform::Monitor left{"left", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1080}}, 1.0, true};
  const platform::Monitor right{"right", {{1920, 0}, {1920, 1080}}, {{1920, 0}, {1920, 1080}}, 1.0, false};
  const platform::Monitor both{"both", {{0, 0}, {3840, 1080}}, {{0, 0}, {3840, 1080}}, 1.0, false};
  app_->set_monitors({both, left, right});
  screen_->set_monitors({left, right, both});
  set_pointer({2600, 500});
  const platform::Rect on_right{{1920, 0}, {1920, 1080}};
  ASSERT_TRUE(show());
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  EXPECT_EQ(app_->window_state(kLabel)->frame, on_right) << "the page-load handler";

  ASSERT_TRUE(hide());
  set_pointer({600, 500});
  ASSERT_TRUE(show());
  EXPECT_EQ(app_->window_state(kLabel)->frame, (platform::Rect{{0, 0}, {1920, 1080}})) << "a later show";
  ASSERT_TRUE(hide());
  set_pointer({2600, 500});
  ASSERT_TRUE(show());
  EXPECT_EQ(app_->window_state(kLabel)->frame, on_right);
  app_->clear_calls();
  let_thread_pass();
  let_thread_pass();
  EXPECT_TRUE(app_->calls("set_position").empty()) << "the follow thread found the halo where it reads the pointer";
  EXPECT_EQ(app_->window_state(kLabel)->frame, on_right);
}

TEST_F(HaloTest, AHaloHiddenForHalfAMinuteGivesUpItsPageAndLoadsItAgainWhenShown) {
  core::FakeClock clock;
  state_->clock = &clock;
  ASSERT_TRUE(show());
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  ASSERT_EQ(live_generation(), 1u);
  auto released = [&] { return app_->window_state(kLabel)->page_released; };
  auto count = [&](std::string_view prefix) {
    const auto s = scripts();
    return std::count_if(s.begin(), s.end(), [&](const std::string& x) { return x.starts_with(prefix); });
  };

  // Shown again within the time: the timer starts over at the next hide.
  ASSERT_TRUE(hide());
  clock.advance(20s);
  ASSERT_TRUE(show());
  ASSERT_TRUE(hide());
  clock.advance(20s);
  std::this_thread::sleep_for(3 * kHaloHiddenInterval);  // a bound for something that must not happen
  app_->drain();
  EXPECT_FALSE(released());

  clock.advance(kHaloPageReleaseAfter - 20s);
  ASSERT_TRUE(main_runs_until([&] { return released(); }));
  EXPECT_EQ(app_->calls("release_page").size(), 1u) << "released once";
  ASSERT_TRUE(mode("idle"));
  EXPECT_EQ(live_generation(), 1u) << "the window stays";

  // The show loads the page again and leaves the showing to its load, which
  // sets the new page up as the first one was, in the mode of now.
  const auto reloads = app_->window_state(kLabel)->reloads;
  ASSERT_EQ(show().value(), core::JsonValue(nullptr));
  EXPECT_EQ(app_->window_state(kLabel)->reloads, reloads + 1);
  EXPECT_FALSE(app_->window_state(kLabel)->visible);
  EXPECT_FALSE(released());
  ASSERT_EQ(count("window.__haloInit"), 1);
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  EXPECT_EQ(count("window.__haloInit"), 2);
  EXPECT_EQ(scripts().back(), "window.__haloPos&&window.__haloPos(100.000,200.000)");
  EXPECT_NE(std::find(scripts().begin(), scripts().end(), "window.__haloInit&&window.__haloInit(100.000,200.000,'idle')"),
            scripts().end());
  EXPECT_TRUE(app_->window_state(kLabel)->visible);
  EXPECT_EQ(creates(), 1u);

  // A quick hide and show after that keeps the page.
  ASSERT_TRUE(hide());
  ASSERT_TRUE(show());
  EXPECT_EQ(app_->window_state(kLabel)->reloads, reloads + 1);
  EXPECT_TRUE(app_->window_state(kLabel)->visible);
}

TEST_F(HaloTest, ThePointerIsReadWhileTheMainThreadIsHeldAndOnlyTheLatestPlaceIsHandedOver) {
  ASSERT_TRUE(show());
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  auto count = [&](double x, double y) {
    auto s = scripts();
    return std::count(s.begin(), s.end(), halo_pos_script(x, y));
  };
  ASSERT_TRUE(main_runs_until([&] { return count(100, 200) >= 2; }));
  // The main thread runs nothing now: the follow thread goes on reading the
  // pointer, hands over one step and holds the rest back.
  set_pointer({300, 200});
  let_thread_pass_while_main_is_held();
  set_pointer({310, 200});
  let_thread_pass_while_main_is_held();
  set_pointer({320, 200});
  let_thread_pass_while_main_is_held();
  EXPECT_EQ(count(300, 200), 0) << "nothing runs on a held main thread";
  app_->drain();
  EXPECT_EQ(count(300, 200), 1);
  ASSERT_TRUE(main_runs_until([&] { return count(320, 200) == 1; }));
  EXPECT_EQ(count(310, 200), 0) << "a place passed while the main thread was held is never sent";
  // A still pointer hands over nothing.
  const auto sent = scripts().size();
  let_thread_pass();
  let_thread_pass();
  EXPECT_EQ(scripts().size(), sent);
}

TEST_F(HaloTest, CommandsFromOtherThreadsRunOnTheMainThreadBesideTheFollowThread) {
  ASSERT_TRUE(show());
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  ASSERT_EQ(live_generation(), 1u);
  std::atomic<bool> done{false};
  std::vector<std::string> errors;
  std::thread page([&] {
    for (int i = 0; i < 20; ++i) {
      for (auto r : {agent_halo_show(app_, state_), agent_halo_mode(*app_, *state_, "idle"),
                     agent_halo_hide(*app_, *state_), agent_halo_show(app_, state_),
                     agent_halo_mode(*app_, *state_, "active")}) {
        if (!r) errors.push_back(r.error().text());
      }
    }
    done = true;
  });
  std::thread pointer([&] {
    for (int i = 0; !done; ++i) {
      screen_->set_pointer_position({100.0 + (i % 50) * 7, 200});
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(main_runs_until([&] { return done.load(); }));
  page.join();
  pointer.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(state_->visible);
  EXPECT_EQ(state_->mode, HaloMode::active);
  EXPECT_TRUE(app_->window_state(kLabel)->visible);
  EXPECT_EQ(creates(), 1u);
}

TEST_F(HaloTest, ASetUpThatFailsWhileAFollowStepWaitsClosesTheWindowAndTheStepFindsItGone) {
  ASSERT_TRUE(show());
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  ASSERT_TRUE(main_runs_until([&] {
    auto s = scripts();
    return std::count(s.begin(), s.end(), halo_pos_script(100, 200)) >= 2;
  }));
  // A step waits for the main thread when the page loads again and its
  // set-up fails there.
  set_pointer({500, 400});
  let_thread_pass_while_main_is_held();
  // The main thread's reads go through the application from here on, where
  // the failure is made.
  state_->main_watch.reset();
  app_->fail_operation("pointer_position", "app", "no pointer");
  testing::internal::CaptureStderr();
  init_agent_halo(app_, state_, app_->window(kLabel), 1, PageLoadPhase::finished);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to initialize agent halo: cursor_position: no pointer"),
            std::string::npos);
  app_->clear_failures();
  EXPECT_TRUE(is_empty());
  EXPECT_FALSE(app_->window_state(kLabel)) << "the window is closed";
  EXPECT_EQ(state_->follow->live_generation.load(), 0u);
  app_->clear_calls();
  app_->drain();
  EXPECT_TRUE(app_->calls("evaluate_script").empty()) << "the waiting step acts on no closed window";
  ASSERT_TRUE(show());
  auto next = slot();
  ASSERT_TRUE(std::holds_alternative<HaloSlotCreating>(next)) << "the next show builds a new window";
  EXPECT_EQ(std::get<HaloSlotCreating>(next).generation, 2u);
}

// The bounding box of a painted area.
platform::Rect bounds_of(const std::vector<platform::Rect>& area) {
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (const auto& r : area) {
    x0 = std::min(x0, r.origin.x);
    y0 = std::min(y0, r.origin.y);
    x1 = std::max(x1, r.origin.x + r.size.width);
    y1 = std::max(y1, r.origin.y + r.size.height);
  }
  return {{x0, y0}, {x1 - x0, y1 - y0}};
}

TEST_F(HaloTest, TheWindowIsCutToTheDiscBeforeItShowsAndFollowsIt) {
  ASSERT_TRUE(show());
  app_->play_page_load(std::string(kLabel), PageLoadPhase::finished);
  // The cut is in place before the window first shows.
  const auto calls = app_->calls();
  auto first = [&](std::string_view op) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].target == kLabel && calls[i].op == op) return i;
    }
    return calls.size();
  };
  ASSERT_LT(first("set_painted_area"), calls.size());
  EXPECT_LT(first("set_painted_area"), first("show"));
  const double r = kHaloPaintedRadius;
  auto w = app_->window_state(kLabel);
  ASSERT_TRUE(w->painted_area);
  EXPECT_EQ(bounds_of(*w->painted_area), (platform::Rect{{100 - r, 200 - r}, {2 * r, 2 * r}}));

  set_pointer({400, 300});
  ASSERT_TRUE(main_runs_until([&] {
    auto now = app_->window_state(kLabel);
    return now->painted_area && bounds_of(*now->painted_area) == platform::Rect{{400 - r, 300 - r}, {2 * r, 2 * r}};
  })) << "the cut follows the pointer";
}

TEST(HaloDisc, BandsHoldTheDiscAndLittleMore) {
  const auto area = halo_disc_area(50, 70);
  auto inside = [&](double x, double y) {
    for (const auto& b : area) {
      if (x >= b.origin.x && x < b.origin.x + b.size.width && y >= b.origin.y && y < b.origin.y + b.size.height) {
        return true;
      }
    }
    return false;
  };
  const double r = kHaloPaintedRadius;
  struct Probe {
    double dx, dy;
    bool in;
  };
  for (const Probe& p : std::vector<Probe>{{0, 0, true},
                                           {r - 1, 0, true},
                                           {0, -r + 0.5, true},
                                           {-(r - 1) * 0.7, (r - 1) * 0.7, true},
                                           {r + 1, 0, false},
                                           {0, r + 0.5, false},
                                           {r * 0.8, r * 0.8, false},
                                           {-r * 0.8, -r * 0.8, false}}) {
    EXPECT_EQ(inside(50 + p.dx, 70 + p.dy), p.in) << p.dx << "," << p.dy;
  }
}

TEST(HaloGeometry, ChoosesTheMonitorUnderThePointer) {
  struct Case {
    const char* name;
    platform::Point pointer;
    std::vector<HaloMonitorRect> monitors;
    std::optional<std::size_t> main;
    std::size_t chosen;
    double x, y;
  };
  const HaloMonitorRect retina{2.0, 0, 0, 2880, 1800}, plain{1.0, 2880, 0, 1920, 1080};
  const HaloMonitorRect left{1.0, 0, 0, 100, 100}, right{1.0, 100, 0, 100, 100};
  const std::vector<Case> cases = {
      {"second monitor at scale 1, main at 2", {6000, 100}, {retina, plain}, 0, 1, 120, 50},
      {"main display listed second sets the scale", {200, 100}, {plain, retina}, 1, 1, 100, 50},
      {"left edge inclusive", {100, 0}, {left, right}, std::nullopt, 1, 0, 0},
      {"right edge exclusive", {99.5, 99.9}, {left, right}, std::nullopt, 0, 99.5, 99.9},
      {"outside every monitor: the first, negative offsets", {-10, -5}, {left, right}, std::nullopt, 0, -10, -5},
      {"main unknown: the first monitor's scale", {150, 20}, {left, HaloMonitorRect{2.0, 200, 0, 200, 200}},
       std::nullopt, 1, 50, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = choose_halo_geometry(c.pointer, c.monitors, c.main);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->monitor, c.monitors[c.chosen]);
    EXPECT_DOUBLE_EQ(g->cursor_x, c.x);
    EXPECT_DOUBLE_EQ(g->cursor_y, c.y);
  }
  auto none = choose_halo_geometry({0, 0}, {}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no monitors");
}

}  // namespace
}  // namespace wendle
