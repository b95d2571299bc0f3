#include "platform/linux/overlay_drawing.h"

#include "core/boot_trace.h"
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

namespace platform::linux_gtk {

void draw_only_damage(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "PropagateDamagingInformation" || id == "UseDamagingInformationForCompositing") {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

namespace {

// Before a frame rather than after one: the server has mostly taken the last
// frame by then, so the wait is about one round trip, where waiting after a
// frame held the main loop while the server copied it.
gboolean before_draw(GtkWidget* window, cairo_t* cr, gpointer) {
  double area = 0;
  if (cairo_rectangle_list_t* rects = cairo_copy_clip_rectangle_list(cr)) {
    if (rects->status == CAIRO_STATUS_SUCCESS) {
      for (int i = 0; i < rects->num_rectangles; ++i) area += rects->rectangles[i].width * rects->rectangles[i].height;
    } else {
      area = kFrameWaitArea;
    }
    cairo_rectangle_list_destroy(rects);
  }
  const double scale = gtk_widget_get_scale_factor(window);
  if (area * scale * scale < kFrameWaitArea) return FALSE;
  gdk_display_sync(gtk_widget_get_display(window));
  return FALSE;
}

constexpr char kDamageKey[] = "wendle-page-damage";
constexpr char kPaintedHandler[] = "overlayPainted";

void clip_view_invalidation(GdkWindow* window, cairo_region_t* region) {
  auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), kDamageKey));
  PageDamage* damage = view ? page_damage_of(view) : nullptr;
  if (damage == nullptr || damage->frame_came(g_get_monotonic_time())) return;
  // WebKit's GL path draws a part of the view only where that part's
  // vertical mirror image is drawn too (as it shows a shaped window).
  const bool gl = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)) ==
                  WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  damage->clip(region, g_get_monotonic_time(), gl ? gdk_window_get_height(window) : 0);
}

// The view's own window takes its frames' invalidations, and only those of
// the view: the X server's exposures reach the toplevel's window, which
// stays whole.
void on_view_realize(GtkWidget* view, gpointer) {
  GdkWindow* own = gtk_widget_get_window(view);
  GtkWidget* top = gtk_widget_get_toplevel(view);
  if (own == nullptr || !gtk_widget_get_has_window(view) || own == gtk_widget_get_window(top)) return;
  g_object_set_data(G_OBJECT(own), kDamageKey, view);
  gdk_window_set_invalidate_handler(own, clip_view_invalidation);
}

void on_view_unrealize(GtkWidget* view, gpointer) {
  if (GdkWindow* own = gtk_widget_get_window(view)) {
    if (g_object_get_data(G_OBJECT(own), kDamageKey) != nullptr) {
      gdk_window_set_invalidate_handler(own, nullptr);
      g_object_set_data(G_OBJECT(own), kDamageKey, nullptr);
    }
  }
}

gboolean draw_whole_once_settled(gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  PageDamage* damage = page_damage_of(view);
  if (damage == nullptr) return G_SOURCE_REMOVE;
  if (g_get_monotonic_time() - damage->last_report_at() <= PageDamage::kFreshFor) return G_SOURCE_CONTINUE;
  damage->settle_pending = false;
  // No report is fresh now: the invalidation is left whole.
  gtk_widget_queue_draw(GTK_WIDGET(view));
  return G_SOURCE_REMOVE;
}

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  PageDamage* damage = page_damage_of(view);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (damage == nullptr || value == nullptr || !jsc_value_is_array(value)) return;
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const int n = jsc_value_to_int32(length);
  g_object_unref(length);
  // A frame says three rectangles; a page saying more is not believed.
  if (n <= 0 || n > 64 || n % 4 != 0) return;
  std::vector<double> rects;
  rects.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
    const bool number = jsc_value_is_number(item);
    rects.push_back(number ? jsc_value_to_double(item) : NAN);
    g_object_unref(item);
    if (!number || !std::isfinite(rects.back())) return;
  }
  damage->reported(rects, g_get_monotonic_time());
  // For the halo benchmark's account of its lag: where the page's frame put
  // the disc, and when that came.
  if (core::boot_trace_on()) core::boot_trace(fmt::format("overlay painted {} {}", rects[0], rects[1]));
  if (!damage->settle_pending) {
    damage->settle_pending = true;
    g_timeout_add_full(G_PRIORITY_DEFAULT, 100, draw_whole_once_settled, g_object_ref(view), g_object_unref);
  }
  // Held, the view waits for this report's frame.
  if (damage->held(g_get_monotonic_time())) return;
  // The frame this report belongs to may already have been drawn, cut to the
  // reports before it: what it changed is drawn from the newest picture.
  if (cairo_region_t* region = damage->last_region()) {
    gtk_widget_queue_draw_region(GTK_WIDGET(view), region);
    cairo_region_destroy(region);
  }
}

void delete_damage(gpointer damage) { delete static_cast<PageDamage*>(damage); }

gboolean draw_view(GtkWidget* view, cairo_t* cr, gpointer) {
  PageDamage* damage = page_damage_of(WEBKIT_WEB_VIEW(view));
  if (damage == nullptr || !damage->held(g_get_monotonic_time())) return FALSE;
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return TRUE;
}

gboolean release_hold(gpointer view) {
  gtk_widget_queue_draw(GTK_WIDGET(view));
  return G_SOURCE_REMOVE;
}

}  // namespace

void take_each_frame_before_the_next(GtkWidget* window) {
  g_signal_connect(window, "draw", G_CALLBACK(before_draw), nullptr);
}

bool takes_each_frame_before_the_next(GtkWidget* window) {
  return g_signal_handler_find(window, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, reinterpret_cast<gpointer>(before_draw),
                               nullptr) != 0;
}

PageDamage::~PageDamage() {
  for (auto& r : reports_) {
    if (r.region != nullptr) cairo_region_destroy(r.region);
  }
}

void PageDamage::reported(const std::vector<double>& rects, std::int64_t now) {
  cairo_region_t* region = cairo_region_create();
  for (std::size_t i = 0; i + 3 < rects.size(); i += 4) {
    if (rects[i + 2] <= 0 || rects[i + 3] <= 0) continue;
    // Whole pixels holding it, and one more for the edges' blending.
    const double x0 = std::floor(rects[i]) - 1, y0 = std::floor(rects[i + 1]) - 1;
    const double x1 = std::ceil(rects[i] + rects[i + 2]) + 1, y1 = std::ceil(rects[i + 1] + rects[i + 3]) + 1;
    constexpr double limit = 1 << 20;
    if (std::abs(x0) > limit || std::abs(y0) > limit || std::abs(x1) > limit || std::abs(y1) > limit) continue;
    const cairo_rectangle_int_t r{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
    cairo_region_union_rectangle(region, &r);
  }
  if (held_since_ >= 0) reported_since_hold_ = true;
  Report& slot = reports_[next_];
  if (slot.region != nullptr) cairo_region_destroy(slot.region);
  slot = Report{region, now};
  next_ = (next_ + 1) % kReportsKept;
  if (count_ < kReportsKept) ++count_;
}

void PageDamage::clip(cairo_region_t* region, std::int64_t now, int mirror_height) const {
  if (count_ == 0) return;
  const Report& newest = reports_[(next_ + kReportsKept - 1) % kReportsKept];
  if (now - newest.at > kFreshFor) return;
  cairo_region_t* allowed = cairo_region_create();
  for (std::size_t i = 0; i < count_; ++i) {
    if (now - reports_[i].at <= kKeptFor || reports_[i].at == newest.at) cairo_region_union(allowed, reports_[i].region);
  }
  cairo_region_intersect(region, allowed);
  cairo_region_destroy(allowed);
  if (mirror_height <= 0) return;
  cairo_region_t* mirror = cairo_region_create();
  for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    r.y = mirror_height - r.y - r.height;
    cairo_region_union_rectangle(mirror, &r);
  }
  cairo_region_union(region, mirror);
  cairo_region_destroy(mirror);
}

std::int64_t PageDamage::last_report_at() const {
  if (count_ == 0) return -1;
  return reports_[(next_ + kReportsKept - 1) % kReportsKept].at;
}

cairo_region_t* PageDamage::last_region() const {
  if (count_ == 0) return nullptr;
  return cairo_region_copy(reports_[(next_ + kReportsKept - 1) % kReportsKept].region);
}

void PageDamage::hold(std::int64_t now) {
  // Only a page that says what it paints says when it has drawn anew.
  if (count_ == 0) return;
  held_since_ = now;
  reported_since_hold_ = false;
}

bool PageDamage::held(std::int64_t now) const { return held_since_ >= 0 && now - held_since_ <= kHeldFor; }

bool PageDamage::frame_came(std::int64_t now) {
  if (held_since_ < 0) return false;
  if (held(now) && !reported_since_hold_) return false;
  held_since_ = -1;
  return true;
}

void hold_old_picture(WebKitWebView* view) {
  PageDamage* damage = page_damage_of(view);
  if (damage == nullptr) return;
  damage->hold(g_get_monotonic_time());
  if (!damage->held(g_get_monotonic_time())) return;
  // A page that draws nothing more is shown as it is once the hold is over.
  g_timeout_add_full(G_PRIORITY_DEFAULT, PageDamage::kHeldFor / 1000 + 1, release_hold, g_object_ref(view),
                     g_object_unref);
}

void draw_where_the_page_paints(WebKitWebView* view, WebKitUserContentManager* manager) {
  if (!webkit_user_content_manager_register_script_message_handler(manager, kPaintedHandler)) return;
  g_object_set_data_full(G_OBJECT(view), kDamageKey, new PageDamage(), delete_damage);
  g_signal_connect_object(manager, (std::string("script-message-received::") + kPaintedHandler).c_str(),
                          G_CALLBACK(on_painted), view, GConnectFlags(0));
  g_signal_connect_after(view, "realize", G_CALLBACK(on_view_realize), nullptr);
  g_signal_connect(view, "draw", G_CALLBACK(draw_view), nullptr);
  g_signal_connect(view, "unrealize", G_CALLBACK(on_view_unrealize), nullptr);
}

namespace {

constexpr char kFollowKey[] = "wendle-overlay-follow";
constexpr char kFollowsHandler[] = "overlayFollows";

void delete_follow(gpointer follow) { delete static_cast<OverlayFollow*>(follow); }

// The window where its frame and, following, its box put it.
void place(GtkWidget* window, OverlayFollow& f) {
  GtkWindow* gw = GTK_WINDOW(window);
  const Point origin = f.origin.value_or(Point{});
  Rect r{origin, f.size.value_or(Size{1, 1})};
  if (f.box) r = Rect{{origin.x + f.box->origin.x, origin.y + f.box->origin.y}, f.box->size};
  const int width = std::max(1, int(std::lround(r.size.width))), height = std::max(1, int(std::lround(r.size.height)));
  // GTK holds a window the user may not resize at its contents' natural
  // size, which the web view keeps from its page's last layout: a box is
  // sized by the shell alone.
  if (f.box && !gtk_window_get_resizable(gw)) {
    f.made_resizable = true;
    gtk_window_set_resizable(gw, TRUE);
  } else if (!f.box && f.made_resizable) {
    f.made_resizable = false;
    gtk_window_set_resizable(gw, FALSE);
  }
  int now_width = 0, now_height = 0;
  gtk_window_get_default_size(gw, &now_width, &now_height);
  if (now_width != width || now_height != height) {
    // A window the user may not resize is held at no less than its default
    // size.
    gtk_window_set_default_size(gw, width, height);
    gtk_window_resize(gw, width, height);
  }
  gtk_window_move(gw, int(std::lround(r.origin.x)), int(std::lround(r.origin.y)));
}

// Before the first report the window is where its frame put it, or where it
// was made.
void learn_frame(GtkWidget* window, OverlayFollow& f) {
  if (!f.origin) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    f.origin = Point{double(x), double(y)};
  }
  if (!f.size) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    f.size = Size{double(width), double(height)};
  }
}

void on_follows(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  OverlayFollow* follow = overlay_follow_of(view);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (follow == nullptr || !follow->offered || value == nullptr || !jsc_value_is_array(value)) return;
  double box[4];
  for (int i = 0; i < 4; ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
    const bool number = jsc_value_is_number(item);
    box[i] = number ? jsc_value_to_double(item) : NAN;
    g_object_unref(item);
    if (!number || !std::isfinite(box[i]) || std::abs(box[i]) > (1 << 20)) return;
  }
  // A box, not a window: a page asking for more than a small one is not
  // believed.
  if (box[2] < 1 || box[3] < 1 || box[2] > 512 || box[3] > 512) return;
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(window)) return;
  learn_frame(window, *follow);
  follow->box = Rect{{box[0], box[1]}, {box[2], box[3]}};
  place(window, *follow);
  if (core::boot_trace_on()) core::boot_trace(fmt::format("overlay follows {} {}", box[0], box[1]));
  // The whole view is what the page paints: a view shown again is held
  // clear until the page's next frame, as for a page that reports.
  if (PageDamage* damage = page_damage_of(view)) {
    damage->reported({0, 0, box[2], box[3]}, g_get_monotonic_time());
  }
}

// A following window moves at each frame of its page. Each move comes back
// from the X server as a configure event, whose other listeners (the web
// view, the accessibility bridge) ask the server where the window now is and
// wait for its answers: four round trips a frame, each a wait behind whatever
// the server is doing. A move that keeps the size is the toolkit's alone.
gboolean on_follow_configure(GtkWidget* window, GdkEventConfigure* event, gpointer view) {
  OverlayFollow* follow = overlay_follow_of(static_cast<WebKitWebView*>(view));
  if (follow == nullptr || !follow->box) return FALSE;
  GtkAllocation allocation;
  gtk_widget_get_allocation(window, &allocation);
  if (allocation.width != event->width || allocation.height != event->height) return FALSE;
  GTK_WIDGET_GET_CLASS(window)->configure_event(window, event);
  return TRUE;
}

void offer(WebKitWebView* view, OverlayFollow& f, bool composited) {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  if (composited && !f.offered) {
    f.offered = webkit_user_content_manager_register_script_message_handler(manager, kFollowsHandler) != FALSE;
  } else if (!composited && f.offered) {
    webkit_user_content_manager_unregister_script_message_handler(manager, kFollowsHandler);
    f.offered = false;
  }
}

}  // namespace

void follow_where_the_page_says(GtkWidget* window, WebKitWebView* view, WebKitUserContentManager* manager) {
  auto* follow = new OverlayFollow();
  g_object_set_data_full(G_OBJECT(view), kFollowKey, follow, delete_follow);
  g_signal_connect_object(manager, (std::string("script-message-received::") + kFollowsHandler).c_str(),
                          G_CALLBACK(on_follows), view, GConnectFlags(0));
  offer(view, *follow, gdk_screen_is_composited(gtk_widget_get_screen(window)) != FALSE);
  g_signal_connect_object(window, "configure-event", G_CALLBACK(on_follow_configure), view, GConnectFlags(0));
}

OverlayFollow* overlay_follow_of(WebKitWebView* view) {
  return static_cast<OverlayFollow*>(g_object_get_data(G_OBJECT(view), kFollowKey));
}

bool place_followed(GtkWidget* window, WebKitWebView* view, std::optional<Point> origin, std::optional<Size> size) {
  OverlayFollow* follow = overlay_follow_of(view);
  if (follow == nullptr) return false;
  if (origin) follow->origin = origin;
  if (size) follow->size = size;
  if (!follow->box) return false;
  learn_frame(window, *follow);
  place(window, *follow);
  return true;
}

std::optional<Rect> followed_frame(WebKitWebView* view) {
  OverlayFollow* follow = overlay_follow_of(view);
  if (follow == nullptr || !follow->box || !follow->origin || !follow->size) return std::nullopt;
  return Rect{*follow->origin, *follow->size};
}

void follow_compositing(GtkWidget* window, WebKitWebView* view, bool composited) {
  OverlayFollow* follow = overlay_follow_of(view);
  if (follow == nullptr) return;
  offer(view, *follow, composited);
  if (composited || !follow->box) return;
  follow->box.reset();
  place(window, *follow);
}

PageDamage* page_damage_of(WebKitWebView* view) {
  return static_cast<PageDamage*>(g_object_get_data(G_OBJECT(view), kDamageKey));
}

}  // namespace platform::linux_gtk
