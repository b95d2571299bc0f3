// The simulated services that unit tests of the shell build on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_dialogs.h"
#include "platform/sim/sim_global_shortcuts.h"
#include "platform/sim/sim_menus.h"
#include "platform/sim/sim_notifications.h"
#include "platform/sim/sim_single_instance.h"
#include "platform/sim/sim_services.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

// Runs the simulated services without a desktop. The tests call a service as the shell would, then
// play the user or the system through methods such as click, press or activate, and check what the
// handlers received. Switches such as fail_next_tray or set_unresponsive bring about the failures.
// The last test joins the services to a simulated application and shows that clicks and launches
// pass through its main loop. product_menu() is the valid menu of the validation and relabelling
// tests; the latter relies on the position of its items.
std::vector<MenuEntry> product_menu() {
  return {
      MenuEntry::submenu("Tolvane",
                         {MenuEntry::about_item("about", "About Tolvane", {"Tolvane", "1.0.0"}),
                          MenuEntry::separator(),
                          MenuEntry::item("open_settings", "Settings…", "Cmd+,"),
                          MenuEntry::standard_item(StandardItem::Services, "services", "Services"),
                          MenuEntry::item("quit_app", "Quit Tolvane", "Cmd+Q")}),
      MenuEntry::submenu("View", {MenuEntry::item("reload_window", "Reload", "Cmd+R")}),
  };
}

TEST(MenuDescription, RefusesMenusThatCannotBeAddressed) {
  struct Case {
    std::vector<MenuEntry> menu;
    std::string error;
  };
  // Identifiers are shared by the whole tree: in the second case an outer item clashes with one
  // inside a submenu, in the third a standard item with an ordinary one. The last case shows that
  // accelerators are parsed as part of the check.
  const Case cases[] = {
      {{MenuEntry::item("", "Nameless")}, "Menu item \"Nameless\" has no identifier"},
      {{MenuEntry::item("a", "A"), MenuEntry::submenu("S", {MenuEntry::item("a", "Again")})},
       "Menu item identifier \"a\" is used twice"},
      {{MenuEntry::standard_item(StandardItem::Hide, "x"), MenuEntry::item("x", "X")},
       "Menu item identifier \"x\" is used twice"},
      {{MenuEntry::item("a", "A", "Cmd+Nope")}, "Unknown key \"Nope\" in accelerator \"Cmd+Nope\""},
  };
  for (const auto& c : cases) {
    auto status = validate_menu(c.menu);
    // An assertion that stops the test, because error() is read next and needs a failed result.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.error);
  }
  EXPECT_TRUE(validate_menu(product_menu()));
  // Standard items without an id and separators need no identifier.
  EXPECT_TRUE(validate_menu({MenuEntry::standard_item(StandardItem::Copy), MenuEntry::separator(),
                             MenuEntry::standard_item(StandardItem::Paste)}));
}

TEST(SimMenus, RelabelsInPlaceAndDeliversClicksToBothHandlers) {
  sim::SimMenus menus;
  std::vector<std::string> general;
  std::vector<std::string> tray_own;
  // The general handler also hears clicks on tray items; the handler given with the tray hears
  // that tray alone.
  menus.set_menu_event_handler([&](const std::string& id) { general.push_back(id); });

  ASSERT_TRUE(menus.set_application_menu(product_menu()));
  // The icon is 2 * 2 pixels of four bytes, 16 in all. The tray reuses the identifier quit_app,
  // which is allowed because the tray and the application menu are looked up separately.
  ASSERT_TRUE(menus.create_tray(TrayDescription{
      "main-tray",
      TrayIcon{2, 2, std::vector<std::uint8_t>(16, 0)},
      {MenuEntry::item("quick_ask", "Quick Ask"), MenuEntry::separator(), MenuEntry::item("quit_app", "Quit")},
      [&](const std::string& id) { tray_own.push_back(id); }}));

  ASSERT_TRUE(menus.set_item_label("quit_app", "退出 Tolvane"));
  // A standard item with an identifier can be relabelled like an ordinary one.
  ASSERT_TRUE(menus.set_item_label("about", "关于 Tolvane"));
  ASSERT_TRUE(menus.set_tray_item_label("main-tray", "quit_app", "退出"));
  EXPECT_EQ(menus.item_label("quit_app"), "退出 Tolvane");
  EXPECT_EQ(menus.item_label("about"), "关于 Tolvane");
  // Both menus have a quit_app, and each kept the label set through its own method.
  EXPECT_EQ(menus.tray_item_label("main-tray", "quit_app"), "退出");
  EXPECT_EQ(menus.tray_item_label("main-tray", "quick_ask"), "Quick Ask");
  // Relabelling keeps the items where they were.
  const auto menu = menus.application_menu();
  // The separator counts as a child: about is 0, the separator 1, open_settings 2, services 3 and
  // quit_app 4.
  EXPECT_EQ(menu[0].children[4].id, "quit_app");
  EXPECT_EQ(menu[0].children[4].accelerator, "Cmd+Q");

  EXPECT_EQ(menus.set_item_label("nope", "x").error().text(), "Menu item nope not found");
  // quit_app exists in main-tray, so the error is about the unknown tray and not the item.
  EXPECT_EQ(menus.set_tray_item_label("other", "quit_app", "x").error().text(), "Tray icon other not found");

  ASSERT_TRUE(menus.click("reload_window"));
  ASSERT_TRUE(menus.click_tray_item("main-tray", "quick_ask"));
  // The tray click appears in both lists, the click in the application menu in the general one
  // alone.
  EXPECT_EQ(general, (std::vector<std::string>{"reload_window", "quick_ask"}));
  EXPECT_EQ(tray_own, (std::vector<std::string>{"quick_ask"}));
  // Standard items have the platform's own behaviour: no menu event.
  EXPECT_FALSE(menus.click("about"));
}

TEST(SimMenus, TrayFailuresAndUnusableIcons) {
  sim::SimMenus menus;
  // Applies to one call: the same description is accepted right afterwards, which also shows that
  // the failed attempt left no tray behind.
  menus.fail_next_tray("no status bar");
  // An icon of 32 * 32 pixels needs 4096 bytes and gets 10. The tray is still created, without its
  // image.
  TrayDescription tray{"main-tray", TrayIcon{32, 32, std::vector<std::uint8_t>(10)}, {}, {}};
  EXPECT_EQ(menus.create_tray(tray).error().text(), "no status bar");
  ASSERT_TRUE(menus.create_tray(tray));
  EXPECT_FALSE(menus.tray("main-tray")->icon) << "an image of the wrong size is left out";
  EXPECT_EQ(menus.create_tray(tray).error().text(), "Tray icon main-tray already exists");
}

TEST(SimDialogs, AnswerArrivesOffTheCallingThreadWithTheButtonText) {
  sim::SimDialogs dialogs;
  // Answers are written on other threads and read on this one, so the list is touched only under
  // the mutex.
  struct Got {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::optional<std::string>, std::thread::id>> answers;
  } got;
  // Refers to got, so the test has to wait for both answers before it may return.
  auto record = [&](std::optional<std::string> pressed) {
    std::lock_guard lock(got.m);
    got.answers.emplace_back(std::move(pressed), std::this_thread::get_id());
    got.cv.notify_all();
  };
  MessageDialog quit{"Quit Tolvane?", "Tasks are currently running.", MessageKind::Warning,
                     "Keep Running in Background", "Stop and Quit", "Cancel", "main"};
  dialogs.show_message(quit, record);
  dialogs.show_message(MessageDialog{"Retry?", "", MessageKind::Error, "Retry", std::nullopt, "Later", {}}, record);

  ASSERT_TRUE(dialogs.wait_for_dialog(1s));
  EXPECT_EQ(dialogs.open_dialogs().size(), 2u);
  EXPECT_EQ(dialogs.open_dialogs()[0].parent_window, "main");
  // press() looks at the oldest open dialog alone; Retry belongs to the second one, and the failed
  // press leaves both open.
  EXPECT_FALSE(dialogs.press("Retry")) << "the oldest dialog has no such button";
  EXPECT_TRUE(dialogs.press("Stop and Quit"));
  // The first dialog is gone by now, so this closes the second; the next call finds none left.
  EXPECT_TRUE(dialogs.close());
  EXPECT_FALSE(dialogs.close());

  std::unique_lock lock(got.m);
  // The predicate is checked before waiting, so answers that arrived before the lock was taken are
  // not missed.
  ASSERT_TRUE(got.cv.wait_for(lock, 5s, [&] { return got.answers.size() == 2; }));
  // The two answers may arrive in either order. An empty optional compares less than one with a
  // value, so descending order puts the button text first and the closed dialog second.
  std::sort(got.answers.begin(), got.answers.end(), [](auto& a, auto& b) { return a.first > b.first; });
  EXPECT_EQ(got.answers[0].first, "Stop and Quit");
  // Closing a dialog gives no button text, not that of its cancel button.
  EXPECT_EQ(got.answers[1].first, std::nullopt);
  for (const auto& [_, thread] : got.answers) EXPECT_NE(thread, std::this_thread::get_id());
}

// A test tears down what the answers use only after they returned and let go
// of it, even when an answer dropped the last owner of the dialogs.
TEST(SimDialogs, WaitUntilAnsweredCoversAnswersStillRunning) {
  auto dialogs = std::make_shared<sim::SimDialogs>();
  // A timeout of zero only asks for the present state, and with no answer under way that is
  // already true.
  EXPECT_TRUE(dialogs->wait_until_answered(0s)) << "nothing delivered";
  std::promise<void> release;
  auto held = std::make_shared<int>(1);
  // The promise is a gate that keeps the answer running until the test opens it. share() turns the
  // move-only future into a copyable one, so the lambda can be copied as well.
  dialogs->show_message(MessageDialog{"Slow", ""}, [gate = release.get_future().share(), held](auto) { gate.wait(); });
  held.reset();
  // Returns although the answer is blocked at the gate, because the answer runs on another thread.
  // The dialog names no buttons, and OK is there by default.
  ASSERT_TRUE(dialogs->press("OK"));
  EXPECT_FALSE(dialogs->wait_until_answered(50ms)) << "the answer is still running";
  release.set_value();
  EXPECT_TRUE(dialogs->wait_until_answered(60s));

  // The answer holds the dialogs' last owner and drops it on its worker.
  std::weak_ptr<sim::SimDialogs> weak = dialogs;
  // The shared pointer is moved into the answer on the next line, so the test needs a plain
  // pointer to reach the dialogs afterwards.
  sim::SimDialogs* raw = dialogs.get();
  raw->show_message(MessageDialog{"Last", ""}, [owner = std::move(dialogs)](auto) mutable { owner.reset(); });
  // The last use of raw: from here the answer may destroy the dialogs at any moment.
  ASSERT_TRUE(raw->press("OK"));
  // The dialogs may be gone already, so they cannot be asked to wait; the weak pointer is polled
  // instead, with a limit so that a leak fails the test and does not hang it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

TEST(SimGlobalShortcuts, PressReachesOnlyRegisteredShortcuts) {
  sim::SimGlobalShortcuts shortcuts;
  const auto k = *parse_accelerator("CommandOrControl+Shift+K");
  const auto j = *parse_accelerator("Ctrl+J");
  std::vector<std::pair<std::string, ShortcutState>> seen;
  auto handler = [&](const Accelerator& a, ShortcutState s) { seen.emplace_back(a.text(), s); };

  ASSERT_TRUE(shortcuts.register_shortcut(k, handler));
  // Another spelling of the same keys clashes too, because the parsed accelerators are compared
  // and not the text. The message shows the normal form, in which CommandOrControl has become
  // Control.
  EXPECT_EQ(shortcuts.register_shortcut(*parse_accelerator("ctrl+shift+k"), handler).error().text(),
            "Shortcut Control+Shift+K is already registered");
  // Taken by another program is a different refusal from registered twice, with its own message.
  shortcuts.mark_taken(j);
  EXPECT_EQ(shortcuts.register_shortcut(j, handler).error().text(), "Shortcut Control+J is taken by another program");

  EXPECT_TRUE(shortcuts.press(k));
  EXPECT_TRUE(shortcuts.release(k));
  // The refused registration left no handler behind, so the press reaches nobody.
  EXPECT_FALSE(shortcuts.press(j));
  ASSERT_TRUE(shortcuts.unregister_shortcut(k));
  EXPECT_FALSE(shortcuts.press(k));
  EXPECT_EQ(shortcuts.unregister_shortcut(k).error().text(), "Shortcut Control+Shift+K is not registered");
  // Two entries for three presses and one release: the press of j and the one after unregistering
  // added nothing.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutState>>{
                      {"Control+Shift+K", ShortcutState::Pressed}, {"Control+Shift+K", ShortcutState::Released}}));
}

TEST(SimNotifications, PostListRemoveAndClick) {
  sim::SimNotifications centre;
  std::vector<UserInfo> clicks;
  centre.set_click_handler([&](const UserInfo& info) { clicks.push_back(info); });

  ASSERT_TRUE(centre.post({"n-1", "Done", "Run finished", {{"qeltNotificationId", "run-7"}}}));
  // Carries the same user info as n-1. Notifications are told apart by their identifier, so both
  // stay in the list.
  ASSERT_TRUE(centre.post({"n-2", "Done", "Again", {{"qeltNotificationId", "run-7"}}}));
  ASSERT_TRUE(centre.post({"n-3", "Hint", "No id", {}}));
  ASSERT_EQ(centre.delivered()->size(), 3u);

  // An unknown identifier is passed over without an error.
  ASSERT_TRUE(centre.remove_delivered({"n-1", "unknown"}));
  ASSERT_TRUE(centre.click("n-2"));
  EXPECT_FALSE(centre.click("n-1")) << "a removed notification cannot be clicked";
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].at("qeltNotificationId"), "run-7");
  // Three were posted, one was removed and one left the list when it was clicked, so n-3 remains.
  ASSERT_EQ(centre.delivered()->size(), 1u);
  EXPECT_EQ(centre.delivered()->at(0).identifier, "n-3");

  centre.set_authorized(false);
  // A refusal by the user is a successful call with the answer false, unlike the missing service
  // below, which is an error.
  EXPECT_EQ(centre.request_authorization(), false);
  centre.reject_posts(true);
  EXPECT_EQ(centre.post({"n-4", "t", "b", {}}).error().text(), "Notification service refused the notification");
  // Posts are still being rejected here, yet the message is now that of the missing service: that
  // check comes first.
  centre.set_service_available(false);
  EXPECT_EQ(centre.request_authorization().error().text(), "Notification service unavailable");
  EXPECT_EQ(centre.post({"n-5", "t", "b", {}}).error().text(), "Notification service unavailable");
  // Without the service the list is an error and not an empty list.
  EXPECT_FALSE(centre.delivered());
}

TEST(SimSingleInstance, LaterLaunchesReachTheRunningInstanceThroughItsMainThread) {
  // Instances that share this bus compete for the same claim, as processes of one user would.
  auto bus = std::make_shared<sim::SimInstanceBus>();
  // Stands for the main thread: work handed over by the first instance stays here until the test
  // runs it.
  std::vector<std::function<void()>> main_queue;
  std::vector<LaunchRequest> received;
  // Held by pointer so that the test can end this instance while the others live on.
  auto first = std::make_unique<sim::SimSingleInstance>(
      bus, [&](std::function<void()> f) { main_queue.push_back(std::move(f)); });
  ASSERT_EQ(first->claim({{}, "/"}, [&](const LaunchRequest& r) { received.push_back(r); }), InstanceRole::Primary);

  sim::SimSingleInstance second(bus);
  // A secondary instance passes its launch on and must not see it in its own handler.
  ASSERT_EQ(second.claim({{"--flag", "two words"}, "/home/u"}, [](const LaunchRequest&) { FAIL(); }),
            InstanceRole::Secondary);
  EXPECT_TRUE(received.empty()) << "the handler waits for the running instance's main thread";
  ASSERT_EQ(main_queue.size(), 1u);
  main_queue[0]();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"--flag", "two words"}));
  EXPECT_EQ(received[0].working_dir, "/home/u");

  bus->set_unresponsive(true);
  sim::SimSingleInstance third(bus);
  // A running instance that does not respond gives an error; the newcomer does not take over as
  // primary.
  EXPECT_EQ(third.claim({}, {}).error().text(), "Running instance did not accept the launch");

  bus->set_unresponsive(false);
  first.reset();
  sim::SimSingleInstance fourth(bus);
  // The second and third instances still exist, but neither holds the claim, so they do not stand
  // in the way.
  EXPECT_EQ(fourth.claim({}, {}), InstanceRole::Primary) << "the instance is free once the first one ended";
}

TEST(SimTerminateHook, RequestsFollowTheInstalledDecider) {
  sim::SimTerminateHook hook;
  EXPECT_EQ(hook.request_terminate(), TerminateReply::Now) << "nothing installed: the system terminates";

  TerminateReply next = TerminateReply::Later;
  // The decider reads next by reference, so the test changes the answer without installing it
  // again.
  ASSERT_EQ(hook.install([&] { return next; }), TerminateHookInstall::Installed);
  EXPECT_EQ(hook.request_terminate(), TerminateReply::Later);
  // Later leaves the request open until reply(); Cancel, further down, settles it at once.
  EXPECT_TRUE(hook.pending());
  ASSERT_TRUE(hook.reply(false));
  EXPECT_FALSE(hook.pending());
  next = TerminateReply::Cancel;
  EXPECT_EQ(hook.request_terminate(), TerminateReply::Cancel);
  EXPECT_FALSE(hook.pending());
  // The record holds deferred replies alone: the Cancel that the decider returned directly is not
  // in it.
  EXPECT_EQ(hook.replies(), std::vector<bool>{false});

  EXPECT_EQ(hook.install([] { return TerminateReply::Now; }), TerminateHookInstall::Replaced);
  sim::SimTerminateHook bare;
  bare.set_has_delegate(false);
  EXPECT_EQ(bare.install([] { return TerminateReply::Now; }).error().text(), "Application has no delegate");
  sim::SimTerminateHook answered;
  answered.set_already_answers(true);
  // Something answered before the first install, so even that one counts as a replacement.
  EXPECT_EQ(answered.install([] { return TerminateReply::Now; }), TerminateHookInstall::Replaced);
}

TEST(SimWorkspace, ActivationAndPowerOffReachEveryObserver) {
  sim::SimWorkspace workspace;
  // No application in front is a valid, empty answer and not an error.
  EXPECT_EQ(workspace.frontmost_application().value(), std::nullopt);
  int activations = 0;
  int power_offs = 0;
  std::optional<std::string> seen_front;
  // The name is read inside the callback, so the new application must be set before the observers
  // are told.
  ASSERT_TRUE(workspace.observe_activation([&] {
    ++activations;
    seen_front = workspace.frontmost_application().value()->name;
  }));
  ASSERT_TRUE(workspace.observe_activation([&] { ++activations; }));
  ASSERT_TRUE(workspace.observe_power_off([&] { ++power_offs; }));

  workspace.activate({42, "Notes", "com.example.notes"});
  // One activation and two observers: the second registration adds to the first and does not
  // replace it.
  EXPECT_EQ(activations, 2);
  EXPECT_EQ(seen_front, "Notes") << "observers see the newly activated application";
  workspace.announce_power_off();
  EXPECT_EQ(power_offs, 1);
  workspace.fail_frontmost("no workspace");
  // The failure wins although an application was activated before.
  EXPECT_EQ(workspace.frontmost_application().error().text(), "no workspace");
}

TEST(SimWindowHooks, RecordsHooksAndFailsForUnavailableWindows) {
  sim::SimWindowHooks hooks;
  hooks.set_view_classes(3);
  // The result is the number of view classes set above.
  EXPECT_EQ(hooks.enable_accepts_first_mouse("main"), 3u);
  ASSERT_TRUE(hooks.enable_mouse_moved_events("main"));
  ASSERT_TRUE(hooks.place_window_buttons("main", 16.0, 26.2));
  hooks.set_native_window("main", false);
  EXPECT_EQ(hooks.enable_accepts_first_mouse("main").error().text(), "Native window of main is unavailable");
  EXPECT_FALSE(hooks.place_window_buttons("main", 16.0, 26.2));
  // The calls made after the native window went away recorded nothing, so one entry remains here
  // and one placement below.
  EXPECT_EQ(hooks.first_mouse_windows(), std::vector<std::string>{"main"});
  ASSERT_EQ(hooks.placements().size(), 1u);
  EXPECT_EQ(hooks.placements()[0].extra_height, 26.2);
}

}  // namespace

namespace {

using namespace platform;

// Menu clicks and later launches reach the application the way the shell
// sees them: as menu item events, and on its main thread.
TEST(SimServicesWiring, MenuClicksBecomeRunEventsAndLaunchesReachTheMainThread) {
  auto app = sim::SimApplication::create();
  auto services = sim::make_sim_services(app);
  std::vector<std::string> menu_events;
  app->start([&](RunEvent& event) {
    if (auto* item = std::get_if<MenuItemEvent>(&event)) menu_events.push_back(item->id);
  });

  // This tray has no handler of its own, so the click can reach the test only as an event of the
  // application.
  ASSERT_TRUE(services.menus->create_tray(TrayDescription{"main-tray", {}, {MenuEntry::item("quick_ask", "Quick Ask")}, {}}));
  ASSERT_TRUE(services.menus->click_tray_item("main-tray", "quick_ask"));
  // The click is queued as an event; the run callback sees it when the queue is drained.
  app->drain();
  EXPECT_EQ(menu_events, std::vector<std::string>{"quick_ask"});

  const auto main_thread = std::this_thread::get_id();
  std::vector<std::thread::id> handled_on;
  ASSERT_EQ(services.single_instance->claim({}, [&](const LaunchRequest&) {
    handled_on.push_back(std::this_thread::get_id());
  }),
            InstanceRole::Primary);
  // A second process of the same user, launched from another thread.
  auto other = sim::SimApplication::create();
  // Both sets of services must share the bus, or the second application would not find the first.
  auto other_services = sim::make_sim_services(other, services.instance_bus);
  std::thread launch([&] { EXPECT_EQ(other_services.single_instance->claim({{"x"}, "/"}, {}), InstanceRole::Secondary); });
  // After the join the claim is complete, so the empty list that follows shows that the launch is
  // waiting for the main loop.
  launch.join();
  EXPECT_TRUE(handled_on.empty());
  // Runs the queued launch on this thread, which plays the main thread, and not on the one that
  // made the claim.
  ASSERT_TRUE(app->run_until([&] { return !handled_on.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(handled_on, std::vector<std::thread::id>{main_thread});

  const Services plain = services.services();
  // The plain set refers to the same objects, so what the shell does through it can be checked on
  // the simulated ones.
  EXPECT_EQ(plain.menus, services.menus);
  EXPECT_EQ(plain.permission_probes, services.permission_probes);
}

}  // namespace
