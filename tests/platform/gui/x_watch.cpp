/*
 * Records what happens to one X window up to its mapping. The constructor subscribes to notices
 * about the root window's children, so an XWatch has to exist before the window it follows.
 * Notices queue on that connection until notices_until_mapped drains them. Windows are made over a
 * second connection, so making and reading share no Display.
 */
#include "gui/x_watch.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <thread>

namespace platform::gui_test {

struct XWatch::Connections {
  Display* watch = nullptr;
  Display* maker = nullptr;
};

XWatch::XWatch() : x_(std::make_unique<Connections>()) {
  x_->watch = XOpenDisplay(nullptr);
  x_->maker = XOpenDisplay(nullptr);
  if (x_->watch) {
    XSelectInput(x_->watch, DefaultRootWindow(x_->watch), SubstructureNotifyMask);
    // Waits until the server has taken the subscription; a window created right after could
    // otherwise go unnoticed.
    XSync(x_->watch, False);
  }
}

XWatch::~XWatch() {
  if (x_->watch) XCloseDisplay(x_->watch);
  if (x_->maker) XCloseDisplay(x_->maker);
}

bool XWatch::ok() const { return x_->watch && x_->maker; }

void XWatch::make_window_on_top() {
  Display* d = x_->maker;
  (void)XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 10, 10, 0, 0, 0);
  // Made on the server before the caller's next request.
  XSync(d, False);
}

std::vector<std::string> XWatch::notices_until_mapped(unsigned long window, std::chrono::milliseconds limit) {
  std::vector<std::string> seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // XNextEvent blocks on an empty queue, which would overrun the limit.
    if (XPending(x_->watch) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent e;
    XNextEvent(x_->watch, &e);
    switch (e.type) {
      case CreateNotify:
        if (e.xcreatewindow.window == window) seen.push_back("create");
        break;
      case ConfigureNotify:
        if (e.xconfigure.window == window) seen.push_back("configure");
        break;
      case MapNotify:
        if (e.xmap.window == window) {
          seen.push_back("map");
          return seen;
        }
        break;
      default:
        break;
    }
  }
  return seen;
}

unsigned long x_window_of(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  // 0 when the widget has no GdkWindow yet or GDK is not running on X11.
  return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_window_get_xid(gdk) : 0;
}

}  // namespace platform::gui_test
