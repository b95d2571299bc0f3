// The desktop-service commands through the router against the simulated
// desktop, and the notification delegate's click delivery.
#include <condition_variable>
#include <mutex>

#include "main/async_runtime.h"
#include "main/backend_select.h"
#include "native_desktop/service_commands.h"
#include "shell_records/shell_states.h"
#include "platform/sim/sim_app_icons.h"
#include "main/router.h"
#include "main/setup_sequence.h"
#include "native_notification/notification_delegate.h"
#include "shell_fixture.h"

namespace wendle::testing {
namespace {

// The executable sits in an .app bundle's Contents/MacOS, which the notification commands require
// before they use the centre. OutsideABundleTheCentreIsNeverAsked shows the paths that fail this.
constexpr std::string_view kBundleExe = "/opt/Tolvane.app/Contents/MacOS/keelwork-wendle";

// Real time, except that sleeping waits until the test opens the gate; the
// time slept then counts as passed.
class GateClock final : public core::Clock {
 public:
  // Slept time is added to real time: after a sleep of 5 s that the gate let through in 1 s, the
  // clock has moved 6 s. The lock is needed because sleep_for may change the offset on another
  // thread.
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::now() + offset_;
  }
  // Wall time leaves out the offset, so slept time doesn't move it.
  std::int64_t epoch_ms() const override { return core::real_clock().epoch_ms(); }
  // Waits with no limit of its own, so a test that installs the delegate has to open the gate
  // before it ends, or the sleeper stays blocked. Once the gate is open, later sleeps return at
  // once.
  void sleep_for(Duration d) override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
    offset_ += d;
  }
  // The flag changes under the mutex, so a sleeper can't miss it between its check and its wait.
  // Nothing closes the gate again.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  Duration offset_{};
};

// Commands go through call() and router_, while clicks go through the simulated centre to the
// delegate. What reaches the page is read back from the application's recorded "emit" calls.
class DesktopServicesTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    rt_->states->manage(std::make_shared<platform::Services>(rt_->services));
    rt_->states->manage(std::make_shared<ShellClock>(ShellClock{clock_}));
    // Blocking steps go to the shell's runtime, so a command's answer may arrive on another
    // thread. call() is written for that.
    rt_->states->manage(std::make_shared<BlockingPool>(BlockingPool{
        [](std::function<void()> step) { return shell_async_runtime().run_blocking(std::move(step)); }}));
    use_executable(std::string(kBundleExe));
  }

  // Replaces the whole router context, so a test can change the executable between calls. nullopt
  // stands for a path that could not be found out.
  void use_executable(std::optional<std::string> exe) {
    auto handlers = std::make_shared<CommandRegistry>();
    EXPECT_TRUE(handlers->add(desktop_service_commands({[exe] { return exe; }})));
    router_ = RouterContext{rt_->states, std::move(handlers), nullptr};
  }

  // Waits for the answer of a synchronous or asynchronous command.
  core::Result<core::JsonValue> call(std::string command, core::JsonValue payload) {
    // Shared with the reply callback: an answer that arrives after call() has given up still finds
    // a live slot.
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<core::Result<core::JsonValue>> answer;
    };
    auto slot = std::make_shared<Slot>();
    IpcRequest c;
    c.command = std::move(command);
    c.payload = std::move(payload);
    c.app = app_;
    c.window_label = "main";
    invoke_shell_command(std::move(c), IpcReply([slot](core::Result<core::JsonValue> a) {
                           std::lock_guard lock(slot->m);
                           slot->answer = std::move(a);
                           slot->cv.notify_all();
                         }),
                         router_);
    // Locked only after the command was invoked. A synchronous command replies inside
    // invoke_shell_command on this same thread, and holding the mutex there would deadlock. The
    // predicate also sees an answer that came before the wait began.
    std::unique_lock lock(slot->m);
    EXPECT_TRUE(slot->cv.wait_for(lock, std::chrono::seconds(60), [&] { return slot->answer.has_value(); }));
    // A time-out becomes the error "no answer", so callers get a result in either case.
    return slot->answer.value_or(core::fail("no answer"));
  }

  // The clock decides when the ready time-out passes, and port 8184 must come back in the release
  // record. bring_forward fails when there is no window "main", which the focus failure test
  // relies on.
  NotificationDelegateContext delegate_context(std::shared_ptr<core::Clock> clock) {
    NotificationDelegateContext c;
    c.app = app_;
    c.bring_forward = [this](platform::Application& app) {
      ++bring_forward_calls_;
      return app.window("main") != nullptr;
    };
    c.centre = sim_.notifications;
    c.identity = rt_->identity;
    c.web_port = [] { return std::uint16_t{8184}; };
    c.clock = std::move(clock);
    return c;
  }

  // The payloads keep the order in which they were emitted, so tests can check the order of
  // release by index.
  std::vector<core::JsonValue> clicked_payloads() const {
    std::vector<core::JsonValue> out;
    for (const auto& call : app_->calls("emit"))
      if (call.args.at("event") == "notification-clicked") out.push_back(call.args.at("payload"));
    return out;
  }

  // Runs the application's loop while waiting, so work posted to it from other threads can be
  // done.
  bool wait_for(const std::function<bool()>& done) {
    return app_->run_until(done, std::chrono::seconds(30));
  }

  // Answers the centre's identifier of the newest post, which is what click() takes. It is not the
  // "id" from the payload.
  std::string post(const core::JsonValue& payload) {
    auto answer = call("post_system_notification", payload);
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"backend":"unc","ok":true})");
    return sim_.notifications->posted().back().identifier;
  }

  RouterContext router_;
  int bring_forward_calls_ = 0;
};

TEST_F(DesktopServicesTest, AClickBeforeThePageIsReadyWaitsForRendererReady) {
  create_main_window();
  // The gate stays closed until the last line, so the time-out can't release the click and only
  // "renderer-ready" can.
  auto gate = std::make_shared<GateClock>();
  auto queue = install_notification_delegate_on_main(delegate_context(gate));
  ASSERT_TRUE(queue) << queue.error();

  const std::string first = post({{"title", "Run finished"}, {"body", "Open it"}, {"id", "run-7"}});
  // The payload's "id" travels in the user information, where the delegate finds it again on a
  // click.
  EXPECT_EQ(sim_.notifications->posted().back().user_info, (platform::UserInfo{{"qeltNotificationId", "run-7"}}));
  ASSERT_TRUE(sim_.notifications->click(first));
  EXPECT_EQ(bring_forward_calls_, 1) << "the window comes forward at once";
  EXPECT_TRUE(clicked_payloads().empty()) << "held until the page is ready";

  ::testing::internal::CaptureStderr();
  app_->play_page_event("main", "renderer-ready", core::JsonValue::object());
  app_->drain();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(clicked_payloads().size(), 1u);
  EXPECT_EQ(clicked_payloads()[0].dump(), R"({"id":"run-7"})");
  // The warning belongs to the time-out; a release by the page itself must not print it.
  EXPECT_EQ(printed.find("[native_notification] WARN"), std::string::npos) << printed;
  auto released = events("notification-click-released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["level"], "info");
  EXPECT_EQ(released[0]["details"], (nlohmann::json{{"reason", "renderer-ready"}, {"releasedCount", 1}}));
  EXPECT_EQ(released[0]["message"], "released 1 queued notification click(s) via renderer-ready");
  EXPECT_EQ(released[0]["webPort"], 8184);
  EXPECT_EQ(released[0]["channel"], "prod");

  // Open now: a later click goes straight to the page; a second
  // "renderer-ready" releases nothing and records nothing.
  const std::string second = post({{"title", "T"}, {"body", "B"}, {"id", "run-8"}});
  ASSERT_TRUE(sim_.notifications->click(second));
  ASSERT_EQ(clicked_payloads().size(), 2u);
  EXPECT_EQ(clicked_payloads()[1].dump(), R"({"id":"run-8"})");
  app_->play_page_event("main", "renderer-ready", core::JsonValue::object());
  app_->drain();
  EXPECT_EQ(clicked_payloads().size(), 2u);
  EXPECT_EQ(events("notification-click-released").size(), 1u);

  // Without an id nothing is touched.
  const std::string bare = post({{"title", "T"}, {"body", "B"}, {"id", nullptr}});
  EXPECT_TRUE(sim_.notifications->posted().back().user_info.empty());
  ASSERT_TRUE(sim_.notifications->click(bare));
  EXPECT_EQ(bring_forward_calls_, 2);
  EXPECT_EQ(clicked_payloads().size(), 2u);
  // Lets the sleeping time-out finish; it would otherwise stay blocked in sleep_for.
  gate->open();
}

// A click needs a non-empty notification id to yield a payload. The session is optional, and an
// empty one is left out instead of being sent as "".
TEST_F(DesktopServicesTest, UserInformationDecidesThePayload) {
  struct Case {
    platform::UserInfo info;
    std::optional<std::string> payload;  // none: ignored
  } cases[] = {
      {{{"qeltNotificationId", "a"}, {"qeltSessionId", "s-1"}}, R"({"id":"a","sessionId":"s-1"})"},
      {{{"qeltNotificationId", "a"}, {"qeltSessionId", ""}}, R"({"id":"a"})"},
      {{{"qeltNotificationId", "a"}}, R"({"id":"a"})"},
      {{{"qeltNotificationId", ""}, {"qeltSessionId", "s-1"}}, std::nullopt},
      {{{"qeltSessionId", "s-1"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto payload = click_payload_from_user_info(c.info);
    // Must be fatal: the check below dereferences both values once a payload is there.
    ASSERT_EQ(payload.has_value(), c.payload.has_value());
    if (payload) {
      EXPECT_EQ(notification_click_payload_json(*payload).dump(), *c.payload);
    }
  }
}

TEST_F(DesktopServicesTest, TheTimeOutReleasesQueuedClicksInOrder) {
  create_main_window();
  auto gate = std::make_shared<GateClock>();
  auto queue = install_notification_delegate_on_main(delegate_context(gate));
  ASSERT_TRUE(queue) << queue.error();
  // Sent by --notify-only: the session travels too.
  platform::Notification n{"tolvane-notification-1", "T", "B", {{"qeltNotificationId", "x"}, {"qeltSessionId", "s-9"}}};
  // Posted straight to the centre, not through the command, so the test can choose the identifiers
  // and add a session.
  ASSERT_TRUE(sim_.notifications->post(n));
  ASSERT_TRUE(sim_.notifications->post({"tolvane-notification-2", "T", "B", {{"qeltNotificationId", "y"}}}));
  ASSERT_TRUE(sim_.notifications->click("tolvane-notification-1"));
  ASSERT_TRUE(sim_.notifications->click("tolvane-notification-2"));
  EXPECT_TRUE(clicked_payloads().empty());

  ::testing::internal::CaptureStderr();
  // Opening the gate lets the ready time-out pass without real waiting. The capture starts before
  // it so that the warning can't slip out unseen.
  gate->open();
  ASSERT_TRUE(wait_for([&] { return clicked_payloads().size() == 2; }));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[native_notification] WARN notification-click-ready-timeout: released 2 queued click(s)\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(clicked_payloads()[0].dump(), R"({"id":"x","sessionId":"s-9"})");
  EXPECT_EQ(clicked_payloads()[1].dump(), R"({"id":"y"})");
  auto released = events("notification-click-released");
  // Both clicks share one record with a count of 2, not one record each.
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["level"], "warn");
  EXPECT_EQ(released[0]["details"]["releasedCount"], 2);
  EXPECT_EQ(released[0]["details"]["reason"], "notification-click-ready-timeout");
  // Renderer-ready afterwards finds an open, empty queue.
  app_->play_page_event("main", "renderer-ready", core::JsonValue::object());
  app_->drain();
  EXPECT_EQ(events("notification-click-released").size(), 1u);
}

TEST_F(DesktopServicesTest, TheTimeOutWithNothingQueuedOnlyPrints) {
  auto gate = std::make_shared<GateClock>();
  auto queue = install_notification_delegate_on_main(delegate_context(gate));
  ASSERT_TRUE(queue) << queue.error();
  ::testing::internal::CaptureStderr();
  gate->open();
  // page_ready is shared with the time-out's thread, so it is read under the queue's mutex.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock((*queue)->mutex);
    return (*queue)->page_ready;
  }));
  // The line is printed right after the queue opens.
  std::string printed;
  // Up to 600 rounds of 50 ms, about 30 s. Reading the captured text also ends the capture, so
  // each round starts a new one and adds what it read to `printed`. The call after the loop closes
  // the last capture.
  for (int i = 0; i < 600 && printed.find("released 0") == std::string::npos; ++i) {
    app_->run_until([] { return false; }, std::chrono::milliseconds(50));
    printed += ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[native_notification] WARN notification-click-ready-timeout: released 0 queued click(s)"),
            std::string::npos)
      << printed;
  // With no click released there is nothing to record, although the warning is still printed with
  // a count of 0.
  EXPECT_TRUE(events("notification-click-released").empty());
}

TEST_F(DesktopServicesTest, FocusFailureIsPrintedAndTheClickStillQueued) {
  // No window "main": bringing it forward fails.
  auto gate = std::make_shared<GateClock>();
  // create_main_window() was not called, so bring_forward finds no "main" and answers false.
  auto queue = install_notification_delegate_on_main(delegate_context(gate));
  ASSERT_TRUE(queue) << queue.error();
  ASSERT_TRUE(sim_.notifications->post({"tolvane-notification-1", "T", "B", {{"qeltNotificationId", "x"}}}));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(sim_.notifications->click("tolvane-notification-1"));
  // Compared whole: the focus warning must be the only thing printed by the click.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[native_notification] WARN notification-click focus failed\n");
  // Held to the end of the test, so a time-out woken by open() can't empty the queue while it is
  // being counted.
  std::lock_guard lock((*queue)->mutex);
  EXPECT_EQ((*queue)->pending_clicks.size(), 1u);
  gate->open();
}

TEST_F(DesktopServicesTest, TheSetupHookInstallsTheDelegateOnTheServicesCentre) {
  create_main_window();
  auto hooks = default_setup_hooks();
  ASSERT_TRUE(hooks.install_notification_delegate);
  // The hook builds its own context, so bring_forward_calls_ stays untouched and the window's
  // visible state is checked instead. The click may come before or after the time-out has opened
  // the queue; either way exactly one payload must arrive.
  hooks.install_notification_delegate(rt_);  // the fake clock lets the time-out pass at once
  const std::string id = post({{"title", "T"}, {"body", "B"}, {"id", "run-1"}});
  ASSERT_TRUE(sim_.notifications->click(id));
  ASSERT_TRUE(wait_for([&] { return clicked_payloads().size() == 1; }));
  EXPECT_EQ(clicked_payloads()[0].dump(), R"({"id":"run-1"})");
  EXPECT_TRUE(app_->window_state("main")->visible) << "present_main_window brought it forward";
}

TEST_F(DesktopServicesTest, RetractionTakesEveryNotificationWithTheId) {
  // Two posts share the id "dup" but get separate identifiers. Retraction has to find both through
  // the id, and the centre then removes them by identifier, in posting order.
  const std::string a = post({{"title", "T"}, {"body", "B"}, {"id", "dup"}});
  const std::string b = post({{"title", "T"}, {"body", "B"}, {"id", "dup"}});
  const std::string c = post({{"title", "T"}, {"body", "B"}, {"id", "other"}});
  EXPECT_NE(a, b) << "a fresh identifier for every post";

  auto answer = call("retract_system_notification", {{"id", "dup"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"backend":"unc","ok":true})");
  EXPECT_EQ(sim_.notifications->removed(), (std::vector<std::string>{a, b}));
  // No match and the empty id answer success and remove nothing.
  EXPECT_EQ(call("retract_system_notification", {{"id", "none"}})->dump(), R"({"backend":"unc","ok":true})");
  EXPECT_EQ(call("retract_system_notification", {{"id", ""}})->dump(), R"({"backend":"unc","ok":true})");
  EXPECT_EQ(sim_.notifications->removed().size(), 2u);
  // Only the notification with the id "other" is still delivered.
  EXPECT_EQ(sim_.notifications->delivered()->size(), 1u);
  (void)c;

  // Failures come back as the answer, never as a rejection.
  sim_.notifications->set_authorized(false);
  EXPECT_EQ(call("post_system_notification", {{"title", "T"}, {"body", "B"}})->dump(),
            R"({"backend":"unc","ok":false,"reason":"UNUserNotificationCenter authorization denied"})");
  // Authorization is given back first, so the next failure is the rejected request and not the
  // denial again.
  sim_.notifications->set_authorized(true);
  sim_.notifications->reject_posts(true);
  EXPECT_EQ(call("post_system_notification", {{"title", "T"}, {"body", "B"}})->dump(),
            R"({"backend":"unc","ok":false,"reason":"UNUserNotificationCenter rejected notification request"})");
}

// The three cases are a path without a bundle, a bundle ending in ".APP" (the match minds case)
// and an unknown path. Each gives the "legacy-needed" answer for both commands, and the centre's
// list of posts stays empty.
TEST_F(DesktopServicesTest, OutsideABundleTheCentreIsNeverAsked) {
  for (auto exe : {std::optional<std::string>("/usr/bin/keelwork-wendle"),
                   std::optional<std::string>("/opt/tolvane.APP/Contents/MacOS/x"), std::optional<std::string>()}) {
    use_executable(exe);
    const std::string legacy =
        R"({"backend":"legacy-needed","ok":false,"reason":"UNUserNotificationCenter is reserved for macOS app bundles"})";
    EXPECT_EQ(call("post_system_notification", {{"title", "T"}, {"body", "B"}, {"id", "x"}})->dump(), legacy);
    EXPECT_EQ(call("retract_system_notification", {{"id", "x"}})->dump(), legacy);
  }
  EXPECT_TRUE(sim_.notifications->posted().empty());
  // The executable is still the unknown one from the last round, yet the missing "body" comes back
  // as an error and not as the legacy answer. Arguments are therefore checked before the bundle.
  auto bad = call("post_system_notification", {{"title", "T"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("body"), std::string::npos) << bad.error();
}

TEST_F(DesktopServicesTest, CapabilitiesAndSettingsThroughTheRouter) {
  // The text is compared whole, so the order of the fields is fixed along with their values.
  EXPECT_EQ(call("desktop_get_capabilities", core::JsonValue::object())->dump(),
            R"({"platform":"macos","supportsScreenCapture":true,"supportsPermissionChecks":true,)"
            R"("supportsFrontmostContext":true,"supportsBrowserContext":true,"supportsSystemSettingsLinks":true,)"
            R"("supportsBackgroundCollection":true,"phase":"p1_background_collector"})");
  // The kind sits inside "request". A pane that isn't supported is a real error carrying the
  // kind's name, unlike notification failures, which are answers with "ok" false.
  auto unsupported = call("desktop_open_system_settings", {{"request", {{"kind", "Microphone"}}}});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().text(), "Unsupported settings pane: Microphone");
  auto report = call("desktop_get_permission_status", core::JsonValue::object());
  ASSERT_TRUE(report) << report.error();
  // Checks the number of permissions reported, not their states.
  EXPECT_EQ((*report)["permissions"].size(), 4u);
}

TEST_F(DesktopServicesTest, AppIconsThroughTheRouter) {
  auto icons = sim_.app_icons;
  icons->register_identifier("org.example.Viewer", "/usr/share/applications/org.example.Viewer.desktop");
  // The bytes 1, 2, 3 are "AQID" in base64, the end of the data URL expected below.
  icons->set_icon({1, 2, 3});
  auto answer = call("desktop_get_app_icon", {{"query", "org.example.Viewer"}, {"size", 4096u}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"({"dataUrl":"data:image/png;base64,AQID","appPath":"/usr/share/applications/org.example.Viewer.desktop"})");
  // The requested 4096 is cut to 512 before the icon is asked for. Without a size, the next call
  // asks for 64.
  EXPECT_EQ(icons->icon_requests().back().second, 512);
  ASSERT_TRUE(call("desktop_get_app_icon", {{"query", "org.example.Viewer"}}));
  EXPECT_EQ(icons->icon_requests().back().second, 64);
  auto unknown = call("desktop_get_app_icon", {{"query", "nothing"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "App not found for query: nothing");
  // A negative number, a fraction and a number given as text are refused with an error naming
  // `size`. Unlike a size that is too large, they are not adjusted.
  for (auto bad : {core::JsonValue(-1), core::JsonValue(2.5), core::JsonValue("64")}) {
    auto refused = call("desktop_get_app_icon", {{"query", "org.example.Viewer"}, {"size", bad}});
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_TRUE(refused.error().text().starts_with("invalid args `size`")) << refused.error();
  }
}

}  // namespace
}  // namespace wendle::testing
