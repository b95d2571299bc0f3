// The capture flow on the simulated platform, the locator's output table and
// the macOS programs through stand-ins, the window's text, and the hotkey.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "appshots/appshot_desktop_macos.h"
#include "appshots/appshot_files.h"
#include "appshots/capture_flow.h"
#include "appshots/hotkey.h"
#include "appshots/ocr_recogniser.h"
#include "appshots/overlay.h"
#include "appshots/text_extraction.h"
#include "core/clock.h"
#include "core/fd.h"
#include "core/memory_return.h"
#include "core/program_paths.h"
#include "core/runner.h"
#include "platform/sim/permission_probes_sim.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_appshot_desktop.h"
#include "tests/native_desktop/stand_in.h"
#include "tests/support/eventually.h"
#include "tests/support/heap_pages.h"
#include "tests/support/stepped_clock.h"
#include "tests/support/temp_dir.h"

namespace appshots {
namespace {

namespace fs = std::filesystem;
using platform::AppshotWindow;
using platform::sim::SimApplication;
using platform::sim::SimAppshotDesktop;

AppshotWindow editor_window() {
  AppshotWindow w;
  w.pid = 4321;
  w.app_name = "Editor";
  w.bundle_id = "org.example.editor";
  w.window_title = "   ";
  w.window_id = 77;
  w.x = 100;
  w.y = 50;
  w.width = 640;
  w.height = 480;
  return w;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Flow {
  testing_support::IsolatedHome home;
  std::shared_ptr<SimApplication> app = SimApplication::create();
  std::shared_ptr<SimAppshotDesktop> desktop = std::make_shared<SimAppshotDesktop>();
  std::shared_ptr<wendle::AppshotsState> state = std::make_shared<wendle::AppshotsState>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> lines_mutex = std::make_shared<std::mutex>();
  AppshotContextPtr ctx;

  Flow() {
    desktop->located = std::optional<AppshotWindow>(editor_window());
    auto c = std::make_shared<AppshotContext>();
    c->app = app;
    c->desktop = desktop;
    c->state = state;
    c->log = [lines = lines, m = lines_mutex](const std::string& line) {
      std::lock_guard lock(*m);
      lines->push_back(line);
    };
    ctx = c;
    reset_appshot_overlay_state_for_tests();
    appshot_motion_enabled().store(true);
    appshot_target_session_new().store(false);
  }

  void set_clock(std::shared_ptr<core::Clock> clock) {
    std::const_pointer_cast<AppshotContext>(ctx)->clock = std::move(clock);
  }

  std::vector<nlohmann::json> emits() const {
    std::vector<nlohmann::json> out;
    for (const auto& call : app->calls("emit")) out.push_back(call.args);
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : emits()) out.push_back(e["event"].get<std::string>());
    return out;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(*lines_mutex);
    return *lines;
  }
  bool wait_for_event(std::string_view name, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return app->run_until(
        [&] {
          for (const auto& n : event_names()) {
            if (n == name) return true;
          }
          return false;
        },
        limit);
  }
};

TEST(AppshotCapture, DirectHandoffEventOrderAndPayloads) {
  Flow flow;
  flow.desktop->ax_text = std::string("Title\nTitle\n  Body text  \n");
  capture_appshot(flow.ctx, 0, std::nullopt);

  EXPECT_EQ(flow.event_names(),
            (std::vector<std::string>{"appshots:capture_starting", "appshots:image_ready", "appshots:handoff",
                                      "appshots:text_ready", "appshots:capture_ready"}));
  const auto events = flow.emits();
  const auto& ready = events[1]["payload"];
  const std::string rid = events[0]["payload"]["requestId"];
  EXPECT_TRUE(rid.starts_with("appshot-"));
  EXPECT_EQ(ready["requestId"], rid);
  EXPECT_EQ(ready["appName"], "Editor");
  EXPECT_EQ(ready["bundleId"], "org.example.editor");
  EXPECT_TRUE(ready["windowTitle"].is_null()) << "a title of spaces counts as none";
  EXPECT_EQ(ready["targetSession"], "current");
  EXPECT_EQ(ready["motion"], nlohmann::json::parse(R"({"durationMs":580,"handoffAtMs":551})"));
  EXPECT_EQ(ready["windowFrame"], nlohmann::json::parse(R"({"x":100.0,"y":50.0,"width":640.0,"height":480.0})"));
  const fs::path png = flow.home.root() / "data" / "appshots" / (rid + ".png");
  EXPECT_EQ(ready["screenshotPath"], png.string());
  EXPECT_TRUE(fs::exists(png));
  EXPECT_EQ(events[3]["payload"]["axText"], "Title\nBody text");
  EXPECT_EQ(events[3]["payload"]["textSource"], "ax");
  EXPECT_EQ(flow.desktop->ax_title, std::optional<std::string>("   ")) << "the walk is told the captured window";
  EXPECT_EQ(events[4]["payload"]["capturedAtMs"], ready["capturedAtMs"]);
  // The main window is brought forward only when it exists; here none.
  EXPECT_TRUE(flow.app->calls("focus").empty());
}

// Once a capture has ended, the free pages its heaps keep (of the picture,
// its copies and its data URL) go back to the system; the heaps alone kept
// them for the rest of the run.
TEST(AppshotCapture, ItsEndGivesTheHeapsFreePagesBack) {
  if (!testing_support::kGlibcHeap) GTEST_SKIP() << "not glibc's allocator";
  using testing_support::kMib;
  using testing_support::anonymous_bytes;
  Flow flow;
  const std::size_t before = anonymous_bytes();
  void* keeper = testing_support::leave_free_heap_pages(24 * kMib);
  ASSERT_GT(anonymous_bytes(), before + 16 * kMib) << "the heap gave the pages back by itself";
  capture_appshot(flow.ctx, 0, std::nullopt);
  ASSERT_EQ(flow.event_names().back(), "appshots:capture_ready");
  EXPECT_LT(anonymous_bytes(), before + 4 * kMib);
  std::free(keeper);
}

// The window operations of the fly-in, in order: window "main" brought
// forward, the overlay shown, hidden and closed.
std::vector<std::string> fly_in_ops(const SimApplication& app) {
  std::vector<std::string> seen;
  for (const auto& call : app.calls()) {
    const bool main_op = call.target == "main" && (call.op == "show" || call.op == "focus");
    const bool overlay_op =
        call.target == kOverlayLabel && (call.op == "show" || call.op == "hide" || call.op == "destroy");
    if (main_op || overlay_op) seen.push_back(call.target + " " + call.op);
  }
  return seen;
}

void overlay_says(SimApplication& app, std::string_view event, const nlohmann::json& payload,
                  std::string_view from = kOverlayLabel) {
  app.deliver_page_event(platform::PageEvent{std::string(event), core::JsonValue::parse(payload.dump()),
                                             std::string(from)});
}

struct FlyInFlow : Flow {
  std::shared_ptr<testing_support::SteppedClock> clock = std::make_shared<testing_support::SteppedClock>();
  FlyInFlow() {
    set_clock(clock);
    // Something always waits on the clock, so that a move is seen even when
    // it fires the last timer of the flight.
    sentinel = core::workers().after("test sentinel", clock, std::chrono::hours(1), [] {});
    platform::WindowDescription main;
    main.label = "main";
    main.position = platform::Point{200, 100};
    EXPECT_TRUE(app->create_window(main));
    app->set_monitors({platform::Monitor{"a", {{0, 0}, {1440, 900}}, {{0, 0}, {1440, 900}}, 2.0, true},
                       platform::Monitor{"b", {{1440, 0}, {1920, 1080}}, {{1440, 0}, {1920, 1080}}, 1.0, false}});
    state->report_composer_slot({10, 20, 300, 40});
  }
  ~FlyInFlow() { core::workers().cancel(sentinel); }
  core::Workers::TimerId sentinel = 0;
  std::chrono::milliseconds moved{0};
  bool took_off() const {
    const auto l = log();
    return std::any_of(l.begin(), l.end(), [](const std::string& line) { return line.find("起飞") != std::string::npos; });
  }
  bool overlay_gone() { return app->run_until([&] { return !app->window_state(kOverlayLabel); }, std::chrono::seconds(30)); }
  // The timers wait on the fake clock; what they do is seen once they ran.
  void pass(std::chrono::milliseconds d) {
    clock->advance(d);
    moved += d;
    // Run by the sim's main loop: what the timers do there waits on it.
    EXPECT_TRUE(app->run_until([&] { return clock->wait_until_seen(std::chrono::seconds(0)); },
                               std::chrono::seconds(30)))
        << "at " << moved.count() << " ms";
    (void)app->run_until([] { return false; }, std::chrono::milliseconds(20));
  }
};

TEST(AppshotCapture, FlyInTakesOffWhenItsCardIsReadyAndHandsOffWhenItLands) {
  FlyInFlow flow;
  capture_appshot(flow.ctx, 0, std::nullopt);
  auto names = flow.event_names();
  EXPECT_EQ(names, (std::vector<std::string>{"appshots:capture_starting", "appshots:image_ready",
                                             "appshots:text_ready", "appshots:capture_ready"}))
      << "the text step does not wait for the fly-in";
  auto overlay = flow.app->window_state(kOverlayLabel);
  ASSERT_TRUE(overlay);
  EXPECT_FALSE(overlay->visible) << "created hidden";
  EXPECT_TRUE(overlay->ignore_mouse);
  EXPECT_FALSE(overlay->description.decorations);
  EXPECT_TRUE(overlay->description.always_on_top && overlay->description.transparent);
  EXPECT_EQ(overlay->url, "wendle://localhost/appshot-overlay.html");
  // Only the card's way: from the window (100, 50, 640 x 480) to the slot
  // (210, 120, 300 x 40), with the card's shadow, lift and bounce, inside the
  // monitors' union (1680 x 900 in the main display's points).
  EXPECT_EQ(overlay->frame, (platform::Rect{{50, 18}, {740, 580}}));

  flow.app->play_page_load(std::string(kOverlayLabel), platform::PageLoadPhase::finished);
  overlay = flow.app->window_state(kOverlayLabel);
  ASSERT_EQ(overlay->scripts.size(), 1u) << "the geometry, the image and the start go over together";
  const std::string& script = overlay->scripts.front();
  EXPECT_EQ(script, fly_in_script(
                        R"({"dst":{"height":40.0,"width":300.0,"x":160.0,"y":102.0},"durationMs":580,"radius":12,)"
                        R"("src":{"height":480.0,"width":640.0,"x":50.0,"y":32.0}})",
                        "data:image/png;base64,iVBORw0KGgo="));
  EXPECT_NE(script.find(";window.__appshotImgChunk&&window.__appshotImgChunk('iVBORw0KGgo=');"), std::string::npos);
  EXPECT_TRUE(script.ends_with(fly_start_script()));
  const auto log = flow.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "[appshot-overlay] 常驻窗页面就绪"), log.end());

  // The card is drawn over the captured window first; until the page says
  // it is ready, window "main" is not brought over the window. Notices of
  // another flight, or from another window, are not the card's.
  overlay_says(*flow.app, kCardReadyEvent, {{"flight", 2}});
  overlay_says(*flow.app, kCardReadyEvent, {{"flight", 1}}, "main");
  overlay_says(*flow.app, kCardReadyEvent, {{"flight", "1"}});
  flow.pass(std::chrono::milliseconds(2500));
  EXPECT_TRUE(flow.app->window_state(kOverlayLabel)->overlay_raised) << "kept above the other windows, on every workspace";
  EXPECT_EQ(fly_in_ops(*flow.app), std::vector<std::string>{"appshot-overlay show"});
  EXPECT_FALSE(flow.took_off());
  overlay_says(*flow.app, kCardReadyEvent, {{"flight", 1}});
  EXPECT_TRUE(flow.took_off());
  EXPECT_EQ(fly_in_ops(*flow.app), (std::vector<std::string>{"appshot-overlay show", "main show", "main focus",
                                                              "appshot-overlay show"}))
      << "window main comes forward, then the card is shown above it";
  overlay_says(*flow.app, kCardReadyEvent, {{"flight", 1}});
  EXPECT_EQ(fly_in_ops(*flow.app).size(), 4u) << "one take-off per flight";

  // A slow page is still on its way long after the old fixed delay: the
  // shot is handed over when the page says the card has landed.
  flow.pass(std::chrono::milliseconds(3000));
  names = flow.event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "appshots:handoff"), 0);
  overlay_says(*flow.app, kCardLandedEvent, {{"flight", 2}});
  overlay_says(*flow.app, kFlightEndedEvent, {{"flight", 2}});
  flow.pass(std::chrono::milliseconds(1));
  names = flow.event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "appshots:handoff"), 0) << "another flight's landing";
  overlay_says(*flow.app, kCardLandedEvent, {{"flight", 1}});
  names = flow.event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "appshots:handoff"), 1);
  EXPECT_TRUE(flow.app->window_state(kOverlayLabel)->visible) << "the card fades on the screen";
  overlay_says(*flow.app, kFlightEndedEvent, {{"flight", 1}});
  names = flow.event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "appshots:handoff"), 1) << "handed over once";
  // The window leaves the screen and stays, with its page, for the next shot.
  EXPECT_EQ(fly_in_ops(*flow.app), (std::vector<std::string>{"appshot-overlay show", "main show", "main focus",
                                                              "appshot-overlay show", "appshot-overlay hide"}));
  EXPECT_TRUE(appshot_overlay_page_ready());
  // Past the bound nothing more happens.
  flow.pass(appshot_flight_bound("{}"));
  names = flow.event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "appshots:handoff"), 1);
}

TEST(AppshotCapture, ASecondShotBuildsNoNewPageAndAnIdleOverlayGoes) {
  FlyInFlow flow;
  auto land = [&](std::uint64_t flight) {
    overlay_says(*flow.app, kCardReadyEvent, {{"flight", flight}});
    overlay_says(*flow.app, kFlightEndedEvent, {{"flight", flight}});
  };
  capture_appshot(flow.ctx, 0, std::nullopt);
  flow.app->play_page_load(std::string(kOverlayLabel), platform::PageLoadPhase::finished);
  land(1);
  ASSERT_TRUE(flow.wait_for_event("appshots:handoff"));

  // Window "main" moved meanwhile: the next shot flies to its new place, in
  // the same window placed and sized for its way, given in the window's terms.
  ASSERT_TRUE(flow.app->window("main")->set_position({1000, 300}));
  flow.app->clear_calls();
  capture_appshot(flow.ctx, 0, std::nullopt);
  EXPECT_TRUE(flow.app->calls("create_window").empty()) << "the window stays";
  auto overlay = flow.app->window_state(kOverlayLabel);
  EXPECT_EQ(overlay->reloads, 0) << "and so does its page";
  EXPECT_EQ(overlay->frame, (platform::Rect{{50, 18}, {1290, 580}}));
  std::vector<std::string> ops;
  for (const auto& call : flow.app->calls()) {
    if (call.target == kOverlayLabel) ops.push_back(call.op);
  }
  ops.erase(std::remove(ops.begin(), ops.end(), "evaluate_script"), ops.end());
  EXPECT_EQ(ops, (std::vector<std::string>{"set_size", "show"})) << "placed before it shows, and only what changed";
  ASSERT_EQ(overlay->scripts.size(), 2u) << "handed the shot at once";
  EXPECT_NE(overlay->scripts.back().find(R"("dst":{"height":40.0,"width":300.0,"x":960.0,"y":302.0})"),
            std::string::npos)
      << overlay->scripts.back();
  EXPECT_NE(overlay->scripts.back().find(R"("src":{"height":480.0,"width":640.0,"x":50.0,"y":32.0})"),
            std::string::npos)
      << overlay->scripts.back();
  land(2);
  ASSERT_TRUE(flow.app->run_until(
      [&] {
        const auto names = flow.event_names();
        return std::count(names.begin(), names.end(), "appshots:handoff") == 1;
      },
      std::chrono::seconds(30)));

  // A while without shots: the window goes, and its page's process with it.
  flow.pass(kOverlayReleaseAfter - std::chrono::milliseconds(1));
  EXPECT_TRUE(flow.app->window_state(kOverlayLabel));
  flow.pass(std::chrono::milliseconds(1));
  ASSERT_TRUE(flow.overlay_gone());
  EXPECT_FALSE(appshot_overlay_page_ready());
  // The next shot builds it again and waits for its page; its flights count
  // from 1 again.
  capture_appshot(flow.ctx, 0, std::nullopt);
  overlay = flow.app->window_state(kOverlayLabel);
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(overlay->scripts.empty()) << "parked until the page has loaded";
  flow.app->play_page_load(std::string(kOverlayLabel), platform::PageLoadPhase::finished);
  EXPECT_EQ(flow.app->window_state(kOverlayLabel)->scripts.size(), 1u);
  land(1);
  EXPECT_TRUE(flow.took_off());
  ASSERT_TRUE(flow.app->run_until(
      [&] {
        const auto names = flow.event_names();
        return std::count(names.begin(), names.end(), "appshots:handoff") == 2;
      },
      std::chrono::seconds(30)));
}

TEST(AppshotCapture, ACardFliesToWhereTheComposerIsAtTakeOff) {
  struct Case {
    std::string name;
    platform::Point main_at;
    platform::Rect frame;  // the window's, after take-off
    std::string retarget;  // none: not aimed anew
  };
  // The window first covers (50, 18, 740 x 580), the way from the window
  // (100, 50, 640 x 480) to the slot at (210, 120).
  const Case cases[] = {
      {"not moved", {200, 100}, {{50, 18}, {740, 580}}, ""},
      {"moved inside the box", {250, 150}, {{50, 18}, {740, 580}},
       R"({"dst":{"height":40,"width":300,"x":210,"y":152},"shift":{"x":0,"y":0}})"},
      // The slot's way reaches past the window's right and bottom edges
      // (and stops at the screen's bottom, 900): the window grows there.
      {"moved outside the box", {1200, 800}, {{50, 18}, {1490, 851}},
       R"({"dst":{"height":40,"width":300,"x":1160,"y":802},"shift":{"x":0,"y":0}})"},
      // Up and left, to the screen's corner: the window's corner moves, and
      // the card, given in its new terms, stays where it is on the screen.
      {"moved to the screen's corner", {0, 0}, {{0, 14}, {790, 584}},
       R"({"dst":{"height":40,"width":300,"x":10,"y":6},"shift":{"x":50,"y":4}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlyInFlow flow;
    capture_appshot(flow.ctx, 0, std::nullopt);
    flow.app->play_page_load(std::string(kOverlayLabel), platform::PageLoadPhase::finished);
    ASSERT_TRUE(flow.app->window("main")->set_position(c.main_at));
    overlay_says(*flow.app, kCardReadyEvent, {{"flight", 1}});
    ASSERT_TRUE(flow.took_off());
    const auto overlay = flow.app->window_state(kOverlayLabel);
    EXPECT_EQ(overlay->frame, c.frame);
    if (c.retarget.empty()) {
      EXPECT_EQ(overlay->scripts.size(), 1u);
    } else {
      ASSERT_EQ(overlay->scripts.size(), 2u);
      EXPECT_EQ(overlay->scripts.back(), fly_to_script(c.retarget));
    }
  }
}

// The request ids of the shots that started and of those handed over, in
// order.
std::vector<std::string> request_ids_of(const Flow& flow, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& e : flow.emits()) {
    if (e["event"] == event) out.push_back(e["payload"]["requestId"].get<std::string>());
  }
  return out;
}

TEST(AppshotCapture, EveryShotOfSeveralInARowReachesTheComposer) {
  FlyInFlow flow;
  auto handed = [&] { return request_ids_of(flow, "appshots:handoff"); };
  auto started = [&] { return request_ids_of(flow, "appshots:capture_starting"); };
  auto mains = [&] {
    const auto ops = fly_in_ops(*flow.app);
    return std::count(ops.begin(), ops.end(), "main show");
  };
  // Two shots while the page loads: the first waits, is replaced, and goes
  // to the composer at once; only the second flies.
  capture_appshot(flow.ctx, 0, std::nullopt);
  capture_appshot(flow.ctx, 0, std::nullopt);
  EXPECT_EQ(handed(), std::vector<std::string>{started()[0]});
  flow.app->play_page_load(std::string(kOverlayLabel), platform::PageLoadPhase::finished);
  EXPECT_EQ(flow.app->window_state(kOverlayLabel)->scripts.size(), 1u);
  overlay_says(*flow.app, kCardReadyEvent, {{"flight", 1}});
  ASSERT_TRUE(flow.took_off());

  // A third while the second is on its way, of a window elsewhere, so that
  // the overlay is placed for its way: the second card lands at once where
  // the slot is (given in the new frame's terms, the window having moved
  // from (50, 18) to (180, 18)), and its shot is handed over.
  {
    std::lock_guard lock(flow.desktop->mutex);
    flow.desktop->located->value().x = 400;
  }
  capture_appshot(flow.ctx, 0, std::nullopt);
  EXPECT_EQ(handed(), (std::vector<std::string>{started()[0], started()[1]}));
  auto overlay = flow.app->window_state(kOverlayLabel);
  EXPECT_EQ(overlay->frame, (platform::Rect{{180, 18}, {910, 580}}));
  ASSERT_EQ(overlay->scripts.size(), 2u);
  EXPECT_TRUE(overlay->scripts.back().starts_with(
      fly_to_script(R"({"dst":{"height":40,"width":300,"x":30,"y":102},"shift":{"x":-130,"y":0}})") +
      ";window.__appshotFlyGeom"))
      << overlay->scripts.back().substr(0, 200);

  // A fourth before the third's card is ready: the third is handed over
  // too, without bringing window "main" over a window whose card is not
  // drawn yet; the same frame, so nothing to re-aim.
  const auto mains_before = mains();
  capture_appshot(flow.ctx, 0, std::nullopt);
  EXPECT_EQ(handed(), (std::vector<std::string>{started()[0], started()[1], started()[2]}));
  EXPECT_EQ(mains(), mains_before);
  overlay = flow.app->window_state(kOverlayLabel);
  ASSERT_EQ(overlay->scripts.size(), 3u);
  EXPECT_TRUE(overlay->scripts.back().starts_with("window.__appshotFlyGeom")) << overlay->scripts.back().substr(0, 120);

  // The last lands: every shot handed over once, in order, and late
  // notices of the replaced flights hand over nothing more.
  overlay_says(*flow.app, kCardLandedEvent, {{"flight", 2}});
  overlay_says(*flow.app, kFlightEndedEvent, {{"flight", 1}});
  overlay_says(*flow.app, kCardReadyEvent, {{"flight", 3}});
  overlay_says(*flow.app, kCardLandedEvent, {{"flight", 3}});
  overlay_says(*flow.app, kFlightEndedEvent, {{"flight", 3}});
  EXPECT_EQ(handed(), started());
  EXPECT_EQ(started().size(), 4u);
  flow.pass(appshot_flight_bound("{}"));
  EXPECT_EQ(handed(), started());
}

// The card shows the desktop's quick copy of the capture; the composer is
// given the PNG file. Without a copy the card shows the PNG.
TEST(AppshotCapture, TheCardShowsTheQuickCopyAndTheComposerThePng) {
  for (const bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "with a copy" : "without");
    FlyInFlow flow;
    if (copy) flow.desktop->card_jpeg = std::string("\xff\xd8\xff\xe0", 4);
    capture_appshot(flow.ctx, 0, std::nullopt);
    flow.app->play_page_load(std::string(kOverlayLabel), platform::PageLoadPhase::finished);
    const auto scripts = flow.app->window_state(kOverlayLabel)->scripts;
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find(image_chunk_script(copy ? "/9j/4A==" : "iVBORw0KGgo=")), std::string::npos)
        << scripts[0];
    const auto events = flow.emits();
    const fs::path png = events[1]["payload"]["screenshotPath"].get<std::string>();
    EXPECT_EQ(testing_support::read_file(png), std::string("\x89PNG\r\n\x1a\n", 8));
  }
}

TEST(AppshotCapture, ACardOnItsWayFollowsTheComposerUntilItLands) {
  FlyInFlow flow;
  capture_appshot(flow.ctx, 0, std::nullopt);
  flow.app->play_page_load(std::string(kOverlayLabel), platform::PageLoadPhase::finished);
  overlay_says(*flow.app, kCardReadyEvent, {{"flight", 1}});
  ASSERT_TRUE(flow.took_off());
  auto scripts = [&] { return flow.app->window_state(kOverlayLabel)->scripts; };
  flow.pass(std::chrono::milliseconds(200));
  EXPECT_EQ(scripts().size(), 1u) << "nothing moved: nothing to re-aim";

  // Window "main" is dragged while the card flies: the card follows it, the
  // window growing where the slot's way leaves it.
  ASSERT_TRUE(flow.app->window("main")->set_position({250, 150}));
  flow.pass(std::chrono::milliseconds(50));
  ASSERT_EQ(scripts().size(), 2u);
  EXPECT_EQ(scripts().back(), fly_to_script(R"({"dst":{"height":40,"width":300,"x":210,"y":152},"shift":{"x":0,"y":0}})"));
  ASSERT_TRUE(flow.app->window("main")->set_position({1200, 800}));
  flow.pass(std::chrono::milliseconds(50));
  ASSERT_EQ(scripts().size(), 3u);
  EXPECT_EQ(scripts().back(), fly_to_script(R"({"dst":{"height":40,"width":300,"x":1160,"y":802},"shift":{"x":0,"y":0}})"));
  EXPECT_EQ(flow.app->window_state(kOverlayLabel)->frame, (platform::Rect{{50, 18}, {1490, 851}}));

  // Landed, the card is the composer's: a move after that aims nothing.
  overlay_says(*flow.app, kCardLandedEvent, {{"flight", 1}});
  ASSERT_TRUE(flow.app->window("main")->set_position({300, 100}));
  flow.pass(std::chrono::milliseconds(500));
  EXPECT_EQ(scripts().size(), 3u);
}

// The card in its slot hands the shot over, but not before the composer
// expects it: 551 ms after the take-off. A page that draws slower hands over
// as its card reaches the slot.
TEST(AppshotCapture, TheShotIsHandedOverWithItsCardInTheSlotAndNotBeforeItsTime) {
  struct Case {
    const char* what;
    int in_slot_after_ms;
    int handed_at_ms;
  };
  for (const Case& c : {Case{"at the page's pace", 470, 551}, Case{"on a slow page", 900, 900}}) {
    SCOPED_TRACE(c.what);
    FlyInFlow flow;
    capture_appshot(flow.ctx, 0, std::nullopt);
    flow.app->play_page_load(std::string(kOverlayLabel), platform::PageLoadPhase::finished);
    overlay_says(*flow.app, kCardReadyEvent, {{"flight", 1}});
    ASSERT_TRUE(flow.took_off());
    auto handoffs = [&] {
      const auto names = flow.event_names();
      return std::count(names.begin(), names.end(), "appshots:handoff");
    };
    flow.pass(std::chrono::milliseconds(c.in_slot_after_ms));
    overlay_says(*flow.app, kCardLandedEvent, {{"flight", 1}});
    int at = c.in_slot_after_ms;
    if (c.handed_at_ms > at) {
      flow.pass(std::chrono::milliseconds(c.handed_at_ms - 1 - at));
      EXPECT_EQ(handoffs(), 0) << "at " << c.handed_at_ms - 1 << " ms";
      flow.pass(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(handoffs(), 1);
    overlay_says(*flow.app, kFlightEndedEvent, {{"flight", 1}});
    flow.pass(appshot_flight_bound("{}"));
    EXPECT_EQ(handoffs(), 1) << "once";
  }
}

// The composer expects the shot 551 ms after the card's flight began, which
// is when the page says its card is ready. The shell's look at where window
// "main" is, made at the take-off, waits for the X server behind the
// overlay's frames; the time it takes is not added to the hand-off's.
TEST(AppshotCapture, TheHandOffIsTimedFromTheCardsNoticeHoweverLongTheTakeOffLooks) {
  FlyInFlow flow;
  capture_appshot(flow.ctx, 0, std::nullopt);
  flow.app->play_page_load(std::string(kOverlayLabel), platform::PageLoadPhase::finished);
  flow.app->before_next_operation("frame", "main", [&] { flow.clock->advance(std::chrono::milliseconds(40)); });
  overlay_says(*flow.app, kCardReadyEvent, {{"flight", 1}});
  ASSERT_TRUE(flow.took_off());
  auto handoffs = [&] {
    const auto names = flow.event_names();
    return std::count(names.begin(), names.end(), "appshots:handoff");
  };
  // The card reaches its slot at the page's pace, 470 ms after its notice.
  flow.pass(std::chrono::milliseconds(430));
  overlay_says(*flow.app, kCardLandedEvent, {{"flight", 1}});
  flow.pass(std::chrono::milliseconds(80));
  EXPECT_EQ(handoffs(), 0) << "at 550 ms";
  flow.pass(std::chrono::milliseconds(1));
  EXPECT_EQ(handoffs(), 1) << "at 551 ms";
}

// Where the desktop hands over the card's copy before the PNG is encoded,
// the card is on its way while the file is written; the composer is handed
// the shot only once the file is in place and announced, and a file that
// could not be written hands nothing over.
TEST(AppshotCapture, TheCardFliesWhileThePngIsWrittenAndItsHandOffWaitsForTheFile) {
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "written" : "not written");
    FlyInFlow flow;
    flow.desktop->card_jpeg = std::string("\xff\xd8\xff\xe0", 4);
    capture_appshot(flow.ctx, 0, std::nullopt);
    flow.app->play_page_load(std::string(kOverlayLabel), platform::PageLoadPhase::finished);
    overlay_says(*flow.app, kCardReadyEvent, {{"flight", 1}});
    overlay_says(*flow.app, kCardLandedEvent, {{"flight", 1}});
    overlay_says(*flow.app, kFlightEndedEvent, {{"flight", 1}});
    ASSERT_TRUE(flow.wait_for_event("appshots:handoff"));

    std::size_t scripts_while_writing = 0;
    std::vector<std::string> names_while_writing;
    flow.desktop->on_write_png = [&] {
      // Still in the capture: the card already has its picture and the
      // flight goes as far as it may.
      scripts_while_writing = flow.app->window_state(kOverlayLabel)->scripts.size();
      overlay_says(*flow.app, kCardReadyEvent, {{"flight", 2}});
      flow.pass(std::chrono::milliseconds(600));
      overlay_says(*flow.app, kCardLandedEvent, {{"flight", 2}});
      overlay_says(*flow.app, kFlightEndedEvent, {{"flight", 2}});
      names_while_writing = flow.event_names();
    };
    if (!written) flow.desktop->png_bytes = core::fail("disk full");
    capture_appshot(flow.ctx, 0, std::nullopt);
    EXPECT_EQ(scripts_while_writing, 2u) << "the card was handed its picture before the file was written";
    EXPECT_EQ(std::count(names_while_writing.begin(), names_while_writing.end(), "appshots:handoff"), 1)
        << "only the first shot's, though the second's card has landed";
    flow.pass(appshot_flight_bound("{}"));
    auto names = flow.event_names();
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(names_while_writing.size()));
    if (written) {
      EXPECT_EQ(names, (std::vector<std::string>{"appshots:image_ready", "appshots:handoff", "appshots:text_ready",
                                                 "appshots:capture_ready"}));
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"appshots:error"});
    }
  }
}

TEST(AppshotCapture, APageThatNeverSaysTakesOffAndHandsOffByItsBounds) {
  FlyInFlow flow;
  capture_appshot(flow.ctx, 0, std::nullopt);
  flow.app->play_page_load(std::string(kOverlayLabel), platform::PageLoadPhase::finished);
  // No card-ready notice: the shot takes off 3 s after the start all the same.
  flow.pass(std::chrono::milliseconds(2999));
  EXPECT_FALSE(flow.took_off());
  flow.pass(std::chrono::milliseconds(1));
  ASSERT_TRUE(flow.app->run_until([&] { return flow.took_off(); }, std::chrono::seconds(30)));
  // No landing notice: the hand-off comes at the bound after take-off.
  const auto bound = appshot_flight_bound(R"({"durationMs":580})");
  flow.pass(bound - std::chrono::milliseconds(1));
  auto names = flow.event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "appshots:handoff"), 0);
  flow.pass(std::chrono::milliseconds(1));
  ASSERT_TRUE(flow.wait_for_event("appshots:handoff"));
  ASSERT_TRUE(flow.app->run_until([&] { return !flow.app->window_state(kOverlayLabel)->visible; },
                                  std::chrono::seconds(30)));
  // A notice that comes after the bound hands off nothing more.
  overlay_says(*flow.app, kFlightEndedEvent, {{"flight", 1}});
  names = flow.event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "appshots:handoff"), 1);
}

// The page's card paints its shadow around it (48 points beside, 30 above,
// 66 below at scale 1), lifts by 28 at 0.72 and bounces to 1.03 of the slot's
// scale: the box holds all of it, 2 points more, in whole points.
TEST(AppshotOverlay, TheFlightBoxHoldsAllTheCardPaintsOnItsWay) {
  struct Case {
    std::string name;
    platform::Rect from, to, want;
  };
  const platform::Rect screen{{0, 0}, {1920, 1080}};
  const Case cases[] = {
      // x from the window's shadow (452 - 48 ... 1148) and the bounce at the
      // slot (250 -/+ 1.03 x 0.5 x 348), y from the window's shadow above
      // (400 - 30) to the bounce below the slot (920 + 1.03 x 0.1 x 266).
      {"down and left", {{500, 400}, {600, 400}}, {{100, 900}, {300, 40}}, {{68, 368}, {1082, 582}}},
      // A window narrower than the slot: the card and its shadow grow on the
      // way, to 3.09 x 98 either side of the slot's centre; the lift reaches
      // highest.
      {"scaled up", {{800, 300}, {100, 40}}, {{400, 800}, {300, 40}}, {{245, 254}, {705, 657}}},
      {"cut at the screen's edges", {{10, 10}, {1900, 1000}}, {{100, 1040}, {300, 40}}, screen},
      {"fractions rounded outwards", {{100.5, 100.5}, {200, 100}}, {{300.25, 400.25}, {100, 50}},
       {{50, 62}, {379, 425}}},
      {"outside the screen", {{3000, 3000}, {10, 10}}, {{4000, 4000}, {10, 10}}, screen},
  };
  for (const auto& c : cases) EXPECT_EQ(flight_box(c.from, c.to, screen), c.want) << c.name;
}

TEST(AppshotOverlay, TheFlightBoundGivesASlowPageTwoFramesASecond) {
  struct Case {
    std::string_view geometry;
    std::int64_t ms;
  };
  const Case cases[] = {
      {R"({"durationMs":580})", 6500},   // 12 steps of 50 ms and the first frame
      {R"({"durationMs":2500})", 25500},
      {R"({"durationMs":0})", 6500},     {R"({"durationMs":"580"})", 6500},
      {R"({})", 6500},                   {"not json", 6500},
      {R"({"durationMs":1e9})", 600500},  // a minute at most
  };
  for (const auto& c : cases) EXPECT_EQ(appshot_flight_bound(c.geometry).count(), c.ms) << c.geometry;
}

TEST(AppshotCapture, SkippedRequestAndUnloadedPageHandOffDirectly) {
  Flow flow;
  platform::WindowDescription main;
  main.label = "main";
  ASSERT_TRUE(flow.app->create_window(main));
  flow.app->set_monitors({platform::Monitor{"a", {{0, 0}, {800, 600}}, {{0, 0}, {800, 600}}, 1.0, true}});
  flow.state->report_composer_slot({1, 2, 3, 4});
  // The page never loads: the watchdog hands off after 2 s, once.
  capture_appshot(flow.ctx, 0, std::nullopt);
  ASSERT_TRUE(flow.wait_for_event("appshots:handoff"));
  const auto log = flow.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "[appshot-overlay] 页面加载超时，兜底 handoff"), log.end());
  EXPECT_FALSE(flow.app->calls("focus").empty()) << "a direct handoff brings window main forward";
}

TEST(AppshotCapture, NoTransparentOverlayMeansDirectHandoff) {
  Flow flow;
  platform::WindowDescription main;
  main.label = "main";
  ASSERT_TRUE(flow.app->create_window(main));
  flow.app->set_monitors({platform::Monitor{"a", {{0, 0}, {800, 600}}, {{0, 0}, {800, 600}}, 1.0, true}});
  flow.state->report_composer_slot({1, 2, 3, 4});
  flow.desktop->transparency = false;
  capture_appshot(flow.ctx, 0, std::nullopt);
  EXPECT_EQ(flow.event_names()[2], "appshots:handoff");
  EXPECT_FALSE(flow.app->window_state(kOverlayLabel)) << "no overlay that would cover the screen";
}

TEST(AppshotCapture, FailuresEndWithOneErrorEvent) {
  struct Case {
    std::string name;
    core::Result<std::optional<AppshotWindow>> located;
    std::int32_t pid;
    std::optional<std::string> app_name;
    std::string png;
    nlohmann::json expected;
  };
  const std::string nul_png = std::string("\x89PNG", 4);
  const std::vector<Case> cases = {
      {"frontmost without window", std::optional<AppshotWindow>(), -5, std::nullopt, nul_png,
       {{"code", "no_target"}, {"message", "没有可截取的前台窗口（或当前前台就是 Tolvane 自身）。"}}},
      {"pid without window, no name", std::optional<AppshotWindow>(), 999, std::nullopt, nul_png,
       {{"code", "no_target"}, {"message", "The selected app is no longer open"}, {"reasonCode", "app_closed"}}},
      {"pid without window, named", std::optional<AppshotWindow>(), 999, std::string("Mail"), nul_png,
       {{"appName", "Mail"}, {"code", "no_target"}, {"message", "Mail is no longer open"}, {"reasonCode", "app_closed"}}},
      {"locate timed out", core::fail(core::ErrorKind::timed_out, "/usr/bin/swift timed out after 30s"), 0, std::nullopt, nul_png,
       {{"code", "locate_failed"},
        {"message",
         "/usr/bin/swift timed out after 30s The first Appshot after launch compiles helper code and can be slow; try "
         "the hotkey again in a few seconds."}}},
      {"locate failed", core::fail("swift exited with status 1"), 0, std::nullopt, nul_png,
       {{"code", "locate_failed"}, {"message", "swift exited with status 1"}}},
      {"empty picture", std::optional<AppshotWindow>(editor_window()), 0, std::nullopt, "",
       {{"code", "capture_failed"}, {"message", "截图文件为空（窗口可能已关闭或不可见）。"}}},
  };
  for (const auto& c : cases) {
    Flow flow;
    flow.desktop->located = c.located;
    flow.desktop->png_bytes = c.png;
    capture_appshot(flow.ctx, c.pid, c.app_name);
    const auto events = flow.emits();
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[1]["event"], "appshots:error") << c.name;
    auto payload = events[1]["payload"];
    payload.erase("requestId");
    EXPECT_EQ(payload, c.expected) << c.name;
  }
}

// The macOS form's own texts are the fixed Chinese ones; a desktop whose
// messages follow the shell's language (Linux) says them in English when the
// shell is in English.
TEST(AppshotCapture, TheShellsOwnTextsFollowTheShellLanguageWhereTheDesktopSaysSo) {
  const std::string no_window_zh = "没有可截取的前台窗口（或当前前台就是 Tolvane 自身）。";
  const std::string no_window_en = "No window in front to capture (or the window in front is Tolvane itself).";
  const std::string empty_zh = "截图文件为空（窗口可能已关闭或不可见）。";
  const std::string empty_en = "The shot is empty (the window may have closed or be hidden).";
  struct Case {
    bool follows;
    std::optional<std::string> language;  // the file's bytes; none: no file
    bool window;                          // a window in front whose shot is empty
    std::string code;
    std::string message;
  };
  for (const Case& c : {Case{false, "en", false, "no_target", no_window_zh},
                        Case{true, "en", false, "no_target", no_window_en},
                        Case{true, "zh", false, "no_target", no_window_zh},
                        Case{true, std::nullopt, false, "no_target", no_window_zh},
                        Case{true, "en\n", false, "no_target", no_window_zh},
                        Case{false, "en", true, "capture_failed", empty_zh},
                        Case{true, "en", true, "capture_failed", empty_en},
                        Case{true, "zh", true, "capture_failed", empty_zh}}) {
    SCOPED_TRACE(std::string(c.follows ? "follows, " : "fixed, ") + c.language.value_or("no file") +
                 (c.window ? ", empty shot" : ", no window"));
    Flow flow;
    const fs::path data = flow.home.root() / "data";
    fs::create_directories(data);
    if (c.language) testing_support::write_file(data / "shell-language", *c.language);
    flow.desktop->follows_shell_language = c.follows;
    if (c.window) {
      flow.desktop->located = std::optional<AppshotWindow>(editor_window());
      flow.desktop->png_bytes = "";
    } else {
      flow.desktop->located = std::optional<AppshotWindow>();
    }
    capture_appshot(flow.ctx, 0, std::nullopt);
    const auto events = flow.emits();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["payload"]["message"], c.message);
    EXPECT_EQ(events[1]["payload"]["code"], c.code);
  }
}

// A name taken before the shot is written: only a file of ours with one link
// is replaced; a pipe there neither holds the capture nor is opened, and a
// file linked from elsewhere keeps its content and mode.
TEST(AppshotCapture, ANameTakenBeforeTheShotIsOnlyReplacedWhenItIsOurs) {
  testing_support::TempDir outside;
  testing_support::write_file(outside / "kept.png", "kept");
  ::chmod((outside / "kept.png").c_str(), 0644);
  struct Case {
    std::string name;
    std::function<void(const fs::path& shot)> take;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) {}, true},
      {"an older shot of ours", [](const fs::path& shot) { testing_support::write_file(shot, "old"); }, true},
      {"a pipe", [](const fs::path& shot) { ASSERT_EQ(::mkfifo(shot.c_str(), 0600), 0); }, false},
      {"a second link to a file outside",
       [&](const fs::path& shot) { fs::create_hard_link(outside / "kept.png", shot); }, false},
      {"a link to a file outside",
       [&](const fs::path& shot) { fs::create_symlink(outside / "kept.png", shot); }, false},
      {"a folder", [](const fs::path& shot) { fs::create_directory(shot); }, false},
  };
  // Far past every request id made so far, so that the name is known.
  std::int64_t ms = 4'000'000'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow;
    flow.set_clock(std::make_shared<core::FakeClock>(++ms));
    flow.desktop->png_bytes = std::string("\x89PNG shot");
    const auto dir = ensure_appshots_dir();
    ASSERT_TRUE(dir);
    const fs::path shot = *dir / fmt::format("appshot-{}.png", ms);
    c.take(shot);
    // Open for reading, so that a writer that opens the pipe is not held.
    core::UniqueFd reader(::open(shot.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    capture_appshot(flow.ctx, 0, std::nullopt);
    const auto events = flow.emits();
    ASSERT_GE(events.size(), 2u);
    if (c.replaced) {
      EXPECT_EQ(events.back()["event"], "appshots:capture_ready");
      EXPECT_EQ(testing_support::read_file(shot), "\x89PNG shot");
      EXPECT_EQ(mode_of(shot), 0600u);
    } else {
      ASSERT_EQ(events[1]["event"], "appshots:error");
      EXPECT_EQ(events[1]["payload"]["code"], "capture_failed");
      EXPECT_EQ(events[1]["payload"]["message"], "截图未写入: " + shot.string() + " is not a file of ours");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(*dir), fs::directory_iterator()), 1) << "nothing left beside";
  }
  EXPECT_EQ(testing_support::read_file(outside / "kept.png"), "kept");
  EXPECT_EQ(mode_of(outside / "kept.png"), 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

TEST(AppshotCapture, RequestIdsStayUniqueWithinOneMillisecond) {
  core::FakeClock clock(1'750'000'000'000);
  const std::string a = next_request_id(clock), b = next_request_id(clock);
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_plain_request_id(a) && is_plain_request_id(b));
}

TEST(AppshotCapture, SettingsReadAtEveryCapture) {
  Flow flow;
  const fs::path data = flow.home.root() / "data";
  fs::create_directories(data);
  struct Case {
    std::string config;
    bool is_new;
  };
  for (const Case& c : {Case{R"({"appshots":{"targetSession":"new"}})", true},
                        Case{R"({"appshots":{"targetSession":"New"}})", false},
                        Case{R"({"appshots":{"targetSession":true}})", false}, Case{"not json", false}}) {
    testing_support::write_file(data / "config.json", c.config);
    EXPECT_EQ(read_target_session_is_new(), c.is_new) << c.config;
  }
}

// ------------------------------------------------------------ macOS forms

TEST(AppshotLocate, OutputTable) {
  struct Case {
    std::string output;
    std::string expect;  // "none", "error:<text prefix>", or "pid/windowId/app/bundle/title/x"
  };
  const std::vector<Case> cases = {
      {R"({"found":false})", "none"},
      {R"({"found":false,"pid":3})", "none"},
      {R"({"found":true,"windowId":5})", "error:窗口定位结果缺少 pid"},
      {R"({"found":true,"pid":5})", "error:窗口定位结果缺少 windowId"},
      {R"({"found":true,"pid":5,"windowId":5.0})", "error:解析窗口定位结果失败: "},
      {R"({"found":true,"pid":5,"windowId":9,"x":10,"layer":3,"bundleId":"","title":""})", "5/9//-//10"},
      {R"({"found":true,"pid":5,"windowId":9,"appName":"Notes","bundleId":"com.n","title":"T","x":null})",
       "5/9/Notes/com.n/T/0"},
      {R"([true,6,8,1,2,3,4,"A","b","c"])", "6/8/A/b/c/1"},
      {"{\"found\":false}\nmore", "error:解析窗口定位结果失败: "},
      {R"({"found":false,"found":false})", "error:解析窗口定位结果失败: "},
      {"", "error:解析窗口定位结果失败: "},
      {R"({"pid":1})", "error:解析窗口定位结果失败: "},
  };
  for (const auto& c : cases) {
    auto got = read_locate_output(c.output);
    std::string text;
    if (!got) {
      text = "error:" + got.error().text();
    } else if (!*got) {
      text = "none";
    } else {
      const auto& w = **got;
      text = fmt::format("{}/{}/{}/{}/{}/{}", w.pid, w.window_id, w.app_name, w.bundle_id.value_or("-"),
                         w.window_title.value_or("-"), w.x);
    }
    EXPECT_TRUE(text.starts_with(c.expect)) << c.output << " -> " << text;
  }
  // The reading error shows the whole output.
  auto second_line = read_locate_output("{\"found\":false}\nmore");
  ASSERT_FALSE(second_line);
  EXPECT_NE(second_line.error().text().find("(输出: {\"found\":false}\nmore)"), std::string::npos) << second_line.error();
}

TEST(AppshotMacos, ProgramsRunWithTheirArguments) {
  testing_support::IsolatedHome home;
  testing_support::TempDir bin;
  const std::string swift = testing_support::write_stand_in(
      bin.path(), "swift",
      {{"-e *AXUIElementCreateApplication*", "Save\nSave\nCancel", 0, ""},
       {"-e *targetPid: Int32 = 42*", R"({"found":true,"pid":42,"windowId":7,"x":1,"y":2,"width":3,"height":4})", 0, ""},
       {"-e *", R"({"found":false})", 0, ""}});
  const std::string screencapture = testing_support::write_stand_in(bin.path(), "screencapture", {{"*", "", 0, ""}});
  const std::string defaults = testing_support::write_stand_in(bin.path(), "defaults", {{"read *", "1\n", 0, ""}});
  core::ScopedProgramPath a("swift", swift), b("screencapture", screencapture), d("defaults", defaults);
  core::ScopedEnv env;
  env.set("KEELWORK_BUNDLE_ID", "odd\"id\\x");

  auto desktop = make_macos_appshot_desktop();
  auto located = desktop->locate_front_window(42);
  ASSERT_TRUE(located && *located) << (located ? "none" : located.error().text());
  EXPECT_EQ((*located)->window_id, 7);
  EXPECT_FALSE(*desktop->locate_front_window(0));
  ASSERT_TRUE(desktop->capture_window(**located, "/tmp/x y.png"));
  EXPECT_EQ(testing_support::stand_in_log(bin.path(), "screencapture"), "-l 7 -o -x -t png /tmp/x y.png\n");
  EXPECT_TRUE(desktop->reduce_motion());
  EXPECT_EQ(desktop->accessibility_text(42, std::nullopt)->text, "Save\nSave\nCancel");
  // The bundle id lands escaped inside its string literal.
  EXPECT_NE(window_locate_script(0, 1, "odd\"id\\x").find(R"(let ownBundleId = "odd\"id\\x")"), std::string::npos);
  EXPECT_NE(vision_script("/a\"b.png").find(R"(let path = "/a\"b.png")"), std::string::npos);
}

TEST(AppshotFiles, DataUrlsAndConfinedReads) {
  testing_support::IsolatedHome home;
  auto dir = ensure_appshots_dir();
  ASSERT_TRUE(dir);
  testing_support::write_file(*dir / "empty.png", "");
  testing_support::write_file(*dir / "shot.png", "abc");
  testing_support::write_file(home.root() / "secret.png", "secret");
  fs::create_symlink(home.root() / "secret.png", *dir / "link.png");
  fs::create_hard_link(home.root() / "secret.png", *dir / "second-link.png");
  ASSERT_EQ(::mkfifo((*dir / "pipe.png").c_str(), 0600), 0);
  fs::create_directories(*dir / "sub.png");

  EXPECT_EQ(*read_image_data_url((*dir / "empty.png").string()), "data:image/png;base64,");
  EXPECT_EQ(*read_image_data_url((*dir / "shot.png").string()), "data:image/png;base64,YWJj");
  EXPECT_TRUE(read_image_data_url((*dir / "missing.png").string()).error().text().starts_with("读取截图失败: "));
  EXPECT_TRUE(read_image_data_url((*dir / "sub.png").string()).error().text().ends_with("(os error 21)"));
  EXPECT_EQ(read_image_data_url(std::string("a\0b", 3)).error().text(), "读取截图失败: file name contained an unexpected NUL byte");

  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {(*dir / "shot.png").string(), true},
      {(*dir / ".." / "secret.png").string(), false},
      {(*dir / "sub.png" / ".." / "shot.png").string(), true},
      {(home.root() / "secret.png").string(), false},
      {(*dir / "link.png").string(), false},
      {(*dir / "pipe.png").string(), false},
      {(*dir / "second-link.png").string(), false},
      {(*dir / "sub.png").string(), false},
      {(*dir / "shot.txt").string(), false},
  };
  for (const auto& c : cases) {
    auto got = read_confined_image_data_url(c.path, *dir);
    EXPECT_EQ(static_cast<bool>(got), c.allowed) << c.path << ": " << (got ? *got : got.error().text());
    if (!got) {
      EXPECT_TRUE(got.error().text().starts_with("读取截图失败: ")) << got.error();
    }
  }
}

TEST(AppshotFiles, FolderAndShotsAreTheUsersAlone) {
  const mode_t old_mask = ::umask(022);
  {
    // In the data folder: made 0700 (an earlier, wider one narrowed), and a
    // shot 0600 whoever wrote it.
    Flow flow;
    const fs::path dir = flow.home.root() / "data" / "appshots";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    capture_appshot(flow.ctx, 0, std::nullopt);
    ASSERT_EQ(flow.event_names().back(), "appshots:capture_ready");
    EXPECT_EQ(mode_of(dir), 0700u);
    const std::string png = flow.emits()[1]["payload"]["screenshotPath"];
    EXPECT_EQ(mode_of(png), 0600u);
  }
  {
    // No data folder and no home: the shared temporary folder, where the
    // folder must be a real folder of this user's.
    testing_support::IsolatedHome home;
    testing_support::TempDir tmp;
    home.env().unset("KEELWORK_DATA_DIR").unset("HOME").set("TMPDIR", tmp.path().string());
    const fs::path dir = tmp / "appshots";
    auto made = ensure_appshots_dir();
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, dir);
    EXPECT_EQ(mode_of(dir), 0700u);

    fs::permissions(dir, fs::perms(0777));
    ASSERT_TRUE(ensure_appshots_dir());
    EXPECT_EQ(mode_of(dir), 0700u) << "a folder of ours left open is narrowed";

    fs::remove(dir);
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", dir);
    auto linked = ensure_appshots_dir();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().text(), "创建 appshots 目录失败: " + dir.string() + " is not a folder");
    fs::remove(dir);

    if (::geteuid() == 0) {
      fs::create_directory(dir);
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
      auto foreign = ensure_appshots_dir();
      ASSERT_FALSE(foreign);
      EXPECT_EQ(foreign.error().text(), "创建 appshots 目录失败: " + dir.string() + " is owned by another user");
    }
  }
  ::umask(old_mask);
}

// ------------------------------------------------------------ text

TEST(AppshotText, LinesAndLimits) {
  EXPECT_EQ(clean_accessibility_lines("a\r\n a \n\nb\na"), "a\nb");
  const std::string long_line(301, 'x');
  EXPECT_EQ(clean_accessibility_lines(long_line + "\n" + std::string(300, 'x')), std::string(300, 'x'));
  EXPECT_EQ(*finish_appshot_text(std::string(4000, 'y')), std::string(4000, 'y'));
  const std::string cut = *finish_appshot_text(std::string(4001, 'y'));
  EXPECT_EQ(cut, std::string(4000, 'y') + "\n\xE2\x80\xA6(truncated)");
  EXPECT_FALSE(finish_appshot_text(" \n\t "));
  // Characters, not bytes: 4001 two-byte letters keep 4000 of them.
  std::string wide;
  for (int i = 0; i < 4001; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(finish_appshot_text(wide)->size(), 8000 + std::string(kTruncatedSuffix).size());
}

TEST(AppshotText, AccessibilityElseOcrProgramElseSystem) {
  testing_support::TempDir dir;
  SimAppshotDesktop desktop;
  std::vector<std::string> log;
  auto sink = [&](const std::string& line) { log.push_back(line); };

  // 200 KiB of accessibility text, in distinct lines: kept, cut to 4000.
  std::string big;
  for (int i = 0; big.size() < 200 * 1024; ++i) big += fmt::format("line {} of the window\n", i);
  desktop.ax_text = big;
  auto text = extract_appshot_text(desktop, 1, std::nullopt, "/x.png", std::nullopt, sink);
  EXPECT_EQ(text.source, "ax");
  EXPECT_EQ(text.text->size(), 4000 + std::string(kTruncatedSuffix).size());

  struct Case {
    std::string ocr_out;
    int status;
    std::string expect_source;
    std::string expect_text;
    bool logged;
  };
  const std::vector<Case> cases = {
      {R"({"fullText":"  Hello  "})", 0, "ocr", "Hello", false},
      {"not json", 0, "ocr", "from the system", false},
      {R"({"other":1})", 0, "ocr", "from the system", false},
      {R"({"fullText":"   "})", 0, "ocr", "from the system", false},
      {"", 3, "ocr", "from the system", true},
  };
  for (const auto& c : cases) {
    log.clear();
    const auto program = testing_support::write_stand_in(dir.path(), "vision-ocr", {{"--photo *", c.ocr_out, c.status, ""}});
    desktop.ax_text = core::fail("no permission");
    desktop.ocr_text = std::string("from the system\n");
    auto got = extract_appshot_text(desktop, 1, std::nullopt, "/shot.png", fs::path(program), sink);
    EXPECT_EQ(got.source, c.expect_source) << c.ocr_out;
    EXPECT_EQ(got.text.value_or(""), c.expect_text) << c.ocr_out;
    EXPECT_EQ(log.front(), "[appshot] AX 文本提取失败: no permission");
    EXPECT_EQ(log.size(), c.logged ? 2u : 1u) << c.ocr_out;
  }
  desktop.ax_text = std::string();
  desktop.ocr_text = core::fail("swift crashed");
  log.clear();
  auto none = extract_appshot_text(desktop, 1, std::nullopt, "/shot.png", std::nullopt, sink);
  EXPECT_EQ(none.source, "none");
  EXPECT_FALSE(none.text);
  EXPECT_EQ(log, (std::vector<std::string>{"[appshot] OCR swift 兜底失败: swift crashed"}));
}

TEST(AppshotText, OcrProgramOnlyFromTheResources) {
  testing_support::TempDir res;
  EXPECT_FALSE(find_vision_ocr_program(std::nullopt));
  EXPECT_FALSE(find_vision_ocr_program(res.path()));
  testing_support::write_file(res.path() / "vision-ocr", "");
  EXPECT_EQ(*find_vision_ocr_program(res.path()), res.path() / "vision-ocr");
  fs::create_directories(res.path() / "scripts");
  testing_support::write_file(res.path() / "scripts" / "vision-ocr", "");
  EXPECT_EQ(*find_vision_ocr_program(res.path()), res.path() / "scripts" / "vision-ocr");
}

// Accessibility text that a cut-short walk gave, or that says little more
// than the window's title, is no reason to skip the picture: the OCR
// program runs too, and its text is taken when it reads clearly more. The
// program is asked for the languages in the order the window's script, else
// the system's language, gives.
TEST(AppshotText, ScantOrCutShortAccessibilityTextIsReadFromThePictureToo) {
  testing_support::TempDir dir;
  const std::string title = "Quarterly report";
  const std::string label = "Ready";
  const std::string full(300, 'x');
  const std::string page = "Quarterly report\nReady\n" + std::string(250, 'p');
  struct Case {
    const char* what;
    std::string ax;
    bool complete;
    std::string ocr;  // the program's fullText
    std::string source;
    std::string text;
    bool ocr_ran;
  };
  const std::vector<Case> cases = {
      {"a whole walk with much text", full, true, page, "ax", full, false},
      {"a cut-short walk, the picture reads clearly more", title + "\n" + label, false, page, "ocr", page, true},
      {"a whole walk of the title and a label", title + "\n" + label, true, page, "ocr", page, true},
      {"a cut-short walk, the picture reads no more", title + "\n" + label, false, "Quarterly report Ready", "ax",
       title + "\n" + label, true},
      {"a cut-short walk of much text, the picture reads less", full, false, page, "ax", full, true},
      {"a cut-short walk that read nothing", "", false, page, "ocr", page, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path ran = dir.path() / "ran";
    fs::remove(ran);
    const fs::path program = dir.path() / "vision-ocr";
    testing_support::write_file(program, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$VISION_OCR_LANGUAGES\" > '{}'\n"
                                                     "printf '%s\\n' '{}'\n",
                                                     ran.string(), nlohmann::json({{"fullText", c.ocr}}).dump()));
    fs::permissions(program, fs::perms::owner_all);
    SimAppshotDesktop desktop;
    desktop.ax_text = c.ax;
    desktop.ax_complete = c.complete;
    int before = 0;
    auto got = extract_appshot_text(desktop, 1, title, "/shot.png", program, [](const std::string&) {},
                                    [&] { ++before; });
    EXPECT_EQ(got.source, c.source);
    EXPECT_EQ(got.text.value_or(""), c.text);
    EXPECT_EQ(fs::exists(ran), c.ocr_ran);
    EXPECT_EQ(before, c.ocr_ran ? 1 : 0) << "the recogniser starts only for a shot that reads its picture";
    if (c.ocr_ran) {
      EXPECT_EQ(testing_support::read_file(ran), "eng,chi_sim\n") << "a Latin title";
    }
  }
}

TEST(AppshotText, LanguageOrderFromTheWindowsScriptElseTheSystemsLanguage) {
  struct Case {
    std::string known;
    std::string locale;
    std::string order;
  };
  const std::vector<Case> cases = {
      {"Quarterly report", "zh_CN.UTF-8", "eng,chi_sim"},
      {"季度报告", "en_US.UTF-8", "chi_sim,eng"},
      {"季度报告 - Editor", "C", "chi_sim,eng"},
      {"Weekly notes 周报", "zh_CN.UTF-8", "eng,chi_sim"},
      {"", "zh_CN.UTF-8", "chi_sim,eng"},
      {"12:30 - 2", "zh_TW.UTF-8", "chi_sim,eng"},
      {"", "en_GB.UTF-8", "eng,chi_sim"},
      {"", "", "eng,chi_sim"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ocr_language_order(c.known, c.locale), c.order) << c.known << " / " << c.locale;
  }
}

TEST(AppshotText, RealVisionOcrReadsRenderedWords) {
  testing_support::TempDir dir;
  const fs::path png = dir.path() / "words.png";
  auto rendered = core::run_to_completion(
      "convert", {"-size", "900x200", "xc:white", "-font", "DejaVu-Sans", "-fill", "black", "-pointsize", "32", "-annotate", "+20+70",
                  "Quarterly report ready", "-annotate", "+20+150", "Press the Submit button", png.string()});
  ASSERT_TRUE(rendered && rendered->status.success()) << (rendered ? rendered->stderr_text : rendered.error().text());
  const auto start = std::chrono::steady_clock::now();
  // The product's own limit is a timing goal; on a loaded machine the words
  // are still read, only later.
  auto out = core::run_command_with_timeout(WENDLE_VISION_OCR, {"--photo", png.string()}, 120);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out) << out.error();
  auto answer = nlohmann::json::parse(*out);
  const std::string full = answer.at("fullText");
  EXPECT_NE(full.find("Quarterly report ready"), std::string::npos) << full;
  EXPECT_NE(full.find("Submit button"), std::string::npos) << full;
  std::cerr << "vision-ocr took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// One request line to the resident recogniser and its answer line, read
// with a generous bound so that a recogniser that never answers fails the
// test instead of hanging it.
std::string ask_recogniser(const fs::path& socket, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// A runtime folder as the system makes one: the user's alone.
fs::path private_runtime_folder(const fs::path& dir) {
  const fs::path runtime = dir / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  return runtime;
}

// Starts the resident recogniser and waits until it serves at `socket`.
void start_serving(appshots::OcrRecogniser& recogniser, const fs::path& socket, pid_t& pid) {
  ASSERT_TRUE(recogniser.use(WENDLE_VISION_OCR));
  const auto running = recogniser.running();
  ASSERT_TRUE(running);
  pid = *running;
  ASSERT_TRUE(testing_support::eventually([&] { return fs::is_socket(socket) || !recogniser.running(); },
                                          std::chrono::seconds(60)));
  ASSERT_TRUE(fs::is_socket(socket)) << "the recogniser ended without serving";
}

// Starts the resident recogniser, which must serve at `socket`, asks it, stops it.
void check_resident_recogniser(const fs::path& dir, const fs::path& socket) {
  const fs::path png = dir / "lines.png";
  auto rendered = core::run_to_completion(
      "convert", {"-size", "900x240", "xc:white", "-font", "DejaVu-Sans", "-fill", "black", "-pointsize", "32",
                  "-annotate", "+20+70", "Quarterly report ready", "-annotate", "+20+170", "Press the Submit button",
                  png.string()});
  ASSERT_TRUE(rendered && rendered->status.success()) << (rendered ? rendered->stderr_text : rendered.error().text());

  auto cold = core::run_command_with_timeout(WENDLE_VISION_OCR, {"--photo", png.string()}, 120);
  ASSERT_TRUE(cold) << cold.error();
  ASSERT_NE(cold->find("Submit"), std::string::npos) << *cold;

  appshots::OcrRecogniser recogniser;
  pid_t pid = 0;
  ASSERT_NO_FATAL_FAILURE(start_serving(recogniser, socket, pid));
  struct stat folder {};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  {
    core::ScopedEnv no_models;
    no_models.set("TESSDATA_PREFIX", (dir / "no-models").string());
    auto warm = core::run_command_with_timeout(WENDLE_VISION_OCR, {"--photo", png.string()}, 120);
    ASSERT_TRUE(warm) << warm.error();
    EXPECT_EQ(*warm, *cold);
    // An unreadable image is refused as a fresh run refuses it.
    auto missing = core::run_command_with_timeout(WENDLE_VISION_OCR, {"--photo", (dir / "none.png").string()}, 120);
    ASSERT_FALSE(missing);

    // A named pipe, or a link, sent by a client is refused at once, and the
    // requests after it are still served.
    const fs::path pipe = dir / "pipe.png";
    const fs::path link = dir / "link.png";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink(png, link);
    struct Case {
      fs::path path;
      std::string error;
    };
    for (const Case& c : {Case{pipe, "not a regular file"}, Case{link, "Too many levels of symbolic links"}}) {
      const auto answer = nlohmann::json::parse(ask_recogniser(socket, c.path.string() + "\n"), nullptr, false);
      EXPECT_EQ(answer, nlohmann::json({{"error", "cannot read the image " + c.path.string() + ": " + c.error}}))
          << c.path;
    }
    auto piped = core::run_command_with_timeout(WENDLE_VISION_OCR, {"--photo", pipe.string()}, 120);
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().text(),
              "vision-ocr: cannot read the image " + fs::canonical(pipe).string() + ": not a regular file");
    // The client resolves a link itself.
    auto linked = core::run_command_with_timeout(WENDLE_VISION_OCR, {"--photo", link.string()}, 120);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(*linked, *cold);
  }

  recogniser.stop();
  EXPECT_FALSE(recogniser.running());
  EXPECT_NE(::kill(pid, 0), 0) << "the recogniser is gone";
  EXPECT_FALSE(fs::exists(socket));
  // Without it, a run loads the models itself and answers the same.
  auto again = core::run_command_with_timeout(WENDLE_VISION_OCR, {"--photo", png.string()}, 120);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *cold);
}

// The resident recogniser answers "--photo" as a fresh run would; the
// answer comes from it (the run itself could not load the models), and once
// stopped no process and no socket stay. Its folder is in XDG_RUNTIME_DIR,
// else in the user's cache folder, never a fixed name in /tmp that another
// user could make first, nor the program's own cache folder, which the web
// view makes readable by everyone before any shot.
TEST(AppshotText, ResidentRecogniserAnswersAndStops) {
  struct Case {
    const char* what;
    bool runtime_dir;
    bool web_cache_made = false;
  };
  for (const Case& c : {Case{"XDG_RUNTIME_DIR", true}, Case{"the cache folder without XDG_RUNTIME_DIR", false},
                        Case{"the cache folder beside the web view's own", false, true}}) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    const fs::path runtime = private_runtime_folder(dir.path());
    core::ScopedEnv env;
    const fs::path cache = dir.path() / "home-cache";  // made by the recogniser
    env.set("XDG_CACHE_HOME", cache.string());
    if (c.web_cache_made) {
      fs::create_directories(cache / "keelwork-wendle" / "WebKitCache");
      fs::permissions(cache / "keelwork-wendle", fs::perms::owner_all | fs::perms::group_read |
                                                     fs::perms::group_exec | fs::perms::others_read |
                                                     fs::perms::others_exec);
    }
    // Its answers and its end are what this looks at: the bound it keeps
    // after an answer is the next test's, and under AddressSanitizer the
    // heap it holds after one answer was over it at times, so it ended
    // between two requests.
    env.set("VISION_OCR_KEEP_MIB", "4096");
    if (c.runtime_dir) env.set("XDG_RUNTIME_DIR", runtime.string());
    else env.unset("XDG_RUNTIME_DIR");
    const fs::path socket =
        c.runtime_dir ? runtime / "keelwork-wendle" / "vision-ocr.sock" : cache / "wendle-runtime" / "vision-ocr.sock";
    check_resident_recogniser(dir.path(), socket);
  }
}

// After each answer the resident recogniser is back within its bound over
// its size with the models loaded (20 MiB; less set here for the second
// case), or it has ended; the answer itself arrives whole either way. A
// screen-sized picture's pixels and what the recognition made of them stayed
// in its heaps: +37 MiB after two pictures of 3000 x 1800.
TEST(AppshotText, ResidentRecogniserGivesBackWhatAnAnswerUsedOrEnds) {
  constexpr std::size_t kMib = 1024 * 1024;
  struct Case {
    const char* what;
    std::optional<std::string> keep_mib;
    std::size_t bound;
    bool ends;
  };
  for (const Case& c : {Case{"the usual bound", std::nullopt, 20 * kMib, false},
                        Case{"a bound that no answer keeps within", std::string("0"), 0, true}}) {
    SCOPED_TRACE(c.what);
    // A sanitizer's allocator holds on to what is freed, by design.
    if (!c.ends && !testing_support::kGlibcHeap) continue;
    testing_support::TempDir dir;
    const fs::path runtime = private_runtime_folder(dir.path());
    core::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", runtime.string());
    if (c.keep_mib) env.set("VISION_OCR_KEEP_MIB", *c.keep_mib);
    else env.unset("VISION_OCR_KEEP_MIB");
    const fs::path socket = runtime / "keelwork-wendle" / "vision-ocr.sock";
    const fs::path png = dir.path() / "screen.png";
    std::vector<std::string> draw{"-size", "3000x1800", "xc:white", "-font", "DejaVu-Sans", "-fill", "black",
                                  "-pointsize", "40"};
    for (int line = 0; line < 12; ++line) {
      draw.insert(draw.end(), {"-annotate", "+40+" + std::to_string(120 + line * 140),
                               "Line " + std::to_string(line) + " of the quarterly report for review"});
    }
    // In colour, as a window's picture is: its pixels take 4 bytes each.
    draw.push_back("png24:" + png.string());
    auto rendered = core::run_to_completion("convert", draw);
    ASSERT_TRUE(rendered && rendered->status.success()) << (rendered ? rendered->stderr_text : rendered.error().text());

    appshots::OcrRecogniser recogniser;
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(start_serving(recogniser, socket, pid));
    // Its language is loaded at the first request, before the picture is
    // read: its size with it is the one it keeps to. The test takes it after
    // one answer.
    std::optional<std::uint64_t> idle = core::anonymous_memory_bytes(std::to_string(pid));
    if (!c.ends) {
      ASSERT_TRUE(nlohmann::json::parse(ask_recogniser(socket, png.string() + "\n"), nullptr, false).contains("fullText"));
      ASSERT_TRUE(testing_support::eventually([&] {
        const auto before = core::anonymous_memory_bytes(std::to_string(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        idle = core::anonymous_memory_bytes(std::to_string(pid));
        return before && idle && *before == *idle;
      }, std::chrono::seconds(30))) << "its size settles once the answer is out";
    }
    for (int request = 1; request <= (c.ends ? 1 : 3); ++request) {
      SCOPED_TRACE(request);
      const auto answer = nlohmann::json::parse(ask_recogniser(socket, png.string() + "\n"), nullptr, false);
      ASSERT_TRUE(answer.contains("fullText")) << answer.dump();
      EXPECT_NE(answer["fullText"].get<std::string>().find("quarterly report"), std::string::npos);
      // It looks at itself once the answer is out.
      // A recogniser that ends may be back under its bound a moment before
      // it has gone: the ending case waits for the end itself.
      const bool settled = testing_support::eventually([&] {
        if (!recogniser.running()) return true;
        if (c.ends) return false;
        const auto held = core::anonymous_memory_bytes(std::to_string(pid));
        return held && *held <= *idle + c.bound;
      }, std::chrono::seconds(30));
      EXPECT_TRUE(settled) << "holds " << (core::anonymous_memory_bytes(std::to_string(pid)).value_or(0) - *idle) / kMib
                           << " MiB over its idle size";
      EXPECT_EQ(!recogniser.running(), c.ends);
    }
    if (c.ends) {
      EXPECT_NE(::kill(pid, 0), 0) << "the recogniser is gone";
      EXPECT_FALSE(fs::exists(socket));
    }
    recogniser.stop();
  }
}

// ------------------------------------------------------------ recogniser lifetime

// A stand-in "vision-ocr" staged in `resources`: "--serve" stays until it is
// told to end, "--photo" answers at once with its own text.
fs::path stage_stand_in_recogniser(const fs::path& resources) {
  fs::create_directories(resources / "scripts");
  const fs::path program = resources / "scripts" / "vision-ocr";
  testing_support::write_file(program,
                              "#!/bin/sh\ncase \"$1\" in\n"
                              "  --serve) echo ready; exec sleep 600 ;;\n"
                              "  --photo) printf '%s\\n' '{\"fullText\":\"Stand-in words\"}' ;;\n"
                              "esac\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(AppshotRecogniser, StartsOnFirstUseAndEndsAfterTheIdleTime) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    core::Clock::Duration used_until;  // used again at each wake of the idle timer before this
    core::Clock::Duration ends_at;
  };
  for (const Case& c : {Case{"never used again", 0min, 5min}, Case{"used again twice", 12min, 15min}}) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir res;
    const fs::path program = stage_stand_in_recogniser(res.path());
    auto clock = std::make_shared<core::FakeClock>();
    core::Workers owner;
    OcrRecogniser recogniser(owner, clock, kOcrRecogniserIdleEnd);
    EXPECT_FALSE(recogniser.running()) << "nothing before the first use";
    EXPECT_EQ(owner.pending_timers(), 0u);

    // The fake clock passes each wait of the idle timer at once; at every
    // wake the test looks (and maybe uses it) before the timer acts.
    std::mutex mutex;
    std::vector<std::pair<core::Clock::Duration, std::optional<pid_t>>> wakes;
    clock->set_sleep_hook([&](core::Clock::Duration elapsed) {
      const auto pid = recogniser.running();
      {
        std::lock_guard lock(mutex);
        wakes.emplace_back(elapsed, pid);
      }
      if (elapsed < c.used_until) {
        ASSERT_TRUE(recogniser.use(program));
      }
    });
    ASSERT_TRUE(recogniser.use(program));
    ASSERT_TRUE(testing_support::eventually([&] { return !recogniser.running(); }, 30s));
    EXPECT_EQ(clock->elapsed(), c.ends_at);
    std::vector<std::pair<core::Clock::Duration, std::optional<pid_t>>> seen;
    {
      std::lock_guard lock(mutex);
      seen = wakes;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, c.ends_at);
    for (const auto& [at, pid] : seen) EXPECT_TRUE(pid) << "running at " << at.count();
    const pid_t pid = *seen.front().second;
    for (const auto& wake : seen) EXPECT_EQ(wake.second, pid) << "one process all along";
    EXPECT_TRUE(testing_support::eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
        << "ended and reaped";

    // A use after the end starts a fresh one, which ends in its turn.
    const auto before = clock->elapsed();
    ASSERT_TRUE(recogniser.use(program));
    ASSERT_TRUE(testing_support::eventually([&] { return !recogniser.running() && clock->elapsed() > before; }, 30s));
    EXPECT_EQ(clock->elapsed(), before + kOcrRecogniserIdleEnd);
    EXPECT_TRUE(owner.shutdown(10s).left.empty());
  }
}

// A capture flow whose resources hold the stand-in recogniser, kept by a
// recogniser of its own.
struct RecogniserFlow {
  Flow flow;
  testing_support::TempDir res;
  std::shared_ptr<OcrRecogniser> recogniser = std::make_shared<OcrRecogniser>();

  RecogniserFlow() {
    stage_stand_in_recogniser(res.path());
    auto c = std::make_shared<AppshotContext>(*flow.ctx);
    c->resource_dir = [dir = res.path()] { return std::optional<fs::path>(dir); };
    c->recogniser = recogniser;
    flow.ctx = c;
  }
  ~RecogniserFlow() { recogniser->stop(); }
};

// The recogniser runs only for a shot whose text is read from its picture:
// not at the hotkey's keys, not for a window whose accessibility text
// suffices; a shot that needs it starts it, and it stays for the next.
TEST(AppshotRecogniser, OnlyAShotThatNeedsOcrStartsIt) {
  RecogniserFlow r;
  reset_appshot_hotkey_state_for_tests();
  appshot_hotkey_enabled().store(true);
  on_appshot_hotkey_change(r.flow.ctx, false);
  EXPECT_FALSE(r.recogniser->running()) << "a first key";
  EXPECT_TRUE(r.flow.event_names().empty()) << "no capture yet";

  const std::string window_text = "Quarterly report\nThe figures for the third quarter are ready for review; "
                                  "the meeting moved to Thursday at ten.\nSend the draft to the whole team tonight.";
  r.flow.desktop->ax_text = window_text;
  capture_appshot(r.flow.ctx, 0, std::nullopt);
  auto events = r.flow.emits();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3]["payload"]["textSource"], "ax");
  EXPECT_FALSE(r.recogniser->running()) << "accessibility gave the text";

  r.flow.app->clear_calls();
  r.flow.desktop->ax_text = std::string();
  capture_appshot(r.flow.ctx, 0, std::nullopt);
  events = r.flow.emits();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3]["payload"]["axText"], "Stand-in words");
  EXPECT_EQ(events[3]["payload"]["textSource"], "ocr");
  EXPECT_TRUE(r.recogniser->running()) << "warm for the next capture";
}

// ------------------------------------------------------------ hotkey

struct Hotkey {
  Flow flow;
  std::shared_ptr<platform::sim::SimAppshotHotkeyTap> tap = std::make_shared<platform::sim::SimAppshotHotkeyTap>();
  std::shared_ptr<platform::sim::PermissionProbesSim> probes = std::make_shared<platform::sim::PermissionProbesSim>();
  std::shared_ptr<std::vector<nlohmann::json>> records = std::make_shared<std::vector<nlohmann::json>>();
  HotkeyEnv env;

  Hotkey() {
    reset_appshot_hotkey_state_for_tests();
    appshot_hotkey_enabled().store(true);
    env.capture = flow.ctx;
    env.tap = tap;
    env.probes = probes;
    env.identity = wendle::ShellIdentity{"com.halvard.keelwork", "1.2.3", "Tolvane"};
    env.append_record = [r = records](const nlohmann::json& record) { r->push_back(record); };
  }
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& r : *records) out.push_back(r["reasonCode"]);
    return out;
  }
  // Runs the access request on a worker while the main loop serves it.
  AppshotsHotkeyStatus request() {
    std::optional<AppshotsHotkeyStatus> status;
    std::mutex m;
    std::thread worker([&] {
      auto s = run_hotkey_access_request(env);
      std::lock_guard lock(m);
      status = s;
    });
    flow.app->run_until(
        [&] {
          std::lock_guard lock(m);
          return status.has_value();
        },
        std::chrono::seconds(30));
    worker.join();
    return *status;
  }
};

TEST(AppshotHotkey, EachPressOfThePairStartsOneCapture) {
  Hotkey h;
  ASSERT_TRUE(install_appshot_hotkey_tap(h.env));
  ASSERT_TRUE(install_appshot_hotkey_tap(h.env));
  EXPECT_EQ(h.tap->installs, 1) << "installed once";
  auto starts = [&] {
    int n = 0;
    for (const auto& name : h.flow.event_names()) n += name == "appshots:capture_starting";
    return n;
  };
  h.tap->play(true);
  h.tap->play(true);  // another modifier while both stay down
  ASSERT_TRUE(h.flow.wait_for_event("appshots:capture_ready"));
  EXPECT_EQ(starts(), 1);
  h.tap->play(false);
  appshot_hotkey_enabled().store(false);
  h.tap->play(true);
  appshot_hotkey_enabled().store(true);
  h.tap->play(true);  // still the same press
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(starts(), 1) << "a disabled press stays latched";
  h.tap->play(false);
  h.tap->play(true);
  ASSERT_TRUE(h.flow.app->run_until([&] { return starts() == 2; }, std::chrono::seconds(30)));
}

// The lines name the keys the tap reads: the Command keys in the macOS
// form's own words, the Super keys by their name; a Super tap that cannot be
// made gives the X server's reason, not macOS's permissions.
TEST(AppshotHotkey, TheLinesNameTheKeysTheTapReads) {
  struct Case {
    std::string key;
    std::string installed, pressed, refused;
  };
  const Case cases[] = {
      {"Cmd", "[appshot-hotkey] LeftCmd+RightCmd 热键已启用", "[appshot-hotkey] 左右 Cmd 触发 Appshot",
       std::string(kTapCreateError)},
      {"Super", "[appshot-hotkey] LeftSuper+RightSuper 热键已启用", "[appshot-hotkey] 左右 Super 触发 Appshot",
       "创建左右 Super 键的监听失败：no XInput"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    {
      Hotkey h;
      h.tap->key = c.key;
      ASSERT_TRUE(install_appshot_hotkey_tap(h.env));
      h.tap->play(true);
      ASSERT_TRUE(h.flow.wait_for_event("appshots:capture_ready"));
      const auto lines = h.flow.log();
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.installed), lines.end()) << ::testing::PrintToString(lines);
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.pressed), lines.end()) << ::testing::PrintToString(lines);
      for (const auto& line : lines) EXPECT_EQ(line.find(c.key == "Cmd" ? "Super" : "Cmd"), std::string::npos) << line;
    }
    Hotkey h;
    h.tap->key = c.key;
    h.tap->refuse = "no XInput";
    auto refused = install_appshot_hotkey_tap(h.env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.refused);
  }
}

TEST(AppshotHotkey, AccessRequestOutcomesAndStatus) {
  {
    Hotkey h;  // no access; the system says no, then the request is latched
    h.probes->listen_event_access = false;
    auto s = h.request();
    EXPECT_EQ(hotkey_status_json(s).dump(), R"({"permissionGranted":false,"tapInstalled":false,"devChannel":false})");
    EXPECT_EQ(h.reasons(), (std::vector<std::string>{"request_returned_false"}));
    EXPECT_TRUE((*h.records)[0]["elapsedMs"].is_number_unsigned());
    EXPECT_EQ((*h.records)[0]["event"], "desktop-shell-appshots-hotkey-access");
    EXPECT_EQ((*h.records)[0]["channel"], "prod");
    h.request();
    EXPECT_EQ(h.reasons().back(), "request_latched_skip");
  }
  {
    Hotkey h;  // granted: installed
    h.probes->listen_event_access = true;
    h.env.identity.bundle_id = "com.halvard.keelwork.dev2";
    auto s = h.request();
    EXPECT_EQ(hotkey_status_json(s).dump(), R"({"permissionGranted":true,"tapInstalled":true,"devChannel":true})");
    EXPECT_EQ(h.reasons(), (std::vector<std::string>{"already_granted_install"}));
    EXPECT_EQ(h.tap->installs, 1);
  }
  {
    Hotkey h;  // a stale grant: the tap refuses
    h.probes->listen_event_access = true;
    h.tap->refuse = "no XInput";
    auto s = h.request();
    EXPECT_FALSE(s.permissionGranted);
    EXPECT_EQ(h.reasons(), (std::vector<std::string>{"already_granted_install", "preflight_true_install_failed",
                                                     "request_granted", "install_failed"}));
    EXPECT_EQ((*h.records)[1]["error"], std::string(kTapCreateError));
    h.request();
    EXPECT_EQ(h.reasons().back(), "preflight_true_install_failed_latched_skip");
  }
  {
    Hotkey h;  // no preflight function: access counts as granted
    h.probes->listen_event_access = std::nullopt;
    EXPECT_TRUE(compute_hotkey_status(h.env).permissionGranted);
  }
}

}  // namespace
}  // namespace appshots
