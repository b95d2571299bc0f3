#pragma once
// The Linux form of the desktop context: the X11 display named by DISPLAY
// (EWMH active window, else the focused top-level window; the XScreenSaver
// extension for idle time; the root window for screenshots, written with
// gdk-pixbuf), logind's LockedHint on the system bus, and the power-supply
// class folder. Each call opens its own display connection, so any thread
// may call.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_context.h"
#include "platform/linux/power_supply_sysfs.h"

namespace platform::linux_gtk {

struct X11DesktopContextOptions {
  std::filesystem::path power_supply_dir = kPowerSupplyDir;
  // Whether to ask logind about a locked session (no system bus in tests).
  bool ask_logind = true;
  // The name this process's own windows go by, as its menus name it (the
  // product name); empty names them by their class and process as any other.
  std::string own_name;
};

std::unique_ptr<DesktopContext> make_x11_desktop_context(X11DesktopContextOptions options = {});

// A browser's page title from its window title, for the browsers that name
// themselves after the page ("Page — Mozilla Firefox"); none for other
// applications. Linux browsers do not tell their address without extensions.
std::optional<std::string> browser_page_title(std::string_view wm_class, std::string_view window_title);
bool is_known_browser(std::string_view wm_class);

}  // namespace platform::linux_gtk
