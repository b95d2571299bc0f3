#pragma once
// Menus on GTK: the application menu as a menu bar that a window shows, and
// status-bar icons as an AppIndicator where a status-notifier host runs,
// else as an X11 status icon.
#include <functional>
#include <memory>

#include "platform/linux/main_thread.h"
#include "platform/menus.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace platform::linux_gtk {

class GtkMenus : public Menus, public NativeHolder {
 public:
  // Main thread. A new menu bar showing the application menu, kept in step
  // with later changes until it is destroyed; nullptr without an application
  // menu. The accelerators work in windows that carry accel_group().
  virtual GtkWidget* create_menu_bar() = 0;
  virtual GtkAccelGroup* accel_group() = 0;
  // Main thread. Puts a menu bar above the window's content and makes the
  // accelerators work there; once per window.
  virtual void attach_to_window(GtkWindow* window) = 0;
  // Main thread. Every window that is shown from now on, and every window
  // already shown, gets the menu bar when `wants` says so. There is no global
  // menu bar on this platform: the windows that stand for the application
  // carry it.
  virtual void attach_when_shown(std::function<bool(GtkWindow*)> wants) = 0;
  // "appindicator" or "status-icon" for a tray; empty when there is none, or
  // while the desktop is still being asked whether it shows AppIndicators.
  virtual std::string tray_kind(std::string_view tray_id) const = 0;
};

// `icon_dir` receives the PNG files an AppIndicator needs.
std::unique_ptr<GtkMenus> make_menus(MainThread main, std::string icon_dir);

}  // namespace platform::linux_gtk
