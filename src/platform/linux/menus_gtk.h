#pragma once
// Menus on GTK: the application menu as a menu bar that a window shows, and
// status-bar icons as an AppIndicator where a status-notifier host runs,
// else as an X11 status icon.
#include <functional>
#include <memory>

#include "platform/linux/main_thread.h"
#include "platform/menus.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace platform::linux_backend {

class GtkMenus : public Menus {
 public:
  // Main thread. The current menu bar (nullptr before the first
  // set_application_menu) and the accelerators of its items; a window that
  // shows the bar adds the group to itself.
  virtual GtkWidget* menu_bar() const = 0;
  virtual GtkAccelGroup* accel_group() const = 0;
  // Called on the main thread with every new menu bar.
  virtual void on_menu_bar_changed(std::function<void(GtkWidget* bar)> listener) = 0;
  // "appindicator" or "status-icon" for a tray, empty when there is none.
  virtual std::string tray_kind(std::string_view tray_id) const = 0;
};

// `icon_dir` receives the PNG files an AppIndicator needs.
std::unique_ptr<GtkMenus> make_menus(MainThread main, std::string icon_dir);

}  // namespace platform::linux_backend
