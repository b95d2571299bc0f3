#include <gtk/gtk.h>

#include <thread>

#include "platform/linux/appshot_desktop_x11.h"
#include "platform/linux/desktop_context_x11.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/dialogs_gtk.h"
#include "platform/linux/global_shortcuts_x11.h"
#include "platform/linux/linux_application.h"
#include "platform/linux/linux_backend.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/menus_gtk.h"
#include "platform/linux/notifications_libnotify.h"
#include "platform/linux/opener_xdg.h"
#include "platform/linux/permission_checks_linux.h"
#include "platform/linux/permission_probes_linux.h"
#include "platform/linux/screen_watch_x11.h"
#include "platform/linux/session_manager_gio.h"
#include "platform/linux/single_instance_socket.h"
#include "platform/services.h"

namespace platform {
namespace {

using linux_gtk::LinuxApplication;

// Where global shortcuts cannot be had (no X11 display), every registration
// says why.
class UnavailableShortcuts final : public GlobalShortcuts {
 public:
  explicit UnavailableShortcuts(std::string why) : why_(std::move(why)) {}
  core::Status register_shortcut(const Accelerator&, ShortcutHandler) override { return core::fail(why_); }
  core::Status unregister_shortcut(const Accelerator& accelerator) override {
    return core::fail("Shortcut {} is not registered", accelerator.text());
  }
  bool is_registered(const Accelerator&) const override { return false; }

 private:
  std::string why_;
};

// The services reach the main thread through the application's queue, whose
// tasks are dropped (and their callers released) when the loop ends. Which thread is the main one does not
// depend on the application still being there: a service dropped there
// cleans up at once.
linux_gtk::MainThread main_thread_of(const std::shared_ptr<LinuxApplication>& app) {
  std::weak_ptr<LinuxApplication> weak = app;
  linux_gtk::MainThread main;
  main.is_current = [] { return linux_gtk::on_main_thread(); };
  main.post = [weak](std::function<void()> task) -> core::Status {
    auto a = weak.lock();
    if (!a) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
    return a->post_to_main(std::move(task));
  };
  return main;
}

// Native objects go on the main thread when the loop ends, whoever holds the
// service then.
template <class T>
void release_at_loop_end(LinuxApplication& app, const std::shared_ptr<T>& service) {
  std::weak_ptr<T> weak = service;
  app.at_loop_end([weak] {
    if (auto s = weak.lock()) s->release_native();
  });
}

// The native window of a window label; on the main thread.
GtkWindow* native_window(const std::weak_ptr<LinuxApplication>& weak, std::string_view label) {
  auto app = weak.lock();
  if (!app) return nullptr;
  GtkWidget* found = nullptr;
  (void)app->run_on_main([&] {
    if (auto* entry = app->window_entry(label)) found = entry->window;
  });
  return found ? GTK_WINDOW(found) : nullptr;
}

core::Result<Services> linux_services(const std::shared_ptr<LinuxApplication>& app, const ServicesOptions& options) {
  const linux_gtk::MainThread main = main_thread_of(app);
  std::weak_ptr<LinuxApplication> weak = app;
  Services s;

  auto runtime_dir = linux_gtk::user_runtime_dir();
  WENDLE_TRY(runtime_dir);

  std::shared_ptr<linux_gtk::GtkMenus> menus = linux_gtk::make_menus(main, *runtime_dir);
  release_at_loop_end(*app, menus);
  menus->set_menu_event_handler([weak](const std::string& id) {
    if (auto a = weak.lock()) a->dispatch_menu_item(id);
  });
  const std::string menu_window = options.menu_window;
  menus->attach_when_shown([weak, menu_window](GtkWindow* window) {
    return native_window(weak, menu_window) == window;
  });
  s.menus = std::move(menus);

  std::shared_ptr<linux_gtk::GtkDialogs> dialogs =
      linux_gtk::make_dialogs(main, [weak](std::string_view label) { return native_window(weak, label); });
  release_at_loop_end(*app, dialogs);
  // A modal dialog runs a loop of its own: closed as soon as the program is
  // told to end, it no longer holds the end of the main loop.
  app->at_loop_quit([weak_dialogs = std::weak_ptr<linux_gtk::GtkDialogs>(dialogs)] {
    if (auto d = weak_dialogs.lock()) d->release_native();
  });
  s.dialogs = std::move(dialogs);

  linux_gtk::SingleInstanceOptions instance;
  instance.app_id = options.app_id;
  instance.runtime_dir = *runtime_dir;
  instance.post_to_main = main.post;
  instance.held_lock = options.held_instance_lock;
  auto single = linux_gtk::make_single_instance(std::move(instance));
  WENDLE_TRY(single);
  s.single_instance = std::move(*single);
  // A launch that arrives while this process ends, and the process a restart
  // starts, become the running instance themselves.
  app->at_loop_end([single = std::weak_ptr<SingleInstance>(s.single_instance)] {
    if (auto instance = single.lock()) instance->release();
  });

  if (auto shortcuts = linux_gtk::make_global_shortcuts(main)) {
    std::shared_ptr<linux_gtk::X11Shortcuts> held = std::move(*shortcuts);
    release_at_loop_end(*app, held);
    s.global_shortcuts = std::move(held);
  } else {
    s.global_shortcuts = std::make_shared<UnavailableShortcuts>(shortcuts.error().text());
  }
  std::shared_ptr<linux_gtk::LibnotifyCentre> notifications = linux_gtk::make_notifications(options.app_name, main);
  release_at_loop_end(*app, notifications);
  s.notifications = std::move(notifications);
  s.opener = linux_gtk::make_opener();
  // A session's end that the shell allows ends it as the system's terminate
  // does on macOS: the loop ends and the exit runs, with no exit request to
  // meet the quit guard a second time.
  auto session = std::make_shared<linux_gtk::SessionManagerHook>(linux_gtk::SessionEndOptions{
      options.app_id, options.app_name, [weak] {
        if (auto a = weak.lock()) a->end_as_terminated();
      }});
  release_at_loop_end(*app, session);
  s.terminate_hook = std::move(session);
  s.workspace = linux_gtk::make_workspace(main);
  // No first-mouse, mouse-moved or window-button settings here: an X11
  // window has the first two as it is, and the buttons are the window
  // manager's.
  s.window_hooks = nullptr;
  s.permission_probes =
      linux_gtk::make_permission_probes([] { return linux_gtk::accessibility_bus_state().readable; });
  s.permission_checks = linux_gtk::make_permission_checks();
  linux_gtk::X11DesktopContextOptions context_options;
  context_options.own_name = options.app_name;
  s.desktop_context = linux_gtk::make_x11_desktop_context(context_options);
  s.appshot_desktop = linux_gtk::make_x11_appshot_desktop(main);
  s.appshot_hotkey = linux_gtk::make_xi2_appshot_hotkey();
  // GDK's window scale is the same on every monitor of an X screen.
  int scale = 1;
  if (GdkDisplay* display = gdk_display_get_default(); display && gdk_display_get_n_monitors(display) > 0) {
    scale = gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, 0));
  }
  s.screen_watch = linux_gtk::make_x11_screen_watch(scale);
  return s;
}

}  // namespace

core::Result<Services> linux_gtk::create_linux_services(const std::shared_ptr<Application>& app,
                                                       const ServicesOptions& options) {
  if (!app) return core::fail("no application");
  if (auto linux_app = std::dynamic_pointer_cast<LinuxApplication>(app)) return linux_services(linux_app, options);
  return core::fail("no services for the {} platform backend", app->backend_name());
}

}  // namespace platform
