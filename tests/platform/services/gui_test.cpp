// The Linux services on a real (virtual) display: each case runs in its own
// process under tests/support/display_run.sh, driven by synthetic input
// from xdotool.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <sys/syscall.h>

#include "core/process.h"
#include "core/workers.h"
#include "main/backend_select.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/dialogs_gtk.h"
#include "platform/linux/global_shortcuts_x11.h"
#include "platform/linux/linux_application.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/menus_gtk.h"
#include "platform/linux/notifications_libnotify.h"
#include "platform/services.h"
#include "tests/support/eventually.h"
#include "tests/support/main_loop_wait.h"
#include "tests/support/temp_dir.h"

// Last: Xlib names macros that collide with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status
#undef None

namespace {

using namespace platform;
using namespace std::chrono_literals;
using testing_support::pump_until;
using testing_support::TempDir;

// Fixture shared by the cases here. SetUp points the XDG directories and HOME into a fresh
// temporary directory, starts GTK and takes the main-thread handle that the services are built
// with. The static helpers drive the display through xdotool while the main loop keeps turning.
class Gui : public ::testing::Test {
 protected:
  void SetUp() override {
    // These variables are set before GTK starts because GLib remembers the user directories after
    // it first looks them up. A later change would leave part of the process using the real home.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      const std::string dir = home_ / name;
      ::mkdir(dir.c_str(), 0700);
      ::setenv(name, dir.c_str(), 1);
    }
    // The runtime directory must belong to the user alone, hence mode 0700. Child processes
    // inherit this variable too, so the probes a case starts share one private runtime directory
    // with each other.
    const std::string run = home_ / "run";
    ::mkdir(run.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // gtk_init_check returns false without a display, where gtk_init would end the process. A
    // fatal failure inside SetUp makes gtest skip the test body, so no case runs against an
    // uninitialised GTK.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    main_ = linux_gtk::glib_main_thread();
  }

  // Runs xdotool with the main loop going, so the application can answer.
  static void xdotool(std::vector<std::string> args) {
    // The assertions in this helper return from the helper and not from the calling test. A failed
    // xdotool run is recorded as a failure, and the case then carries on to its own checks.
    auto child = core::spawn({.program = "xdotool", .args = std::move(args)});
    ASSERT_TRUE(child) << child.error();
    std::optional<core::ExitStatus> status;
    // A blocking wait here would stop the main loop. xdotool may itself be waiting for a window
    // that this process still has to map, so the two would wait on each other; polling try_wait
    // from inside the pump avoids that.
    ASSERT_TRUE(pump_until([&] {
      auto s = child->try_wait();
      // The result has two layers: the outer one is false when the query failed, and the inner one
      // is empty while the child still runs. Both must hold a value before the exit status is
      // copied out.
      if (s && *s) status = **s;
      return status.has_value();
    })) << "xdotool did not finish";
    ASSERT_TRUE(status->success()) << status->describe();
  }

  // Waits for the window titled `title` to be shown and gives it the focus.
  // The keys are typed by a separate run: xdotool sends keys meant for a
  // named window as synthetic events, which fail once the window is gone.
  static void focus_window(const std::string& title) {
    // The title becomes part of a regular expression anchored at both ends, so "dialog" does not
    // match "dialog two", and characters special to regular expressions would need escaping. The
    // first --sync waits for a matching window to appear, the second for the focus to arrive
    // there.
    xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "windowfocus", "--sync"});
  }

  TempDir home_;
  linux_gtk::MainThread main_;
};

// Reads one line from a pipe, without its newline. Going byte by byte leaves whatever follows the
// newline in the pipe for the next call. A line cut short comes back with "<timeout>" or "<eof>"
// appended, so the comparison in the test shows how far it got.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  char c;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The limit covers the wait for one byte and starts again for the next, so a slow writer can
    // take longer than the limit for a whole line. A poll error ends up here as well as a timeout.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return line + "<timeout>";
    if (::read(fd, &c, 1) != 1) return line + "<eof>";
    if (c == '\n') return line;
    line += c;
  }
}

TEST_F(Gui, SecondLaunchHandsItsArgumentsToTheRunningInstanceAndExitsZero) {
  const std::string probe = std::string(WENDLE_BINARY_DIR) + "/tests/platform/services/platform_services_instance_probe";
  auto first = core::spawn({.program = probe, .args = {"first"}, .stdout_mode = core::OutputMode::Capture});
  ASSERT_TRUE(first) << first.error();
  // The UniqueFd keeps the pipe's read end open for the rest of the test, while fd is a plain copy
  // of its number for read_line.
  core::UniqueFd out = first->take_stdout();
  const int fd = out.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The second launch must not start before this line arrives. Without the wait, the second
  // process could become the running instance itself and there would be nothing to hand over to.
  ASSERT_EQ(read_line(fd, 15s), "ready");

  // A directory other than this process's own, so the "cwd=" line below can match only if the
  // second launch's working directory travelled with its arguments.
  const std::string elsewhere = home_ / "elsewhere";
  ::mkdir(elsewhere.c_str(), 0700);
  auto second = core::spawn({.program = probe, .args = {"--open", "two words", "ünï"}, .cwd = elsewhere});
  ASSERT_TRUE(second) << second.error();
  auto second_status = second->wait();
  ASSERT_TRUE(second_status);
  EXPECT_TRUE(second_status->success()) << second_status->describe();

  // The first instance reports the thread, the directory and then one line per argument, in that
  // order. "two words" has to arrive as a single argument, and the accented one with its UTF-8
  // bytes intact.
  EXPECT_EQ(read_line(fd, 15s), "main-thread=1");
  EXPECT_EQ(read_line(fd, 5s), "cwd=" + elsewhere);
  EXPECT_EQ(read_line(fd, 5s), "arg=--open");
  EXPECT_EQ(read_line(fd, 5s), "arg=two words");
  EXPECT_EQ(read_line(fd, 5s), "arg=ünï");
  auto first_status = first->wait();
  ASSERT_TRUE(first_status);
  EXPECT_TRUE(first_status->success()) << first_status->describe();
}

TEST_F(Gui, DialogAnswerReachesAWorkerThread) {
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(parent), "platform services main");
  gtk_widget_show(parent);
  std::vector<std::string> looked_up;
  // The dialogs ask this function for the parent window by label. Recording the labels lets the
  // end of the test check that each of the two dialogs looked up its parent exactly once.
  auto dialogs = linux_gtk::make_dialogs(main_, [&](std::string_view label) -> GtkWindow* {
    looked_up.emplace_back(label);
    return label == "main" ? GTK_WINDOW(parent) : nullptr;
  });

  struct Case {
    const char* key;
    std::optional<std::string> answer;
  };
  // Return presses the default button and answers with that button's text. Escape answers with no
  // value at all, and not with the text of the "Cancel" button.
  const Case cases[] = {{"Return", "Keep Running in Background"}, {"Escape", std::nullopt}};
  for (const auto& c : cases) {
    // The answer is written on another thread while this one polls for it. The mutex covers the
    // three variables together, so once answered reads true, got and on are complete.
    std::mutex m;
    bool answered = false;
    std::optional<std::string> got;
    std::thread::id on;
    // The key name makes each title different, so the search for the second dialog cannot match
    // the first one if that is still closing.
    const std::string title = std::string("platform services dialog ") + c.key;
    dialogs->show_message(MessageDialog{title, "Tasks are currently running.", MessageKind::Warning,
                                        "Keep Running in Background", "Stop and Quit", "Cancel", "main"},
                          [&](std::optional<std::string> pressed) {
                            std::lock_guard lock(m);
                            got = std::move(pressed);
                            on = std::this_thread::get_id();
                            answered = true;
                          });
    focus_window(title);
    xdotool({"key", c.key});
    ASSERT_TRUE(pump_until([&] {
      std::lock_guard lock(m);
      return answered;
    })) << c.key;
    std::lock_guard lock(m);
    EXPECT_EQ(got, c.answer) << c.key;
    EXPECT_NE(on, std::this_thread::get_id()) << "the answer never runs on the main thread";
  }
  EXPECT_EQ(looked_up, (std::vector<std::string>{"main", "main"}));
  gtk_widget_destroy(parent);
}

TEST_F(Gui, GlobalShortcutFiresOnKeyPressAndNoLongerAfterUnregistering) {
  auto shortcuts = linux_gtk::make_global_shortcuts(main_);
  ASSERT_TRUE(shortcuts) << shortcuts.error();
  const auto k = *parse_accelerator("CommandOrControl+Shift+K");
  const auto j = *parse_accelerator("Ctrl+Shift+J");
  std::vector<std::pair<std::string, ShortcutState>> seen;
  // The accelerator is stored as its normalised text. Both "CommandOrControl+Shift+K" and
  // "Ctrl+Shift+J" come back in the "Control+Shift+…" form, which is what the expectations compare
  // with.
  auto record = [&](const Accelerator& a, ShortcutState s) { seen.emplace_back(a.text(), s); };
  ASSERT_TRUE((*shortcuts)->register_shortcut(k, record));
  // Registering from another thread is carried over to the main thread.
  core::Status from_worker;
  // Set after from_worker is assigned, so a true value means the result is there to read.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    from_worker = (*shortcuts)->register_shortcut(j, record);
    done = true;
  });
  // The loop has to turn before the join. The worker waits inside register_shortcut until the main
  // thread has done the registration, and joining at once would block the very thread it waits
  // for.
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(from_worker) << from_worker.error();

  xdotool({"key", "ctrl+shift+k"});
  // One key stroke gives two reports, the press and the release, so the wait is for two entries
  // before the order is compared.
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutState>>{
                      {"Control+Shift+K", ShortcutState::Pressed}, {"Control+Shift+K", ShortcutState::Released}}));

  ASSERT_TRUE((*shortcuts)->unregister_shortcut(k));
  EXPECT_FALSE((*shortcuts)->is_registered(k));
  seen.clear();
  // The J press arrives after the K press: once it is seen, K would have been too.
  xdotool({"key", "ctrl+shift+k", "ctrl+shift+j"});
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutState>>{
                      {"Control+Shift+J", ShortcutState::Pressed}, {"Control+Shift+J", ShortcutState::Released}}));
  EXPECT_EQ((*shortcuts)->unregister_shortcut(k).error().text(), "Shortcut Control+Shift+K is not registered");
}

TEST_F(Gui, ShortcutHeldByAnotherProgramIsRefusedUntilReleased) {
  // A second connection to the X server counts as a different client even within one process. Key
  // grabs belong to a client, so this stands in for another program holding the shortcut.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode t = XKeysymToKeycode(other, XK_t);
  XGrabKey(other, t, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  // Xlib only queues the grab request. Synchronising makes sure the server has processed it before
  // the service tries to take the same keys.
  XSync(other, False);

  auto shortcuts = linux_gtk::make_global_shortcuts(main_);
  ASSERT_TRUE(shortcuts);
  const auto accel = *parse_accelerator("Ctrl+Alt+T");
  auto refused = (*shortcuts)->register_shortcut(accel, [](const Accelerator&, ShortcutState) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Shortcut Control+Alt+T is taken by another program");
  EXPECT_FALSE((*shortcuts)->is_registered(accel));

  XUngrabKey(other, t, ControlMask | Mod1Mask, DefaultRootWindow(other));
  // Closing the connection sends the queued ungrab and drops whatever the client still held, so
  // the registration on the next line finds the key combination free.
  XCloseDisplay(other);
  EXPECT_TRUE((*shortcuts)->register_shortcut(accel, [](const Accelerator&, ShortcutState) {}));
}

// Searches a menu depth first for an item with exactly this label and returns the first match, or
// null. An item's own label is compared before its submenu is entered: looking for "Copy" in the
// bar passes "Tolvane" and what is below it, then "Edit", and finds the item inside "Edit".
GtkWidget* find_item(GtkWidget* shell, const std::string& label) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    // Separators are menu items too but carry no label or submenu worth visiting, so they are
    // passed over along with children that are not menu items.
    if (!GTK_IS_MENU_ITEM(l->data) || GTK_IS_SEPARATOR_MENU_ITEM(l->data)) continue;
    auto* item = GTK_MENU_ITEM(l->data);
    const char* text = gtk_menu_item_get_label(item);
    if (text && label == text) found = GTK_WIDGET(item);
    else if (GtkWidget* sub = gtk_menu_item_get_submenu(item)) found = find_item(sub, label);
  }
  // The list of children belongs to the caller, but the widgets in it stay with the container, so
  // the list alone is freed and the returned pointer remains valid while the menu lives.
  g_list_free(children);
  return found;
}

// A menu with the awkward cases built in: a Services item that this platform does not show, a Help
// submenu with no entries, "Cmd" accelerators that are pressed as Ctrl here, and items with and
// without accelerators.
std::vector<MenuEntry> product_menu() {
  return {
      MenuEntry::submenu("Tolvane",
                         {MenuEntry::about_item("about", "About Tolvane", {"Tolvane", "1.0.0"}),
                          MenuEntry::separator(),
                          MenuEntry::item("open_settings", "Settings…", "Cmd+,"),
                          MenuEntry::standard_item(StandardItem::Services, "services", "Services"),
                          MenuEntry::item("quit_app", "Quit Tolvane", "Cmd+Q"),
                          MenuEntry::item("full_quit", "Quit Completely")}),
      MenuEntry::submenu("Edit", {MenuEntry::standard_item(StandardItem::Copy)}),
      MenuEntry::submenu("View", {MenuEntry::item("reload_window", "Reload", "Cmd+R")}),
      MenuEntry::submenu("Help", {}, SubmenuRole::Help),
  };
}

// The menu bar a window carries, found in the window's widget tree.
GtkWidget* bar_of(GtkWidget* window) {
  // Attaching a menu bar puts a box between the window and its content. A window whose direct
  // child is anything else therefore has no bar yet, and the answer is null.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  if (!box || !GTK_IS_BOX(box)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  GtkWidget* bar = nullptr;
  for (GList* l = children; l && !bar; l = l->next)
    if (GTK_IS_MENU_BAR(l->data)) bar = GTK_WIDGET(l->data);
  g_list_free(children);
  return bar;
}

TEST_F(Gui, RelabellingChangesTheShownLabelAndItemsReportClicks) {
  auto menus = linux_gtk::make_menus(main_, home_.path());
  std::vector<std::string> clicked;
  menus->set_menu_event_handler([&](const std::string& id) { clicked.push_back(id); });
  ASSERT_TRUE(menus->set_application_menu(product_menu()));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "platform services menu window");
  GtkWidget* content = gtk_label_new("content");
  gtk_container_add(GTK_CONTAINER(window), content);
  menus->attach_to_window(GTK_WINDOW(window));
  // Attaching a second time must change nothing. A second wrapping would put another box around
  // the first, and the content's parent would no longer be the window's direct child, which is
  // compared below.
  menus->attach_to_window(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  GtkWidget* bar = bar_of(window);
  ASSERT_NE(bar, nullptr) << "the window carries the menu bar above its content";
  EXPECT_EQ(gtk_widget_get_parent(content), gtk_bin_get_child(GTK_BIN(window)));
  ASSERT_NE(find_item(bar, "Quit Tolvane"), nullptr);
  ASSERT_NE(find_item(bar, "Copy"), nullptr) << "standard items keep the platform's text";
  // The entry is missing from the bar, yet relabelling it below succeeds and item_label returns
  // the new text. Labels are thus kept for entries that have no widget, and callers need not know
  // which items a platform shows.
  EXPECT_EQ(find_item(bar, "Services"), nullptr) << "this platform has no Services item";
  EXPECT_EQ(find_item(bar, "Help"), nullptr) << "an empty submenu is left out";

  // Relabelled from a worker thread, as a command off the main thread does.
  std::atomic<bool> done{false};
  core::Status quit, services, missing;
  // set_item_label waits for the main thread when called from another one, so the pump below has
  // to run before the join. The three results are plain variables that are read after the join.
  std::thread worker([&] {
    quit = menus->set_item_label("quit_app", "退出 Tolvane");
    services = menus->set_item_label("services", "服务");
    missing = menus->set_item_label("nope", "x");
    done = true;
  });
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(quit) << quit.error();
  ASSERT_TRUE(services) << services.error();
  EXPECT_EQ(missing.error().text(), "Menu item nope not found");
  GtkWidget* relabelled = find_item(bar, "退出 Tolvane");
  ASSERT_NE(relabelled, nullptr);
  EXPECT_EQ(find_item(bar, "Quit Tolvane"), nullptr);
  EXPECT_EQ(menus->item_label("quit_app"), "退出 Tolvane");
  EXPECT_EQ(menus->item_label("services"), "服务");
  // A bar made later shows the new text too.
  GtkWidget* later = menus->create_menu_bar();
  // A new widget starts with a floating reference. Sinking it gives this test a reference of its
  // own, which the unref after gtk_widget_destroy gives back.
  g_object_ref_sink(later);
  EXPECT_NE(find_item(later, "退出 Tolvane"), nullptr);
  gtk_widget_destroy(later);
  g_object_unref(later);

  // Activating an item emits its signal before the call returns, so clicked can be compared
  // straight away. The key press further down comes through the X server and needs the loop to run
  // first.
  gtk_menu_item_activate(GTK_MENU_ITEM(relabelled));
  EXPECT_EQ(clicked, std::vector<std::string>{"quit_app"});

  // The accelerators work in the window that carries the bar.
  focus_window("platform services menu window");
  xdotool({"key", "ctrl+r"});
  // The quit_app click is already in the list, so the accelerator's event makes it two entries.
  ASSERT_TRUE(pump_until([&] { return clicked.size() == 2; }));
  EXPECT_EQ(clicked.back(), "reload_window");

  // A new application menu replaces what the window shows.
  ASSERT_TRUE(menus->set_application_menu({MenuEntry::submenu("Only", {MenuEntry::item("only", "Only Item")})}));
  // The bar widget itself is kept and only its contents are exchanged. A pointer to the bar stays
  // good across a new menu, while pointers to items inside it, such as relabelled, do not.
  EXPECT_EQ(bar_of(window), bar);
  EXPECT_NE(find_item(bar, "Only Item"), nullptr);
  EXPECT_EQ(find_item(bar, "退出 Tolvane"), nullptr);
  gtk_widget_destroy(window);
}

// The Edit, View and Window menus' own texts follow the shell's language, in
// the bar already shown and in one made later; the Window menu's "Zoom" is
// this desktop's maximise. Texts the shell gave stay its own.
TEST_F(Gui, StandardItemsAndTitlesFollowTheLanguageInPlace) {
  auto menus = linux_gtk::make_menus(main_, home_.path());
  // Submenus given a role have their titles translated along with their standard items. "Tolvane"
  // has no role and keeps its title, as do the items made with a text of their own. "重新载入" is such
  // a text, so it must be present in either language.
  ASSERT_TRUE(menus->set_application_menu({
      MenuEntry::submenu("Tolvane", {MenuEntry::about_item("about", "About Tolvane", {"Tolvane", "1.0.0"}),
                                     MenuEntry::item("quit_app", "Quit Tolvane")}),
      MenuEntry::submenu("Edit", {MenuEntry::standard_item(StandardItem::Undo),
                                  MenuEntry::standard_item(StandardItem::SelectAll)},
                         SubmenuRole::Edit),
      MenuEntry::submenu("View", {MenuEntry::item("reload_window", "重新载入"),
                                  MenuEntry::standard_item(StandardItem::ToggleFullScreen)},
                         SubmenuRole::View),
      MenuEntry::submenu("Window", {MenuEntry::standard_item(StandardItem::Minimize),
                                    MenuEntry::standard_item(StandardItem::Zoom),
                                    MenuEntry::standard_item(StandardItem::CloseWindow)},
                         SubmenuRole::Window),
  }));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("content"));
  menus->attach_to_window(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  GtkWidget* bar = bar_of(window);
  ASSERT_NE(bar, nullptr);
  // Checks a whole list of texts at once, for presence or for absence. Checking absence matters
  // because an item added beside the old one, and not relabelled, would still pass a test for the
  // new text.
  const auto shows = [&](GtkWidget* shell, const std::vector<std::string>& texts, bool present) {
    for (const auto& text : texts) EXPECT_EQ(find_item(shell, text) != nullptr, present) << text;
  };
  const std::vector<std::string> english{"Edit", "Undo", "Select All", "View", "Toggle Full Screen",
                                         "Window", "Minimize", "Maximize", "Close Window"};
  const std::vector<std::string> chinese{"编辑", "撤销", "全选", "查看", "切换全屏", "窗口", "最小化", "最大化", "关闭窗口"};
  shows(bar, english, true);
  EXPECT_EQ(find_item(bar, "Zoom"), nullptr) << "maximise is named as this desktop names it";

  // From a worker thread, as the language command runs.
  core::Status switched;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    switched = menus->set_standard_language(MenuLanguage::Chinese);
    done = true;
  });
  // The worker's call is carried out by the main thread, so the loop has to turn until done is
  // set. Joining first would leave both threads waiting.
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(bar_of(window), bar) << "relabelled in place";
  shows(bar, chinese, true);
  shows(bar, english, false);
  shows(bar, {"About Tolvane", "Quit Tolvane", "重新载入", "Tolvane"}, true);
  GtkWidget* later = menus->create_menu_bar();
  g_object_ref_sink(later);
  shows(later, chinese, true);
  gtk_widget_destroy(later);
  g_object_unref(later);

  // Called on the main thread this time, so the change is complete on return and no pumping is
  // needed before the checks.
  ASSERT_TRUE(menus->set_standard_language(MenuLanguage::English));
  shows(bar, english, true);
  shows(bar, chinese, false);
  gtk_widget_destroy(window);
}

TEST_F(Gui, MenuBarJoinsTheWindowsThatStandForTheApplicationWhenShown) {
  auto menus = linux_gtk::make_menus(main_, home_.path());
  ASSERT_TRUE(menus->set_application_menu(product_menu()));
  GtkWidget* main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(main_window), gtk_label_new("page"));
  // The predicate decides for each window as it is shown whether it gets the bar. Both windows
  // exist before this call, which shows that a window created earlier but still hidden is picked
  // up later.
  menus->attach_when_shown([&](GtkWindow* w) { return GTK_WIDGET(w) == main_window; });
  EXPECT_EQ(bar_of(main_window), nullptr) << "hidden windows wait until they are shown";
  gtk_widget_show_all(other);
  gtk_widget_show_all(main_window);
  EXPECT_NE(bar_of(main_window), nullptr);
  EXPECT_EQ(bar_of(other), nullptr);
  gtk_widget_destroy(main_window);
  gtk_widget_destroy(other);
}

// Relative luminance as WCAG defines it: each sRGB channel is made linear and then weighted by how
// bright the eye finds it. White gives 1 and black 0; #18181b gives about 0.009, so white text on
// it has a contrast of about 1.05 / 0.059, or 17.7.
double relative_luminance(const GdkRGBA& c) {
  const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.red) + 0.7152 * channel(c.green) + 0.0722 * channel(c.blue);
}

// `top` painted over the opaque `under`.
GdkRGBA over(const GdkRGBA& top, const GdkRGBA& under) {
  // An alpha of 0 gives back the colour below and an alpha of 1 the colour on top. White at alpha
  // 0.5 over black comes out as 0.5 in each channel. The result is opaque, so calls can be chained
  // from the bottom layer up.
  return {top.red * top.alpha + under.red * (1 - top.alpha), top.green * top.alpha + under.green * (1 - top.alpha),
          top.blue * top.alpha + under.blue * (1 - top.alpha), 1.0};
}

// Reads a colour property in the widget's current state, since themes may style states such as an
// unfocused window differently. GTK returns an allocated copy that has to be freed, and a missing
// value is treated as fully transparent.
GdkRGBA style_colour(GtkWidget* widget, const char* property) {
  GdkRGBA* value = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(widget), gtk_widget_get_state_flags(widget), property, &value,
                        nullptr);
  GdkRGBA out = value ? *value : GdkRGBA{0, 0, 0, 0};
  if (value) gdk_rgba_free(value);
  return out;
}

// The menu bar's labels read on the window's own background colour (window
// "main" is #18181b) under the light and the dark theme: a contrast of at
// least 4.5:1, as for body text.
TEST_F(Gui, MenuBarLabelsReadOnTheWindowsOwnBackgroundUnderEitherTheme) {
  // Both backgrounds are tried under both themes, because text chosen from the theme alone fails
  // where the two disagree. The blue is a middle case: its luminance is about 0.235, so white text
  // reaches only about 3.7:1 while black reaches about 5.7:1.
  struct Case {
    const char* background;
    bool dark_theme;
  } cases[] = {{"#18181b", false}, {"#18181b", true}, {"#ffffff", false}, {"#ffffff", true}, {"#3b82f6", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.background) + (c.dark_theme ? " dark theme" : " light theme"));
    // This setting is global to the process and outlasts one pass of the loop. It is therefore
    // written in both directions before any widget of the pass exists.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", c.dark_theme ? TRUE : FALSE,
                 nullptr);
    auto menus = linux_gtk::make_menus(main_, home_.path());
    ASSERT_TRUE(menus->set_application_menu(product_menu()));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // As the shell colours a window: its own style, not the screen's.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = std::string("window { background-color: ") + c.background + "; }";
    ASSERT_TRUE(gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr));
    // A provider added to one widget's style context styles that widget and not its children. The
    // menu bar does not receive this rule, so its colours have to suit a background set on the
    // window alone.
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new("page"));
    menus->attach_to_window(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    GtkWidget* bar = bar_of(window);
    ASSERT_NE(bar, nullptr);
    GtkWidget* item = find_item(bar, "Tolvane");
    ASSERT_NE(item, nullptr);
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
    ASSERT_NE(label, nullptr);

    const GdkRGBA window_bg = style_colour(window, "background-color");
    // The layers are resolved from the bottom up: the bar over the window, then the text over that
    // result. A bar with a transparent background thus counts as having the window's colour, which
    // is what the user sees behind the labels.
    const GdkRGBA bar_bg = over(style_colour(bar, "background-color"), window_bg);
    const GdkRGBA text = over(style_colour(label, "color"), bar_bg);
    const double a = relative_luminance(text), b = relative_luminance(bar_bg);
    // The lighter colour goes on top, so the ratio is the same for dark text on light and light on
    // dark. It runs from 1 for equal colours to 21 for black and white.
    const double contrast = (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
    const auto shown = [](const GdkRGBA& v) {
      return std::to_string(int(v.red * 255)) + "," + std::to_string(int(v.green * 255)) + "," +
             std::to_string(int(v.blue * 255));
    };
    EXPECT_GE(contrast, 4.5) << "text " << shown(text) << " on " << shown(bar_bg);
    gtk_widget_destroy(window);
    menus->release_native();
  }
}

TEST_F(Gui, TrayWithoutStatusNotifierHostUsesAStatusIconAndRelabels) {
  auto menus = linux_gtk::make_menus(main_, home_.path());
  std::vector<std::string> own;
  std::vector<std::string> general;
  menus->set_menu_event_handler([&](const std::string& id) { general.push_back(id); });
  std::vector<std::uint8_t> glyph(32 * 32 * 4, 0);
  // The picture has four bytes a pixel with alpha last. Starting at byte 3 and stepping by 8 makes
  // every second pixel opaque black and leaves the others transparent: bytes 3, 11, 19 and so on,
  // 512 of the 1024 pixels.
  for (std::size_t i = 3; i < glyph.size(); i += 8) glyph[i] = 255;
  ASSERT_TRUE(menus->create_tray(TrayDescription{
      "main-tray",
      TrayIcon{32, 32, glyph},
      {MenuEntry::item("quick_ask", "Quick Ask"), MenuEntry::item("new_chat", "New Chat"), MenuEntry::separator(),
       MenuEntry::item("quit_app", "Quit Tolvane")},
      [&](const std::string& id) { own.push_back(id); }}));
  EXPECT_EQ(menus->tray_kind("main-tray"), "status-icon");
  // A tray id can be used once. The refusal depends on the id, so even an otherwise empty
  // description is answered with this error.
  EXPECT_EQ(menus->create_tray(TrayDescription{"main-tray", {}, {}, {}}).error().text(), "Tray icon main-tray already exists");

  ASSERT_TRUE(menus->set_tray_item_label("main-tray", "quick_ask", "快速提问"));
  EXPECT_EQ(menus->tray_item_label("main-tray", "quick_ask"), "快速提问");
  EXPECT_EQ(menus->tray_item_label("main-tray", "new_chat"), "New Chat");
  // An unknown tray id is reported by name and nothing is created for it.
  EXPECT_EQ(menus->set_tray_item_label("other", "quick_ask", "x").error().text(), "Tray icon other not found");
}

TEST_F(Gui, ActiveWindowChangesReachObserversAndTheFrontmostApplication) {
  // Held from before the watcher starts, as the shell's running loop holds
  // it: an activation seen before the test turns the loop waits for it.
  const testing_support::HeldMainContext loop;
  auto workspace = linux_gtk::make_workspace(main_);
  auto none = workspace->frontmost_application();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt) << "no window manager, no active window";

  // A plain integer is enough because the observer runs on the thread that pumps the loop, which
  // the comparison with observed_on confirms.
  int activations = 0;
  std::thread::id observed_on;
  ASSERT_TRUE(workspace->observe_activation([&] {
    ++activations;
    observed_on = std::this_thread::get_id();
  }));
  // Under the worker owner: the shell's shutdown stops and joins it.
  const auto running = core::workers().running();
  EXPECT_NE(std::find(running.begin(), running.end(), "x11-activation"), running.end());

  // Play the window manager: a window of this process becomes active.
  Display* wm = XOpenDisplay(nullptr);
  ASSERT_NE(wm, nullptr);
  const ::Window root = DefaultRootWindow(wm);
  const ::Window w = XCreateSimpleWindow(wm, root, 0, 0, 10, 10, 0, 0, 0);
  // Xlib takes the data of a 32-bit property as an array of long, even where long is 64 bits wide.
  // A 32-bit variable here would make it read past the end.
  const long pid = ::getpid();
  XChangeProperty(wm, w, XInternAtom(wm, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // XClassHint wants pointers to writable characters, so these are arrays and not string literals.
  // The second name, the class, is what the service reports as bundle_id.
  char name[] = "probe";
  char cls[] = "ProbeClass";
  XClassHint hint{name, cls};
  XSetClassHint(wm, w, &hint);
  // A window manager names only a shown window active.
  XMapWindow(wm, w);
  // This root-window property is how a window manager announces the active window. It is written
  // last, so the process id and class are already on the window when the watcher hears of the
  // change and looks them up.
  XChangeProperty(wm, root, XInternAtom(wm, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&w), 1);
  XSync(wm, False);

  ASSERT_TRUE(pump_until([&] { return activations >= 1; }));
  EXPECT_EQ(observed_on, std::this_thread::get_id()) << "observers are called on the main thread";
  auto front = workspace->frontmost_application();
  ASSERT_TRUE(front) << front.error();
  ASSERT_TRUE(front->has_value());
  std::string comm;
  // The kernel shortens this name to 15 characters, so the expected value is read from the same
  // place and not taken from the program's file name.
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_EQ((*front)->pid, ::getpid());
  EXPECT_EQ((*front)->name, comm);
  EXPECT_EQ((*front)->bundle_id, "ProbeClass");
  XCloseDisplay(wm);
}

// The services as the shell gets them beside the real application: menu
// clicks arrive as run events, the application menu joins window "main" when
// it is shown, and a dialog belongs to the window it names.
TEST_F(Gui, ServicesBesideTheApplicationReachItsRunEventsAndWindows) {
  auto app = create_application(Backend::linux_gtk);
  ASSERT_TRUE(app) << app.error();
  WindowDescription main_window;
  main_window.label = "main";
  main_window.title = "platform services app main";
  main_window.visible = false;
  auto window = (*app)->create_window(main_window);
  ASSERT_TRUE(window) << window.error();
  auto services = create_services(Backend::linux_gtk, *app);
  ASSERT_TRUE(services) << services.error();
  ASSERT_TRUE(services->menus->set_application_menu(product_menu()));

  std::vector<std::string> menu_events;
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> answer;
  bool answered = false;
  // The starting values are the opposite of what the test expects, so a step the driver thread
  // never reaches shows up as a failure and does not pass unnoticed.
  bool bar_attached_while_hidden = true;
  bool bar_attached_when_shown = false;
  bool dialog_has_parent = false;
  std::thread driver;

  auto on_main = [&](auto f) { return (*app)->run_on_main(f); };
  // Finds the native window by its title. It calls GTK and therefore has to run on the main
  // thread, which is why the driver wraps its uses in on_main. A toplevel can have no title, hence
  // the test for null before comparing.
  auto main_native = [&]() -> GtkWidget* {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = windows; l; l = l->next)
      if (std::string_view(gtk_window_get_title(GTK_WINDOW(l->data)) ? gtk_window_get_title(GTK_WINDOW(l->data)) : "") ==
          "platform services app main")
        found = GTK_WIDGET(l->data);
    g_list_free(windows);
    return found;
  };

  const int code = (*app)->run([&](RunEvent& event) {
    if (auto* item = std::get_if<MenuItemEvent>(&event)) menu_events.push_back(item->id);
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    // run() keeps the main thread busy until exit, so the steps a user would take are played from
    // a second thread. Waiting for xdotool may block there, since the loop goes on turning
    // meanwhile.
    driver = std::thread([&] {
      bar_attached_while_hidden = *on_main([&] { return bar_of(main_native()) != nullptr; });
      EXPECT_TRUE((*window)->show());
      bar_attached_when_shown = *on_main([&] { return bar_of(main_native()) != nullptr; });
      (void)on_main([&] {
        if (GtkWidget* bar = bar_of(main_native()))
          if (GtkWidget* reload = find_item(bar, "Reload")) gtk_menu_item_activate(GTK_MENU_ITEM(reload));
      });

      services->dialogs->show_message(
          MessageDialog{"platform services app dialog", "Retry?", MessageKind::Error, "Retry", std::nullopt, "Later", "main"},
          [&](std::optional<std::string> pressed) {
            std::lock_guard lock(m);
            answer = std::move(pressed);
            answered = true;
            cv.notify_all();
          });
      // The fixture's xdotool helper pumps the main loop and so belongs to the main thread. Here
      // the loop already runs elsewhere, and a plain blocking wait does the same job.
      auto focus = core::spawn({.program = "xdotool",
                                .args = {"search", "--sync", "--onlyvisible", "--name", "^platform services app dialog$",
                                         "windowfocus", "--sync"}});
      if (focus) (void)focus->wait();
      // The parent is checked while the dialog is still open. The Return key below closes it, and
      // there would be no window left to ask.
      dialog_has_parent = *on_main([&] {
        GList* windows = gtk_window_list_toplevels();
        bool parented = false;
        for (GList* l = windows; l; l = l->next)
          if (GTK_IS_MESSAGE_DIALOG(l->data))
            parented = gtk_window_get_transient_for(GTK_WINDOW(l->data)) == GTK_WINDOW(main_native());
        g_list_free(windows);
        return parented;
      });
      auto key = core::spawn({.program = "xdotool", .args = {"key", "Return"}});
      if (key) (void)key->wait();
      std::unique_lock lock(m);
      // The exit is requested whether or not the answer came. Without the time limit a lost answer
      // would leave run() going for good, where now the checks after the loop report it.
      cv.wait_for(lock, 15s, [&] { return answered; });
      (void)(*app)->request_exit(0);
    });
  });
  // The driver exists only if the ready event arrived. The join also comes before the results are
  // read, as the driver writes them.
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(bar_attached_while_hidden);
  EXPECT_TRUE(bar_attached_when_shown);
  EXPECT_EQ(menu_events, std::vector<std::string>{"reload_window"});
  EXPECT_TRUE(dialog_has_parent);
  EXPECT_TRUE(answered);
  EXPECT_EQ(answer, "Retry");
}

// --- The application's end: what is still waiting, held or queued then.

std::string read_file(const std::string& path) {
  // A file that does not exist yet reads as empty text, so a test can begin polling before the
  // probe has written its first line.
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Counts whole log entries by how they begin. The callers include the space after the word in the
// prefix, so an entry that merely starts with the same letters is not counted.
std::size_t count_lines_starting(const std::string& text, const std::string& prefix) {
  std::size_t n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(prefix)) ++n;
  return n;
}

using testing_support::eventually;

// Cases that follow several processes through one shared log. The probe finds the log through
// PROBE_LOG in its environment, which a process started again by the probe inherits as well, so
// both write to the same place.
class RestartProbe : public Gui {
 protected:
  std::string probe_ = std::string(WENDLE_BINARY_DIR) + "/tests/platform/services/platform_services_restart_probe";
  std::string log_ = home_ / "probe.log";
  void SetUp() override {
    Gui::SetUp();
    ::setenv("PROBE_LOG", log_.c_str(), 1);
  }
};

// A restart starts the program again while this process is still ending: the
// new process must become the running instance, not hand its launch to the
// ending one.
TEST_F(RestartProbe, RestartLeavesTheNewProcessRunningAsTheInstance) {
  auto first = core::spawn({.program = probe_, .args = {"restart"}});
  ASSERT_TRUE(first) << first.error();
  // This waits for the first process alone. The one it starts on its way out is not a child this
  // test holds, so its progress can be followed only through the log.
  auto status = first->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  ASSERT_TRUE(eventually([&] {
    const std::string log = read_file(log_);
    // Two endings stop the wait: both processes ran to their end, or one ended and the other
    // handed its launch over. Accepting the wrong outcome here lets the counts below name it at
    // once, without first running into the time limit.
    return count_lines_starting(log, "ended ") >= 2 ||
           (count_lines_starting(log, "ended ") >= 1 && count_lines_starting(log, "handed-over ") >= 1);
  }))
      << "the restarted process never ended:\n" << read_file(log_);
  const std::string log = read_file(log_);
  // One "primary" entry comes from the first process and one from its successor. A single entry
  // would mean the successor did not become the running instance.
  EXPECT_EQ(count_lines_starting(log, "primary "), 2u) << log;
  EXPECT_EQ(count_lines_starting(log, "handed-over "), 0u) << log;
  EXPECT_EQ(count_lines_starting(log, "claim-error "), 0u) << log;
}

// A launch made while the running instance ends is not acknowledged by it:
// it waits and becomes the running instance itself.
TEST_F(RestartProbe, LaunchDuringShutdownBecomesTheNextInstance) {
  auto first = core::spawn({.program = probe_, .args = {"slow-exit"}});
  ASSERT_TRUE(first) << first.error();
  // The second launch has to fall inside the first one's shutdown. Started earlier, it would meet
  // an instance that still answers and would rightly be handed over.
  ASSERT_TRUE(eventually([&] { return read_file(log_).find("tearing-down") != std::string::npos; }))
      << read_file(log_);
  auto second = core::spawn({.program = probe_, .args = {"slow-exit"}});
  ASSERT_TRUE(second) << second.error();
  auto second_status = second->wait();
  auto first_status = first->wait();
  ASSERT_TRUE(second_status);
  ASSERT_TRUE(first_status);
  EXPECT_TRUE(first_status->success()) << first_status->describe();
  EXPECT_TRUE(second_status->success()) << second_status->describe();
  const std::string log = read_file(log_);
  EXPECT_EQ(count_lines_starting(log, "primary "), 2u) << log;
  EXPECT_EQ(count_lines_starting(log, "handed-over "), 0u) << log;
}

// Linux thread states: 'S' once a thread sleeps in its wait.
bool thread_sleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The line reads like "4242 (some name) S 1 …". The name may itself contain spaces and brackets,
  // so the search is for the last closing bracket, and the state letter stands two characters
  // after it. A thread that has ended has no file, and the empty text gives false.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Ends the loop before any task queued at the default priority runs.
void quit_before_queued_tasks() {
  // GLib runs sources with a lower priority number first, and G_PRIORITY_HIGH is -100 against 0
  // for the default. Quitting from such a source ends the loop while tasks posted at the default
  // priority are still queued.
  g_idle_add_full(G_PRIORITY_HIGH, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
}

// Calls of the services that wait for the main thread, made just as the loop
// ends: each returns, and a dialog that never came up answers "closed".
TEST_F(Gui, ServiceCallsWaitingWhenTheLoopEndsReturnAndDialogsAnswerClosed) {
  auto app = create_application(Backend::linux_gtk);
  ASSERT_TRUE(app) << app.error();
  auto services = create_services(Backend::linux_gtk, *app);
  ASSERT_TRUE(services) << services.error();

  // One call from each service that has to reach the main thread, with a name for the failure
  // messages. The dialogs are handled apart below, because their answer comes through a callback
  // and not a return value.
  const std::vector<std::pair<std::string, std::function<core::Status()>>> calls = {
      {"menus", [&] { return services->menus->set_application_menu(product_menu()); }},
      {"tray", [&] { return services->menus->create_tray(TrayDescription{"t", {}, {MenuEntry::item("a", "A")}, {}}); }},
      {"shortcuts",
       [&] { return services->global_shortcuts->register_shortcut(*parse_accelerator("Ctrl+Shift+L"), {}); }},
      {"workspace", [&] { return services->workspace->observe_power_off([] {}); }},
      {"notifications", [&] { return services->notifications->remove_delivered({"none"}); }},
  };
  // Each record is allocated on its own because the worker keeps a bare pointer to it while the
  // vector grows and moves its elements. A tid of 0 means that the worker has not started yet.
  struct Call {
    std::atomic<pid_t> tid{0};
    std::promise<core::Status> answer;
  };
  std::vector<std::unique_ptr<Call>> state;
  std::vector<std::future<core::Status>> answers;
  std::vector<std::thread> workers;
  for (const auto& [name, call] : calls) {
    state.push_back(std::make_unique<Call>());
    answers.push_back(state.back()->answer.get_future());
    workers.emplace_back([c = state.back().get(), call] {
      c->tid = static_cast<pid_t>(::syscall(SYS_gettid));
      c->answer.set_value(call());
    });
  }
  std::promise<std::optional<std::string>> dialog;
  auto dialog_answer = dialog.get_future();
  // The promise accepts one value and throws on a second, so this also holds the dialog service to
  // answering no more than once.
  services->dialogs->show_message(MessageDialog{"platform services late dialog", "Late?"},
                                  [&](std::optional<std::string> pressed) { dialog.set_value(std::move(pressed)); });
  // Each call has posted its task and sleeps in its wait (or did not wait).
  for (std::size_t i = 0; i < state.size(); ++i)
    ASSERT_TRUE(eventually([&] {
      // A worker counts as settled when it has its answer or is asleep. The tid is tested first,
      // because before the worker stores it there is no thread to look up.
      return answers[i].wait_for(0s) == std::future_status::ready ||
             (state[i]->tid.load() != 0 && thread_sleeps(state[i]->tid.load()));
    })) << calls[i].first;

  (*app)->run([&](RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) quit_before_queued_tasks();
  });

  bool all_returned = true;
  // One deadline covers all the calls together. Several stuck calls therefore cost 20 seconds in
  // total and not 20 seconds each.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].wait_until(deadline) != std::future_status::ready) {
      ADD_FAILURE() << calls[i].first << " still waits after the loop ended";
      all_returned = false;
      continue;
    }
    auto status = answers[i].get();
    // The tasks cannot have run, so success would be a false report. The error has to say that the
    // loop ended, in kind and in text, so that callers can tell it from a failure of the service
    // itself.
    ASSERT_FALSE(status) << calls[i].first;
    EXPECT_EQ(status.error(), core::Error(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError))) << calls[i].first;
  }
  ASSERT_EQ(dialog_answer.wait_until(deadline + 1s), std::future_status::ready) << "the dialog was never answered";
  EXPECT_EQ(dialog_answer.get(), std::nullopt);
  for (auto& w : workers) {
    // Joining a thread that still waits would hang the test for good. If any call failed to
    // return, the threads are let go and the failure already recorded stands.
    if (all_returned) w.join();
    else w.detach();
  }
}

int bad_access = 0;
// Xlib's own error handler ends the process. This one counts refused grabs and lets the program go
// on; Xlib ignores the value it returns.
int count_bad_access(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) ++bad_access;
  return 0;
}

// True when another X client can grab the key combination.
bool grab_is_free(const char* key, unsigned mods) {
  // Tries the grab from a connection of its own, so a grab held by the service counts as another
  // client's. Without a display the answer is false, the same as for keys that are taken.
  Display* other = XOpenDisplay(nullptr);
  if (!other) return false;
  auto previous = XSetErrorHandler(count_bad_access);
  bad_access = 0;
  const KeyCode code = XKeysymToKeycode(other, XStringToKeysym(key));
  XGrabKey(other, code, mods, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  // A refused grab is reported later as an error event and not by the call. The round trip brings
  // that event in while the counting handler is still installed; reading bad_access before it
  // would make every combination look free.
  XSync(other, False);
  const bool free = bad_access == 0;
  XUngrabKey(other, code, mods, DefaultRootWindow(other));
  XSync(other, False);
  // The error handler is global to the process. It goes back only after the last request has been
  // synchronised, so errors from this function's requests do not reach the previous handler.
  XSetErrorHandler(previous);
  XCloseDisplay(other);
  return free;
}

// The shell may drop its services after the application, on the main thread
// or, once the loop has ended, on whichever thread held them last. Either way
// no key grab, root-window filter or "show" hook stays behind.
TEST_F(Gui, ServicesOutlivingTheApplicationLeaveNoGrabsOrHooksBehind) {
  for (const bool after_loop_on_worker : {false, true}) {
    SCOPED_TRACE(after_loop_on_worker ? "after the loop, on a worker" : "without a loop, on the main thread");
    auto app = create_application(Backend::linux_gtk);
    ASSERT_TRUE(app) << app.error();
    // Held in an optional so that the test decides when, and on which thread, the services are
    // destroyed.
    auto services = std::make_optional(*create_services(Backend::linux_gtk, *app));
    // The hook keeps a share of this counter. If the hook were left behind, it would still write
    // to live memory, and the test would report a changed count and not crash.
    auto considered = std::make_shared<std::atomic<int>>(0);
    auto* menus = dynamic_cast<linux_gtk::GtkMenus*>(services->menus.get());
    ASSERT_NE(menus, nullptr);
    menus->attach_when_shown([considered](GtkWindow*) {
      ++*considered;
      return false;
    });
    ASSERT_TRUE(services->global_shortcuts->register_shortcut(*parse_accelerator("Ctrl+Alt+Y"), {}));
    // Shows that the grab is really held at this point. Without this, finding the keys free at the
    // end could just as well mean that they were never grabbed.
    ASSERT_FALSE(grab_is_free("y", ControlMask | Mod1Mask));

    if (after_loop_on_worker) {
      (*app)->run([&](RunEvent& event) {
        if (std::holds_alternative<ReadyEvent>(event)) (void)(*app)->request_exit(0);
      });
    }
    app->reset();
    if (after_loop_on_worker) {
      // Joining at once means the services are destroyed by the time of the checks below, and that
      // it happened on the other thread.
      std::thread([&] { services.reset(); }).join();
    } else {
      services.reset();
    }

    EXPECT_TRUE(grab_is_free("y", ControlMask | Mod1Mask)) << "the shortcut's key grab stayed";
    // The count is compared with its value just before the new window is shown, since windows
    // shown earlier may have raised it while the hook was rightly in place.
    const int before = considered->load();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    EXPECT_EQ(considered->load(), before) << "a released menu still watches windows being shown";
    gtk_widget_destroy(window);
    // Pressing the former shortcut reaches nothing that is gone.
    xdotool({"key", "ctrl+alt+y"});
  }
}

// Whichever thread drops the last reference, the windows go on the main
// thread when the loop ends.
TEST_F(Gui, WindowsGoOnTheMainThreadWhenTheLoopEndsWhoeverDropsTheApplication) {
  auto app = create_application(Backend::linux_gtk);
  ASSERT_TRUE(app) << app.error();
  WindowDescription d;
  d.label = "main";
  d.title = "platform services ending window";
  d.visible = true;
  ASSERT_TRUE((*app)->create_window(d));
  // Notes the thread on which the window's "destroy" signal runs. The signal could arrive on a
  // different thread from the one that reads the result, hence the mutex, and an empty value means
  // it never arrived.
  struct Seen {
    std::mutex m;
    std::optional<std::thread::id> on;
    static void record(GtkWidget*, gpointer data) {
      auto* seen = static_cast<Seen*>(data);
      std::lock_guard lock(seen->m);
      seen->on = std::this_thread::get_id();
    }
  } destroyed;
  (*app)->run([&](RunEvent& event) {
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    // The handlers are connected at the ready event, while the window is known to exist. The title
    // picks it out from other toplevels, and the list is freed without touching the windows in it.
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
      if (title && std::string_view(title) == "platform services ending window")
        g_signal_connect(l->data, "destroy", G_CALLBACK(&Seen::record), &destroyed);
    }
    g_list_free(windows);
    (void)(*app)->request_exit(0);
  });
  // The loop has ended by now. If the windows had been left to the application's destructor, they
  // would be destroyed on this other thread and the id recorded would give it away.
  std::thread([a = std::move(*app)]() mutable { a.reset(); }).join();
  std::lock_guard lock(destroyed.m);
  const auto& destroyed_on = destroyed.on;
  ASSERT_TRUE(destroyed_on.has_value()) << "the window was never destroyed";
  EXPECT_EQ(*destroyed_on, std::this_thread::get_id());
}

// A 32-bit property is read as the bytes it holds, not four times as many.
TEST_F(Gui, WindowPropertiesAreReadAsLongAsTheyAre) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const ::Window w = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 10, 10, 0, 0, 0);
  const long pid = 4242;
  const Atom pid_atom = XInternAtom(x, "_NET_WM_PID", False);
  XChangeProperty(x, w, pid_atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  // Three long values go in, 24 bytes where long has 64 bits, but the server stores 32 bits for
  // each. The property therefore holds 12 bytes, which is the length expected below.
  const long several[3] = {1, 2, 3};
  const Atom list_atom = XInternAtom(x, "WENDLE_TEST_LIST", False);
  XChangeProperty(x, w, list_atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(several), 3);
  char name[] = "probe";
  char cls[] = "ProbeClass";
  XClassHint hint{name, cls};
  XSetClassHint(x, w, &hint);
  XSync(x, False);

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  // Atoms and window ids belong to the server and not to a connection, so those obtained through
  // Xlib are valid on this separate XCB connection. The earlier XSync makes sure the properties
  // are there to be read.
  const std::string pid_bytes = linux_gtk::read_x11_property(c, static_cast<xcb_window_t>(w), pid_atom, XA_CARDINAL);
  ASSERT_EQ(pid_bytes.size(), 4u);
  std::uint32_t read_pid = 0;
  std::memcpy(&read_pid, pid_bytes.data(), 4);
  EXPECT_EQ(read_pid, 4242u);
  EXPECT_EQ(linux_gtk::read_x11_property(c, static_cast<xcb_window_t>(w), list_atom, XA_CARDINAL).size(), 12u);
  // WM_CLASS holds two names, each closed by a NUL: 5 + 1 + 10 + 1 = 17 bytes. The expected string
  // is given its length explicitly, because building it from the literal alone would stop after
  // "probe".
  EXPECT_EQ(linux_gtk::read_x11_property(c, static_cast<xcb_window_t>(w), XA_WM_CLASS, XA_STRING),
            std::string("probe\0ProbeClass\0", 17));
  xcb_disconnect(c);
  XDestroyWindow(x, w);
  XCloseDisplay(x);
}

// Num Lock on another modifier than Mod2, moved there while a shortcut is
// registered: the shortcut is grabbed again and still fires with Num Lock on.
TEST_F(Gui, ShortcutsFollowTheLockModifiersOfTheCurrentKeymap) {
  auto shortcuts = linux_gtk::make_global_shortcuts(main_);
  ASSERT_TRUE(shortcuts) << shortcuts.error();
  std::vector<std::pair<std::string, ShortcutState>> seen;
  ASSERT_TRUE((*shortcuts)->register_shortcut(*parse_accelerator("Ctrl+Shift+K"),
                                              [&](const Accelerator& a, ShortcutState s) { seen.emplace_back(a.text(), s); }));
  bool keys_changed = false;
  // The swapped form hands the user data to the handler as its first argument, which lets a
  // function taking just the flag's address serve as the handler.
  g_signal_connect_swapped(gdk_keymap_get_for_display(gdk_display_get_default()), "keys-changed",
                           G_CALLBACK(+[](bool* flag) { *flag = true; }), &keys_changed);

  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const KeyCode num_lock = XKeysymToKeycode(x, XK_Num_Lock);
  ASSERT_NE(num_lock, 0);
  XModifierKeymap* map = XGetModifierMapping(x);
  // Both calls return the map to use from then on, which may be a new allocation, so the result
  // has to replace the old pointer each time.
  map = XDeleteModifiermapEntry(map, num_lock, Mod2MapIndex);
  map = XInsertModifiermapEntry(map, num_lock, Mod3MapIndex);
  ASSERT_EQ(XSetModifierMapping(x, map), MappingSuccess);
  XFreeModifiermap(map);
  XSync(x, False);
  // The service can take its grabs again only once the change has reached this process. Pressing
  // keys before GDK reports it would test the old keymap.
  ASSERT_TRUE(pump_until([&] { return keys_changed; })) << "no keyboard change reported";

  // With Num Lock on, the key press carries Mod3 besides Control and Shift. X matches a grab's
  // modifiers exactly, so a grab for Control and Shift alone, or one that still allows for Mod2,
  // would not fire.
  xdotool({"key", "Num_Lock"});
  xdotool({"key", "ctrl+shift+k"});
  // The result is kept and asserted later, so that Num Lock is switched off again even when the
  // shortcut did not fire.
  const bool fired = pump_until([&] { return seen.size() >= 2; }, 5s);
  // Leave the display as it was for nothing else in this process.
  xdotool({"key", "Num_Lock"});
  ASSERT_TRUE(fired) << "the shortcut stopped working with Num Lock on Mod3";
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutState>>{
                      {"Control+Shift+K", ShortcutState::Pressed}, {"Control+Shift+K", ShortcutState::Released}}));
  XCloseDisplay(x);
}

// A header the custom scheme cannot send is left out; when it is the page's
// policy, the page is not served at all.
TEST_F(Gui, ProtocolAnswersWhoseHeadersCannotBeSentLoseTheHeaderOrThePage) {
  auto created = create_application(Backend::linux_gtk);
  ASSERT_TRUE(created) << created.error();
  // The cast gives access to on_protocol_request, so the answers can be checked directly, with no
  // page loaded.
  auto app = std::dynamic_pointer_cast<linux_gtk::LinuxApplication>(*created);
  ASSERT_NE(app, nullptr);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::size_t headers_left;
  };
  // Losing an ordinary header costs just that header: in the last case two go in, one is left and
  // the status stays 200. Losing the policy costs the page, and the lower-case name shows that
  // case makes no difference. The string with the NUL has an explicit length of 20: 18 characters
  // of policy, the NUL and an "x".
  const Case cases[] = {
      {"a sound policy", {{"Content-Security-Policy", "default-src 'self'"}}, 200, 1},
      {"a policy split by CR LF", {{"Content-Security-Policy", "default-src 'self'\r\nX-Other: 1"}}, 500, 0},
      {"a policy with a NUL", {{"content-security-policy", std::string("default-src 'self'\0x", 20)}}, 500, 0},
      {"another header split by LF", {{"X-Note", "a\nb"}, {"Content-Security-Policy", "default-src 'self'"}}, 200, 1},
  };
  // The handler is registered once and reads the case through this pointer, so it must be set
  // before each request is made.
  const Case* current = nullptr;
  ASSERT_TRUE(app->register_protocol("wendle", [&](const ProtocolRequest&) {
    ProtocolResponse response;
    response.content_type = "text/html";
    response.headers = current->headers;
    response.body = "<p>page</p>";
    return response;
  }));
  for (const auto& c : cases) {
    current = &c;
    ProtocolRequest request;
    request.url = "wendle://localhost/index.html";
    request.path = "/index.html";
    const ProtocolResponse response = app->on_protocol_request("wendle", request);
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(response.headers.size(), c.headers_left) << c.what;
    if (c.status == 500) {
      // A 500 status alone is not enough. The page's own markup must be gone from the body too, or
      // it would still be delivered without its policy.
      EXPECT_EQ(response.body.find("<p>"), std::string::npos) << c.what;
    }
  }
}

}  // namespace
