/*
 * Drives the presentation, rebuilding and sizing of the main window against a simulated
 * application, then checks the records written, the window's state and the calls made.
 * Presentation has three entry points that share one MainWindowPresented flag, so that only the
 * first of them acts. Tests with background work run the application until a condition holds, and
 * measure delays by the total that the fixture's clock has slept. The later tests cover a second
 * launch, which brings back an existing window or tries to rebuild a lost one, and window
 * descriptions fitted to the screen.
 */
#include <chrono>

#include "context/context.h"
#include "main/main_window.h"
#include "main/shell_entry_windows.h"
#include "shell_fixture.h"

namespace wendle::testing {
namespace {

using namespace std::chrono_literals;

class MainWindowTest : public ShellFixture {
 protected:
  // Gives up after 10 s and returns false, so a caller has to assert the result.
  bool wait(const std::function<bool()>& done) { return app_->run_until(done, 10s); }
};

// Whichever presenter comes first writes the one record and shows the
// window; the others do nothing.
TEST_F(MainWindowTest, FirstPresenterWinsAndTheOthersStaySilent) {
  struct Case {
    std::string first;
    std::string via;
  };
  for (const Case& c : {Case{"command", "invoke-command"}, Case{"event", "renderer-ready-event"},
                        Case{"fallback", "timeout-fallback"}}) {
    SCOPED_TRACE(c.first);
    // The framework has already run SetUp once, so the loop tears down first and the pairs stay
    // balanced. Without a fresh fixture, the record of the previous case would break the count of
    // one below.
    TearDown();
    SetUp();
    create_main_window();
    auto flag = std::make_shared<MainWindowPresented>();
    // The command answers null whether it wins or comes late; this lambda checks that on both
    // kinds of call.
    auto command = [&] { EXPECT_EQ(renderer_ready(rt_, *flag).value(), core::JsonValue(nullptr)); };
    auto event = [&] { present_main_window_on_renderer_ready(rt_, *flag); };
    auto fallback = [&] { present_window_timeout_fallback(rt_, *flag); };
    if (c.first == "command") command();
    if (c.first == "event") event();
    if (c.first == "fallback") fallback();
    // All three run again, the winner included. In the "event" case the order is event, command,
    // event, fallback, and still only the first may leave a record.
    command();
    event();
    fallback();

    auto records = events("desktop-shell-window-presented");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["presentedVia"], c.via);
    EXPECT_EQ(records[0]["level"], "info");
    EXPECT_EQ(records[0]["message"], "main window presented");
    EXPECT_EQ(records[0]["appVersion"], "0.34.2");
    EXPECT_EQ(records[0]["bundleId"], "com.halvard.keelwork");
    EXPECT_EQ(records[0]["channel"], "prod");
    EXPECT_FALSE(records[0].contains("pid"));
    auto state = app_->window_state("main");
    EXPECT_TRUE(state->visible);
    EXPECT_TRUE(state->focused);
  }
}

TEST_F(MainWindowTest, FallbackWaitsFiveSecondsOnTheClock) {
  create_main_window();
  auto flag = std::make_shared<MainWindowPresented>();
  // Taken before arming, so that only sleep from here on counts towards the 5 s.
  auto before = clock_->slept();
  arm_present_window_fallback(rt_, flag);
  // The flag is set before the record is written: wait for both.
  ASSERT_TRUE(wait([&] { return flag->presented.load() && !events("desktop-shell-window-presented").empty(); }));
  // The fallback's 5 s, then the re-layout worker's pauses, which may still run.
  EXPECT_GE(clock_->slept() - before, 5s);
  EXPECT_EQ(events("desktop-shell-window-presented").at(0)["presentedVia"], "timeout-fallback");
}

// The buttons are laid out at the presentation and four times more, 60, 200,
// 600 and 1600 ms later, always at the fixed inset and title-bar height.
TEST_F(MainWindowTest, ButtonsAreLaidOutFiveTimesAtTheFixedInset) {
  create_main_window();
  mark_main_window_presented(rt_, kPresentedViaCommand);
  ASSERT_TRUE(wait([&] { return sim_.window_hooks->placements().size() == 5; }));
  for (const auto& p : sim_.window_hooks->placements()) {
    EXPECT_EQ(p.window, "main");
    EXPECT_DOUBLE_EQ(p.left_inset, 16.0);
    EXPECT_DOUBLE_EQ(p.extra_height, 26.2);
  }
  // Layouts 60, 200, 600 and 1600 ms after the presentation mean pauses of 60, 140, 400 and 1000
  // ms, which add up to 1600.
  EXPECT_GE(clock_->slept(), 1600ms);
}

// No window is created here: the record does not depend on one, but laying out the buttons does.
TEST_F(MainWindowTest, MissingMainWindowStillWritesTheRecord) {
  auto flag = std::make_shared<MainWindowPresented>();
  present_main_window_on_renderer_ready(rt_, *flag);
  EXPECT_EQ(events("desktop-shell-window-presented").size(), 1u);
  EXPECT_TRUE(sim_.window_hooks->placements().empty());
}

TEST_F(MainWindowTest, PresentRestoresAMinimisedWindowAndSaysWhetherItWorked) {
  EXPECT_FALSE(present_main_window(*app_));  // no window
  create_main_window(true);
  ASSERT_TRUE(app_->window("main")->minimise());
  EXPECT_TRUE(present_main_window(*app_));
  auto state = app_->window_state("main");
  EXPECT_TRUE(state->visible);
  EXPECT_FALSE(state->minimised);
  EXPECT_TRUE(state->focused);

  // The earlier successful call focused the window once. A count still at 1 shows that the refused
  // restore ended the second call before it reached the focus step.
  app_->fail_operation("unminimise", "main", "refused");
  EXPECT_FALSE(present_main_window(*app_));
  EXPECT_TRUE(app_->calls("focus").size() == 1) << "stops at the first failure";
}

TEST_F(MainWindowTest, SecondLaunchBringsAnExistingWindowBackWithoutAServerCheck) {
  create_main_window(true);
  ASSERT_TRUE(app_->window("main")->minimise());
  // Forgets the create_window call of the setup, which would otherwise fail the last check.
  app_->clear_calls();
  bool checked = false;
  // Serves as a tripwire: looking for the server's files would set `checked`.
  rt_->web->hooks.resource_dir = [&]() -> std::optional<fs::path> {
    checked = true;
    return std::nullopt;
  };
  recreate_main_window(rt_, platform::LaunchRequest{{"--notify-only"}, "/"});
  auto state = app_->window_state("main");
  EXPECT_FALSE(state->minimised);
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(state->focused);
  EXPECT_FALSE(checked);
  EXPECT_TRUE(app_->calls("create_window").empty());
}

TEST_F(MainWindowTest, SecondLaunchWithoutAServerPrintsOneLineAndBuildsNothing) {
  // A free port and no server script: nothing can be ensured.
  core::env_set("KEELWORK_WEB_PORT", "1");
  rt_->web->hooks.resource_dir = [&]() -> std::optional<fs::path> { return root_ / "empty"; };
  rt_->web->hooks.executable_path = [&]() -> std::optional<fs::path> { return root_ / "nowhere" / "exe"; };
  ::testing::internal::CaptureStderr();
  recreate_main_window(rt_, platform::LaunchRequest{});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to recreate main window: "), std::string::npos) << err;
  EXPECT_EQ(app_->window("main"), nullptr);
}

TEST_F(MainWindowTest, RebuiltWindowTakesTheFixedSizeAndTitle) {
  auto d = rebuilt_main_window_description("http://localhost:8180/?boot=1");
  EXPECT_EQ(d.label, "main");
  EXPECT_EQ(d.title, "Tolvane");
  EXPECT_EQ(d.size.width, 1200);
  EXPECT_EQ(d.size.height, 800);
  ASSERT_TRUE(d.min_size);
  EXPECT_EQ(d.min_size->width, 960);
  EXPECT_EQ(d.min_size->height, 640);
  // The configured window starts hidden and waits for a presenter; the rebuilt one is described as
  // visible from the start.
  EXPECT_TRUE(d.visible);
  EXPECT_FALSE(d.drag_drop) << "a dropped file must not navigate the rebuilt window away";
  EXPECT_FALSE(d.background_color) << "the shell's default colour";
}

// Window "main" and its minimum fit a work area smaller than them (a
// 1600 x 1000 screen at scale 2, 1280 x 720 at scale 1.5 or 2, each with a
// panel), less the frame's room; on a larger screen they are as configured.
TEST_F(MainWindowTest, TheWindowAndItsMinimumFitASmallWorkArea) {
  auto ctx = build_app_context(embedded_asset_table(), builtin_context_constants());
  ASSERT_TRUE(ctx) << ctx.error();
  const platform::WindowDescription configured = window_description(*ctx->config.window("main"));
  ASSERT_TRUE(configured.min_size);
  // The expected sizes leave 16 pixels of width and 48 of height for the frame: 800 x 486 gives
  // 784 x 438. When that is below the configured minimum, the minimum shrinks to the same size. In
  // "wide and low" only the height is cut, 700 - 48 = 652, and the minimum stays.
  struct Case {
    const char* name;
    platform::Size work_area;  // in the toolkit's (scaled) pixels
    platform::Size size;
    platform::Size min_size;
  } cases[] = {
      {"1920x1080 at scale 1", {1920, 1052}, configured.size, *configured.min_size},
      {"1600x1000 at scale 2", {800, 486}, {784, 438}, {784, 438}},
      {"1280x720 at scale 1.5", {853, 466}, {837, 418}, {837, 418}},
      {"1280x720 at scale 2", {640, 346}, {624, 298}, {624, 298}},
      {"wide and low", {2560, 700}, {configured.size.width, 652}, *configured.min_size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Monitor monitor;
    // The panel takes the top 28 pixels, so the work area starts at y = 28 and the frame is that
    // much taller.
    monitor.frame = {{0, 0}, {c.work_area.width, c.work_area.height + 28}};
    monitor.work_area = {{0, 28}, c.work_area};
    monitor.primary = true;
    // The screen has to be set before the windows are created, because the fitting happens at
    // creation.
    app_->set_monitors({monitor});
    ASSERT_TRUE(create_configured_windows(*app_, ctx->config));
    auto state = app_->window_state("main");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->description.size, c.size);
    ASSERT_TRUE(state->description.min_size);
    EXPECT_EQ(*state->description.min_size, c.min_size);
    EXPECT_LE(state->description.size.width, c.work_area.width);
    EXPECT_LE(state->description.size.height, c.work_area.height);
    // Clears every window the configuration made, not just "main", so that the next case can use
    // the same labels again.
    for (const auto& label : app_->window_labels()) ASSERT_TRUE(app_->window(label)->destroy());
  }
}

// Needs no fixture, as it only inspects the description and creates no window.
TEST(MainWindowSettings, ConfiguredColourAndNoDropsReachThePlatform) {
  auto ctx = build_app_context(embedded_asset_table(), builtin_context_constants());
  ASSERT_TRUE(ctx) << ctx.error();
  auto d = window_description(*ctx->config.window("main"));
  ASSERT_TRUE(d.background_color);
  EXPECT_EQ(*d.background_color, (platform::Color{0x18, 0x18, 0x1b, 255}));
  EXPECT_FALSE(d.drag_drop);
  EXPECT_FALSE(d.visible);
}

}  // namespace
}  // namespace wendle::testing
