#pragma once
// How a transparent overlay's page is drawn.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/geometry.h"

namespace platform::linux_gtk {

// Composited, a frame redraws only what changed on the page: a monitor-sized
// overlay that moves a small disc otherwise has the whole monitor composited
// anew by its web process, and drawn anew by the main thread, every frame.
void draw_only_damage(WebKitSettings* settings);

// Each large frame of the window is taken by the X server before the next
// is drawn. A frame reaches the server through cairo's shared-memory staging
// area, whose space cairo takes back only once it knows the server is done
// with it; a flight's frames drawn without waiting each took fresh space
// there, and the area stays resident in this process at its largest (the
// whole 64 MiB area at 1920 x 1080, 250-350 MiB at 3840 x 2160). A small
// frame (a page's few changed pixels) does not wait: what it stages is
// small, and a wait each frame held the main loop for a round trip.
void take_each_frame_before_the_next(GtkWidget* window);
bool takes_each_frame_before_the_next(GtkWidget* window);
// The frame area, in device pixels, from which a frame waits.
inline constexpr double kFrameWaitArea = 512.0 * 512.0;

// What a transparent page says it repainted, frame by frame. WebKit asks for
// the whole view to be drawn again at each of its frames; drawn by the main
// thread into a fresh window-sized pixmap and sent to the X server, a
// monitor-sized overlay that moves a small disc cost the main loop most of
// its time. A page that sends the rectangles each frame may change
// ("overlayPainted", points from the view's corner) has its view's frames
// drawn there only.
class PageDamage {
 public:
  // A report older than this no longer cuts anything: a frame after a long
  // still spell (a new page, a resize, a reload) is drawn whole.
  static constexpr std::int64_t kFreshFor = 250'000;  // microseconds
  // A frame may reach the screen before or after its own report, and a frame
  // is drawn from the newest picture, which can be some frames behind the
  // page: the reports of the last 250 ms together cover it. Once the page
  // has stopped reporting for that long the view is drawn whole once, so
  // that a part drawn from a picture older than its last report is not
  // left so (a glimpse of the disc where it swung past the pointer).
  static constexpr std::int64_t kKeptFor = 250'000;  // microseconds
  static constexpr std::size_t kReportsKept = 32;

  // `rects` is x, y, width, height, ... in points; `now` in microseconds.
  void reported(const std::vector<double>& rects, std::int64_t now);
  // An invalidation of the view, cut to the recent reports; left whole when
  // there is none. With a `mirror_height`, what is left is drawn with its
  // vertical mirror image in a view that high.
  void clip(cairo_region_t* region, std::int64_t now, int mirror_height = 0) const;
  // The last report's region (whole pixels holding its rectangles).
  cairo_region_t* last_region() const;

  // A view shown again holds the picture its page drew before it was
  // hidden (a halo where the pointer was then, maybe on another monitor)
  // until the page's next frame: a page that reports is drawn clear until
  // the first frame after its next report (the report comes before its
  // frame), or for at most `kHeldFor`.
  static constexpr std::int64_t kHeldFor = 250'000;  // microseconds
  void hold(std::int64_t now);
  bool held(std::int64_t now) const;
  // A frame of the view came: true when it ends the hold, and is drawn whole.
  bool frame_came(std::int64_t now);
  // When the page last reported; -1 before its first report.
  std::int64_t last_report_at() const;
  // Whether the whole view is to be drawn once the page stops reporting.
  bool settle_pending = false;
  PageDamage() = default;
  PageDamage(const PageDamage&) = delete;
  PageDamage& operator=(const PageDamage&) = delete;
  ~PageDamage();

 private:
  struct Report {
    cairo_region_t* region = nullptr;
    std::int64_t at = 0;
  };
  std::array<Report, kReportsKept> reports_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::int64_t held_since_ = -1;
  bool reported_since_hold_ = false;
};

// Listens to the view's page for "overlayPainted" and draws its frames only
// where it says. Main thread, before the view is realised.
void draw_where_the_page_paints(WebKitWebView* view, WebKitUserContentManager* manager);
// The view's damage record, for tests; null when it follows none.
PageDamage* page_damage_of(WebKitWebView* view);
// Before a hidden view is shown again. Main thread.
void hold_old_picture(WebKitWebView* view);

// A page may say instead that all it paints lies in one box that moves
// ("overlayFollows": x, y, width, height in points from the corner of the
// frame it was given, which it lays out as if it covered): the window is then
// that box, moved with it as each report comes. A monitor-sized overlay that
// moves a small disc otherwise has each frame composited whole by its web
// process, handed to this process a frame late and drawn at the toolkit's
// next frame: some 40 ms behind its page, and half a processor core, where a
// window moved by the X server is on the screen at once. Offered only under a
// compositing manager (without one the window is cut to what the page paints
// and drawn without compositing, which costs little). Main thread.
class OverlayFollow {
 public:
  // The frame the window was given, in points; the window's own place and
  // size until the page's first report.
  std::optional<Point> origin;
  std::optional<Size> size;
  // Following: the page's box, from the frame's corner.
  std::optional<Rect> box;
  bool offered = false;
  // Resizable while it follows, and only then.
  bool made_resizable = false;
};
void follow_where_the_page_says(GtkWidget* window, WebKitWebView* view, WebKitUserContentManager* manager);
OverlayFollow* overlay_follow_of(WebKitWebView* view);
// The window's frame was set: a following window is placed by its box in it.
// False when the view does not follow, and the caller places the window.
bool place_followed(GtkWidget* window, WebKitWebView* view, std::optional<Point> origin, std::optional<Size> size);
// The frame a following window was given; none when it does not follow.
std::optional<Rect> followed_frame(WebKitWebView* view);
// The compositing manager came or went: following is offered, or withdrawn
// and the window given its frame again.
void follow_compositing(GtkWidget* window, WebKitWebView* view, bool composited);

}  // namespace platform::linux_gtk
