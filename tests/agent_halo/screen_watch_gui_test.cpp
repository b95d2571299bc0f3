// The follow thread's own view of the X screen, on a virtual display: the
// pointer where another client put it, and the monitors as RandR changes
// them, each at GDK's window scale.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/screen_watch_x11.h"
#include "tests/support/eventually.h"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace platform::linux_gtk {
namespace {

using testing_support::eventually;

// Another client of the same display, as the user's pointer and the
// desktop's monitor settings are.
class OtherClient {
 public:
  // Opens its own connection to the display named by the environment. It may fail, and the other
  // methods use the connection unchecked, so test open() first.
  OtherClient() : display_(XOpenDisplay(nullptr)) {}
  ~OtherClient() {
    if (display_) XCloseDisplay(display_);
  }
  // A copy would close the same connection a second time.
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;
  bool open() const { return display_ != nullptr; }
  void warp(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    // Waits until the server has carried out the move; a request still in this client's buffer
    // would be invisible to the watch's connection.
    XSync(display_, False);
  }
  void add_monitor(const char* name, int x, int y, int width, int height) {
    // Zero outputs: the monitor exists only as a named area of the screen, with no hardware behind
    // it.
    XRRMonitorInfo* m = XRRAllocateMonitor(display_, 0);
    m->name = XInternAtom(display_, name, False);
    m->x = x;
    m->y = y;
    m->width = width;
    m->height = height;
    // The physical size is in millimetres, here 4 pixels to each: 640 pixels become 160.
    m->mwidth = width / 4;
    m->mheight = height / 4;
    XRRSetMonitor(display_, DefaultRootWindow(display_), m);
    XFree(m);
    XSync(display_, False);
  }
  void remove_monitor(const char* name) {
    XRRDeleteMonitor(display_, DefaultRootWindow(display_), XInternAtom(display_, name, False));
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// Returns null after a failed open, because a fatal ASSERT cannot be used in a function that
// returns a value. Callers assert on the pointer.
std::unique_ptr<ScreenWatch> open_watch(int scale) {
  auto opened = make_x11_screen_watch(scale)();
  EXPECT_TRUE(opened) << opened.error();
  return opened ? std::move(*opened) : nullptr;
}

// A failed listing counts as "not there". Sizes are compared exactly, which works because the
// whole and halved numbers used here have exact binary forms.
bool has_monitor(ScreenWatch& watch, const Rect& frame) {
  auto listed = watch.monitors();
  if (!listed) return false;
  return std::any_of(listed->begin(), listed->end(), [&](const Monitor& m) {
    return m.frame.origin.x == frame.origin.x && m.frame.origin.y == frame.origin.y &&
           m.frame.size.width == frame.size.width && m.frame.size.height == frame.size.height;
  });
}

TEST(X11ScreenWatch, ReadsThePointerAtTheWindowScale) {
  OtherClient other;
  ASSERT_TRUE(other.open());
  auto plain = open_watch(1);
  auto doubled = open_watch(2);
  ASSERT_TRUE(plain && doubled);
  struct Case {
    int x, y;
  };
  // The odd pair must give 160.5 and 61.5 at scale 2, so rounding would show. The others are the
  // first and last pixel of a 1280 x 800 screen.
  for (const Case& c : {Case{321, 123}, Case{0, 0}, Case{1279, 799}}) {
    other.warp(c.x, c.y);
    auto p = plain->pointer_position();
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->x, c.x);
    EXPECT_EQ(p->y, c.y);
    auto q = doubled->pointer_position();
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(q->x, c.x / 2.0);
    EXPECT_EQ(q->y, c.y / 2.0);
  }
}

TEST(X11ScreenWatch, FollowsTheMonitorsAsTheDesktopChangesThem) {
  OtherClient other;
  ASSERT_TRUE(other.open());
  auto watch = open_watch(1);
  auto doubled = open_watch(2);
  ASSERT_TRUE(watch && doubled);
  auto first = watch->monitors();
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->empty());
  EXPECT_TRUE(has_monitor(*watch, Rect{{0, 0}, {1280, 800}}));
  EXPECT_EQ(first->front().scale_factor, 1.0);

  other.add_monitor("halo-test-side", 640, 0, 640, 480);
  // The change reaches the watch through its own connection, at a time the test does not control,
  // so it polls.
  EXPECT_TRUE(eventually([&] { return has_monitor(*watch, Rect{{640, 0}, {640, 480}}); }));
  // The same monitor halved: x 640 to 320, size 640 x 480 to 320 x 240.
  EXPECT_TRUE(eventually([&] { return has_monitor(*doubled, Rect{{320, 0}, {320, 240}}); }))
      << "in logical points at the window scale";
  auto scaled = doubled->monitors();
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->front().scale_factor, 2.0);

  other.remove_monitor("halo-test-side");
  EXPECT_TRUE(eventually([&] { return !has_monitor(*watch, Rect{{640, 0}, {640, 480}}); }));
  // Finding the full screen still listed shows that the side monitor was removed and not that the
  // listing failed.
  EXPECT_TRUE(has_monitor(*watch, Rect{{0, 0}, {1280, 800}}));
}

}  // namespace
}  // namespace platform::linux_gtk
