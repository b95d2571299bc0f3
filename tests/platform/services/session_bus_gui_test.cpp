// Services that need a session bus: a private one (dbus-run-session), with
// dunst started on it on demand as the notification service.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/process.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/menus_gtk.h"
#include "platform/linux/notifications_libnotify.h"
#include "tests/support/main_loop_wait.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

using testing_support::pump_until;

// Checks the notification centre and the tray against peers on the session bus, dunst and a name
// the test owns itself, and compares what the services report with what those peers see. Replies
// arrive through the main loop, so the tests wait with pump_until before they look at a result.
// run() polls its child the same way instead of blocking on it, and turns a wait that gives up
// into an error.
core::Result<core::ExitStatus> run(std::string program, std::vector<std::string> args) {
  auto child = core::spawn({.program = std::move(program), .args = std::move(args)});
  WENDLE_TRY(child);
  std::optional<core::ExitStatus> status;
  pump_until([&] {
    auto s = child->try_wait();
    // s tells whether the query worked, *s whether the child has ended; a failed query counts as
    // still running.
    if (s && *s) status = **s;
    return status.has_value();
  });
  if (!status) return core::fail("did not finish");
  return *status;
}

TEST(SessionBus, PostedNotificationsAreListedClickedAndRetracted) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs a session bus";
  testing_support::TempDir home;
  ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  // gtk_init_check returns false without a display, where gtk_init would end the whole test
  // program.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto centre = linux_gtk::make_notifications("wendle-test");

  auto authorized = centre->request_authorization();
  ASSERT_TRUE(authorized) << authorized.error();
  EXPECT_TRUE(*authorized);

  std::vector<UserInfo> clicks;
  centre->set_click_handler([&](const UserInfo& info) { clicks.push_back(info); });
  ASSERT_TRUE(centre->post({"tolvane-notification-1", "Run finished", "Open the chat",
                            {{"qeltNotificationId", "run-7"}, {"qeltSessionId", "s-1"}}}));
  ASSERT_TRUE(centre->post({"tolvane-notification-2", "Second", "Body", {{"qeltNotificationId", "run-8"}}}));
  // The identifier is the key: a second post under one still shown is refused and does not replace
  // the first.
  EXPECT_EQ(centre->post({"tolvane-notification-2", "Again", "", {}}).error().text(),
            "Notification tolvane-notification-2 is already shown");

  auto shown = centre->delivered();
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 2u);
  EXPECT_EQ(shown->at(0).user_info.at("qeltNotificationId"), "run-7");

  // Retract the second; then the user clicks what is left.
  ASSERT_TRUE(centre->remove_delivered({"tolvane-notification-2", "unknown"}));
  ASSERT_EQ(centre->delivered()->size(), 1u);
  // delivered() is the centre's own answer, so dunst is asked what is really on screen; a failed
  // spawn is tried again.
  ASSERT_TRUE(pump_until([&] {
    auto count = core::spawn({.program = "dunstctl", .args = {"count", "displayed"},
                              .stdout_mode = core::OutputMode::Capture});
    if (!count) return false;
    // Waiting before reading works because a count fits into the pipe; a child with long output
    // would block on its write.
    auto fd = count->take_stdout();
    (void)count->wait();
    std::string out;
    core::drain_fd(fd.get(), out);
    // Two were posted, so a leading 1 means one is left, whatever follows the digit.
    return out.starts_with("1");
  })) << "the retracted notification stays on screen";

  // Index 0 is run-7 because the wait above saw the other one leave the screen.
  auto action = run("dunstctl", {"action", "0"});
  ASSERT_TRUE(action) << action.error();
  ASSERT_TRUE(action->success()) << action->describe();
  // The click comes back over the bus, so the exit of dunstctl does not prove that it has arrived.
  ASSERT_TRUE(pump_until([&] { return !clicks.empty(); })) << "no click arrived";
  EXPECT_EQ(clicks[0].at("qeltNotificationId"), "run-7");
  EXPECT_EQ(clicks[0].at("qeltSessionId"), "s-1");
  EXPECT_TRUE(centre->delivered()->empty()) << "a clicked notification leaves the list";
}

// With a status-notifier host on the session bus the tray becomes an
// AppIndicator; its menu relabels like any other.
TEST(SessionBus, TrayIsAnAppIndicatorWhereAStatusNotifierHostRuns) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "needs a session bus";
  testing_support::TempDir home;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Play the host: own its well-known name on a connection of our own.
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  bool owned = false;
  g_bus_own_name_on_connection(host, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                               [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
                               nullptr, &owned, nullptr);
  // The host must own the name before the tray looks for one.
  ASSERT_TRUE(pump_until([&] { return owned; }));

  auto menus = linux_gtk::make_menus(linux_gtk::glib_main_thread(), home.path());
  // 32 * 32 pixels of four bytes, 4096 in all, match the size given with the icon.
  std::vector<std::uint8_t> glyph(32 * 32 * 4, 0);
  ASSERT_TRUE(menus->create_tray(TrayDescription{"main-tray", TrayIcon{32, 32, glyph},
                                                 {MenuEntry::item("quick_ask", "Quick Ask")}, {}}));
  // The host is asked without blocking the main thread.
  ASSERT_TRUE(pump_until([&] { return !menus->tray_kind("main-tray").empty(); }));
  EXPECT_EQ(menus->tray_kind("main-tray"), "appindicator");
  struct stat st {};
  // The file name is the tray's id plus "-tray.png", in the directory given to make_menus.
  EXPECT_EQ(::stat((home / "main-tray-tray.png").c_str(), &st), 0) << "the icon is handed over as a file";
  ASSERT_TRUE(menus->set_tray_item_label("main-tray", "quick_ask", "快速提问"));
  EXPECT_EQ(menus->tray_item_label("main-tray", "quick_ask"), "快速提问");
  // The tray goes while the host's connection still exists.
  menus.reset();
  g_object_unref(host);
}

}  // namespace
