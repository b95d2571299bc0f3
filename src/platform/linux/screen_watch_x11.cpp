/*
 * Answers pointer and monitor questions over an X connection that each watch owns, converting
 * pixels to logical points. The monitor list is a cache: events selected on the root window mark
 * it stale, and the next request for monitors drains them and reads the list again. Nothing here
 * locks, so a watch is for one thread at a time.
 */
#include "platform/linux/screen_watch_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <fmt/format.h>

namespace platform::linux_gtk {
namespace {

class X11ScreenWatch final : public ScreenWatch {
 public:
  // Takes over the connection, which the destructor closes. RandR counts as usable only from 1.5,
  // the version that brought the monitor list read below.
  X11ScreenWatch(Display* display, int scale) : display_(display), root_(DefaultRootWindow(display)), scale_(scale) {
    int error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(display_, &event_base_, &error_base) && XRRQueryVersion(display_, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
      randr_ = true;
      XRRSelectInput(display_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    // Without RandR the one monitor is the root window, which says when its
    // size changes.
    XSelectInput(display_, root_, StructureNotifyMask);
  }
  ~X11ScreenWatch() override { XCloseDisplay(display_); }
  X11ScreenWatch(const X11ScreenWatch&) = delete;
  X11ScreenWatch& operator=(const X11ScreenWatch&) = delete;

  core::Result<Point> pointer_position() override {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    // False means the pointer is on another screen of the display, where coordinates relative to
    // this root have no meaning.
    if (!XQueryPointer(display_, root_, &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
      return core::fail("the pointer is on another screen");
    }
    return Point{double(root_x) / scale_, double(root_y) / scale_};
  }

  core::Result<std::vector<Monitor>> monitors() override {
    // Reads only what already came: no round trip while nothing changed.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      // Xlib keeps its own copy of the screen size; without this call DisplayWidth and
      // DisplayHeight would go on giving the old one.
      if (randr_) XRRUpdateConfiguration(&event);
      // A burst of events costs a single reread, after the queue is empty.
      stale_ = true;
    }
    if (stale_) {
      monitors_ = read_monitors();
      stale_ = false;
    }
    if (monitors_.empty()) return core::fail("no monitors");
    return monitors_;
  }

 private:
  // Dividing by a double keeps fractions: at scale 2, a width of 1367 pixels becomes 683.5 points.
  Monitor logical(std::string name, int x, int y, int width, int height, bool primary) const {
    const double s = scale_;
    const Rect frame{{x / s, y / s}, {width / s, height / s}};
    return Monitor{std::move(name), frame, frame, s, primary};
  }

  std::vector<Monitor> read_monitors() {
    std::vector<Monitor> out;
    if (randr_) {
      int count = 0;
      // True asks for active monitors only.
      if (XRRMonitorInfo* info = XRRGetMonitors(display_, root_, True, &count)) {
        for (int i = 0; i < count; ++i) {
          const XRRMonitorInfo& m = info[i];
          char* atom = m.name != None ? XGetAtomName(display_, m.name) : nullptr;
          // The name is copied into a string here, so the atom's text can be freed right after.
          out.push_back(logical(atom ? atom : fmt::format("monitor-{}", i), m.x, m.y, m.width, m.height, m.primary != 0));
          if (atom) XFree(atom);
        }
        XRRFreeMonitors(info);
      }
    }
    // Reached without RandR and also when it lists nothing: the whole screen then stands as one
    // primary monitor.
    if (out.empty()) {
      const int screen = DefaultScreen(display_);
      out.push_back(logical("monitor-0", 0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen), true));
    }
    return out;
  }

  Display* display_;
  Window root_;
  int scale_;
  int event_base_ = 0;
  bool randr_ = false;
  bool stale_ = true;
  std::vector<Monitor> monitors_;
};

}  // namespace

ScreenWatchOpener make_x11_screen_watch(int scale) {
  // The scale is a divisor later, so zero and negative values become 1.
  if (scale < 1) scale = 1;
  // The connection is opened when the opener is called, not when it is made, and each call opens
  // another.
  return [scale]() -> core::Result<std::unique_ptr<ScreenWatch>> {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return core::fail("cannot open the X display");
    return std::unique_ptr<ScreenWatch>(std::make_unique<X11ScreenWatch>(display, scale));
  };
}

}  // namespace platform::linux_gtk
