/*
 * Drives global hotkeys through a simulated shortcut registry and window system. Setting the
 * bindings registers their accelerators and gives back a result for each; a press then runs the
 * bound action, which may change window main and is emitted as an event. The voice call action
 * first waits for the window to have focus, on its own thread when it comes from a press. Outcomes
 * are read from the window state, the recorded emits and the event records.
 */
#include <chrono>

#include "main/global_hotkeys.h"
#include "shell_fixture.h"

namespace wendle::testing {
namespace {

using namespace std::chrono_literals;

class GlobalHotkeysTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The state object held by the shell itself, so the accelerators seen in the tests are those
    // the code under test stored.
    state_ = rt_->states->get<KeybindingHotkeysState>();
    app_->start([](platform::RunEvent&) {});
  }
  std::vector<KeybindingHotkeyResult> set(std::vector<KeybindingGlobalHotkeyInput> bindings) {
    return keybindings_set_global_hotkeys(rt_, *state_, bindings);
  }
  platform::Accelerator accel(std::string_view text) { return platform::parse_accelerator(text).value(); }
  // Runs the application loop until the condition holds or 10 s pass. Work on other threads needs
  // this, since their window calls are carried out by that loop.
  bool wait(const std::function<bool()>& done) { return app_->run_until(done, 10s); }

  std::shared_ptr<KeybindingHotkeysState> state_;
};

TEST_F(GlobalHotkeysTest, ResultsAndRecordsForEachKindOfBinding) {
  // Taken beforehand, so the last binding below is well formed and fails at registration rather
  // than in parsing.
  sim_.global_shortcuts->mark_taken(accel("Ctrl+Alt+T"));
  auto results = set({{"  app.toggle ", " Ctrl+Shift+K  "},
                      {"", "Ctrl+Shift+J"},
                      {"session.new", "   "},
                      {"app.quickAsk", "Ctrl+Nonsense+Q"},
                      {"voice.callToggle", "Ctrl+Alt+T"}});
  // One result for each binding in the order given, failures included, so a result can be matched
  // to its input by index.
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].actionId, "app.toggle");
  EXPECT_EQ(results[0].accelerator, "Ctrl+Shift+K");
  EXPECT_TRUE(results[0].registered);
  EXPECT_FALSE(results[0].error);
  // Blanks are trimmed before the check, so an accelerator of three blanks is as missing as an
  // empty action id.
  for (int i : {1, 2}) {
    EXPECT_FALSE(results[i].registered);
    EXPECT_EQ(results[i].error, "Missing actionId or accelerator");
  }
  // These two get past the check for missing fields: one names no real key, the other is already
  // taken. An error text must be there, but its wording is left open.
  EXPECT_FALSE(results[3].registered);
  EXPECT_TRUE(results[3].error && !results[3].error->empty());
  EXPECT_FALSE(results[4].registered);
  EXPECT_TRUE(results[4].error && !results[4].error->empty());
  // Just the accelerator that was registered is kept, in its trimmed form.
  EXPECT_EQ(state_->accelerators, std::vector<std::string>{"Ctrl+Shift+K"});

  auto json = hotkey_results_to_json(results);
  // A success still carries the error key, with null as its value.
  EXPECT_EQ(json[0].dump(), R"({"actionId":"app.toggle","accelerator":"Ctrl+Shift+K","registered":true,"error":null})");

  // Failed bindings are recorded as well, in the same order as the results.
  auto records = events("desktop-shell-global-hotkey-registration");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["message"], "global hotkey registered");
  EXPECT_EQ(records[0]["registered"], true);
  EXPECT_TRUE(records[0]["error"].is_null());
  EXPECT_EQ(records[0]["channel"], "prod");
  EXPECT_FALSE(records[0].contains("pid"));
  EXPECT_EQ(records[1]["level"], "error");
  EXPECT_EQ(records[1]["message"], "global hotkey registration failed");
  EXPECT_EQ(records[1]["error"], "Missing actionId or accelerator");
}

TEST_F(GlobalHotkeysTest, EachCallReplacesTheWholeSet) {
  set({{"app.toggle", "Ctrl+Shift+K"}, {"session.new", "Ctrl+Shift+N"}});
  EXPECT_EQ(sim_.global_shortcuts->registered().size(), 2u);
  set({{"app.quickAsk", "Ctrl+Shift+Q"}});
  // The registry is compared by the text of the parsed accelerator, so the expected value goes
  // through accel too and does not depend on the spelling typed.
  EXPECT_EQ(sim_.global_shortcuts->registered(), std::set<std::string>{accel("Ctrl+Shift+Q").text()});
  // An empty list is valid and clears both the registry and the stored accelerators.
  EXPECT_TRUE(set({}).empty());
  EXPECT_TRUE(sim_.global_shortcuts->registered().empty());
  EXPECT_TRUE(state_->accelerators.empty());
}

TEST_F(GlobalHotkeysTest, ToggleHidesAVisibleWindowAndBringsAHiddenOneBack) {
  create_main_window(true);
  set({{"app.toggle", "Ctrl+Shift+K"}});
  ASSERT_TRUE(sim_.global_shortcuts->press(accel("Ctrl+Shift+K")));
  EXPECT_FALSE(app_->window_state("main")->visible);
  sim_.global_shortcuts->release(accel("Ctrl+Shift+K"));
  // The window is already hidden by the first press; minimising it too makes the second press undo
  // both and take the focus.
  ASSERT_TRUE(app_->window("main")->minimise());
  ASSERT_TRUE(sim_.global_shortcuts->press(accel("Ctrl+Shift+K")));
  auto state = app_->window_state("main");
  EXPECT_TRUE(state->visible && !state->minimised && state->focused);
  auto emits = app_->calls("emit");
  ASSERT_EQ(emits.size(), 2u) << "each press reported, the release not";
  EXPECT_EQ(emits[0].args["event"], "keybindings:global_hotkey");
  EXPECT_EQ(emits[0].args["payload"], (nlohmann::json{{"actionId", "app.toggle"}, {"accelerator", "Ctrl+Shift+K"}}));
}

// Clicking close minimises window "main"; the toggle then brings it back
// instead of hiding it.
TEST_F(GlobalHotkeysTest, ToggleRestoresAMinimisedWindow) {
  create_main_window(true);
  set({{"app.toggle", "Ctrl+Shift+K"}});
  ASSERT_TRUE(app_->window("main")->minimise());
  EXPECT_FALSE(*app_->window("main")->is_visible()) << "a minimised window is not visible";
  ASSERT_TRUE(sim_.global_shortcuts->press(accel("Ctrl+Shift+K")));
  auto state = app_->window_state("main");
  EXPECT_TRUE(state->visible && !state->minimised && state->focused);
}

TEST_F(GlobalHotkeysTest, PresentingActionsAndUnknownOnes) {
  create_main_window(false);
  set({{"session.new", "Ctrl+Shift+N"}, {"custom.thing", "Ctrl+Shift+U"}});
  ASSERT_TRUE(sim_.global_shortcuts->press(accel("Ctrl+Shift+U")));
  EXPECT_FALSE(app_->window_state("main")->visible) << "an unknown action changes no window";
  ASSERT_TRUE(sim_.global_shortcuts->press(accel("Ctrl+Shift+N")));
  EXPECT_TRUE(app_->window_state("main")->focused);
  // Both presses were emitted: an unknown action leaves the window alone but still reaches the
  // pages.
  EXPECT_EQ(emitted().size(), 2u);
}

// The focus wait runs on the fake clock: 0, 25, 50, 100, 200, 400 and 800 ms.
TEST_F(GlobalHotkeysTest, CallToggleWaitsForFocusThenReports) {
  create_main_window(false);
  ASSERT_TRUE(app_->window("main")->minimise());
  deliver_global_hotkey_action(rt_, "voice.callToggle", "Ctrl+Shift+V");
  EXPECT_EQ(clock_->slept(), 0ms) << "confirmed at the first check";
  EXPECT_EQ(emitted(), std::vector<std::string>{"keybindings:global_hotkey"});
  EXPECT_TRUE(events("desktop-shell-global-hotkey-focus-timeout").empty());
}

TEST_F(GlobalHotkeysTest, CallToggleWithoutFocusTimesOutAndReportsAnyway) {
  create_main_window(false);
  // Makes every focus query fail. An unreadable answer counts as no focus, so the wait runs
  // through its whole schedule.
  app_->fail_operation("is_focused", "main", "unreadable");
  // Delivered off the main thread, whose loop carries the window calls.
  std::atomic<bool> delivered = false;
  std::thread hotkey([rt = rt_, &delivered] {
    deliver_global_hotkey_action(rt, "voice.callToggle", "Ctrl+Shift+V");
    delivered = true;
  });
  // Joining straight away would block the loop that the thread's window calls need, so the loop
  // runs until the flag is set and the join comes after.
  ASSERT_TRUE(wait([&] { return delivered.load(); }));
  hotkey.join();
  // 25 + 50 + 100 + 200 + 400 + 800 = 1575. The first check comes without a sleep, hence six
  // sleeps for seven checks.
  EXPECT_EQ(clock_->slept(), 1575ms);
  EXPECT_EQ(clock_->sleep_count(), 6u);
  auto records = events("desktop-shell-global-hotkey-focus-timeout");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["emitted"], true);
  EXPECT_EQ(records[0]["focusReady"], false);
  EXPECT_EQ(emitted(), std::vector<std::string>{"keybindings:global_hotkey"});
}

TEST_F(GlobalHotkeysTest, CallToggleWithoutTheWindowIsSuppressed) {
  // No window was created, so the request for focus itself fails. That ends the delivery without
  // an emit, unlike the timeout above, which still reports.
  deliver_global_hotkey_action(rt_, "voice.callToggle", "Ctrl+Shift+V");
  auto records = events("desktop-shell-global-hotkey-suppressed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["reason"], "focus_request_failed");
  EXPECT_TRUE(emitted().empty());
}

// The press handler never waits: the delivery runs on its own thread.
TEST_F(GlobalHotkeysTest, CallTogglePressReportsFromItsOwnThread) {
  create_main_window(false);
  set({{"voice.callToggle", "Ctrl+Shift+V"}});
  ASSERT_TRUE(sim_.global_shortcuts->press(accel("Ctrl+Shift+V")));
  // The emit comes from the delivery thread at some later moment, so it is awaited and not checked
  // right after the press.
  ASSERT_TRUE(wait([&] { return emitted().size() == 1; }));
  EXPECT_TRUE(app_->window_state("main")->focused);
}

TEST_F(GlobalHotkeysTest, AFailedEmissionIsRecorded) {
  app_->fail_operation("emit", "app", "no pages");
  // Called directly, with no hotkey registered and no window, to test the emit step alone; the
  // record must carry the error text of the failed operation.
  emit_global_hotkey_action(rt_, "custom.thing", "Ctrl+U");
  auto records = events("desktop-shell-global-hotkey-emit-failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["error"], "no pages");
  EXPECT_EQ(records[0]["level"], "error");
}

}  // namespace
}  // namespace wendle::testing
