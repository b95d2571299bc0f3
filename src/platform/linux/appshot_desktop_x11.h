#pragma once
// The Linux form of the appshot desktop: the front window from the X11
// display (EWMH active window, else the top-level window holding the input
// focus), captured from X11 as PNG (the composite pixmap of a redirected
// window, else the window's area of the root), the window's text through the
// accessibility bus (AT-SPI, read by a child program), the capture sound
// through libcanberra, the desktop's animation setting; and the hotkey as
// both Super keys from XInput2 raw key events.
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/appshot_desktop.h"
#include "platform/linux/main_thread.h"

namespace platform::linux_gtk {

// The X server counts in pixels, the windows and pages in points: a located
// window's frame is given in points, at the scale the toolkit draws this
// display with (asked on `main`); its picture keeps every pixel.
// The window's text is read by the program `reader` ("ax-window-text"; by
// default the one in the resources of the bundle that holds this program).
std::unique_ptr<AppshotDesktop> make_x11_appshot_desktop(MainThread main,
                                                         std::optional<std::filesystem::path> reader = std::nullopt);
// The tap runs on the GLib main context of the main thread.
std::unique_ptr<AppshotHotkeyTap> make_xi2_appshot_hotkey();

}  // namespace platform::linux_gtk
