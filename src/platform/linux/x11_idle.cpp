#include "platform/linux/x11_idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace platform::linux_gtk {

std::optional<std::uint64_t> x_idle_seconds() {
  // A connection of its own, so no other thread's Xlib state is touched.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<std::uint64_t> idle;
  int event_base = 0, error_base = 0;
  if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) idle = info->idle / 1000;
      XFree(info);
    }
  }
  XCloseDisplay(display);
  return idle;
}

}  // namespace platform::linux_gtk
