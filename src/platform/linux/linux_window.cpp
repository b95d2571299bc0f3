#include "platform/linux/linux_window.h"

#include "platform/linux/linux_application.h"
#include "platform/linux/overlay_drawing.h"
#include "platform/page_script.h"
#include "platform/shared/window_handle.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace platform::linux_gtk {

namespace {

// After one of the shell's own windows was shown or raised.
void keep_overlays_above(LinuxApplication& app, const WindowEntry& raised) {
  if (!raised.transparent) app.raise_overlays();
}

// What each window call does on the main thread; the shared handle carries
// it there and answers for a window that is gone.
class LinuxWindow final : public shared::WindowHandle<LinuxApplication, WindowEntry> {
 public:
  using WindowHandle::WindowHandle;

 protected:
  WindowEntry* find_on_main(LinuxApplication& app) override { return app.window_entry(label()); }

  core::Status show_on_main(LinuxApplication& app, WindowEntry& w) override {
    w.wants_visible = true;
    if (w.reload_when_shown) {
      // Its owner sets the page up again on load, and shows it then.
      w.reload_when_shown = false;
      webkit_web_view_reload(w.view);
      return core::ok();
    }
    if (w.hidden_until_loaded) return core::ok();
    if (w.transparent && !gtk_widget_get_visible(w.window)) hold_old_picture(w.view);
    if (cut_overlay_window(w)) map_window(w);
    keep_overlays_above(app, w);
    return core::ok();
  }
  core::Status hide_on_main(LinuxApplication&, WindowEntry& w) override {
    w.wants_visible = false;
    gtk_widget_hide(w.window);
    return core::ok();
  }
  core::Status minimise_on_main(LinuxApplication&, WindowEntry& w) override {
    gtk_window_iconify(GTK_WINDOW(w.window));
    return core::ok();
  }
  core::Status unminimise_on_main(LinuxApplication& app, WindowEntry& w) override {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    keep_overlays_above(app, w);
    return core::ok();
  }
  core::Status focus_on_main(LinuxApplication& app, WindowEntry& w) override {
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    keep_overlays_above(app, w);
    return core::ok();
  }
  core::Result<bool> is_visible_on_main(LinuxApplication&, WindowEntry& w) override {
    // Visible means mapped and not minimised, as on macOS.
    return gtk_widget_get_visible(w.window) != FALSE && gtk_widget_get_mapped(w.window) != FALSE && !w.iconified;
  }
  core::Result<bool> is_minimised_on_main(LinuxApplication&, WindowEntry& w) override { return w.iconified; }
  core::Result<bool> is_focused_on_main(LinuxApplication&, WindowEntry& w) override {
    return gtk_window_is_active(GTK_WINDOW(w.window)) != FALSE;
  }
  core::Status close_on_main(LinuxApplication& app, WindowEntry& w, bool ask) override {
    return app.close_on_main(w, ask);
  }
  core::Status set_position_on_main(LinuxApplication&, WindowEntry& w, Point p) override {
    if (place_followed(w.window, w.view, p, std::nullopt)) return core::ok();
    gtk_window_move(GTK_WINDOW(w.window), static_cast<int>(p.x), static_cast<int>(p.y));
    return core::ok();
  }
  core::Status set_size_on_main(LinuxApplication&, WindowEntry& w, Size s) override {
    if (place_followed(w.window, w.view, std::nullopt, s)) return core::ok();
    GtkWindow* gw = GTK_WINDOW(w.window);
    const int width = static_cast<int>(s.width), height = static_cast<int>(s.height);
    // GTK holds a window the user may not resize at no less than its
    // default size (the size it was made with): the program's own resize
    // would only ever grow it.
    if (!gtk_window_get_resizable(gw)) gtk_window_set_default_size(gw, width, height);
    gtk_window_resize(gw, width, height);
    return core::ok();
  }
  core::Result<Rect> frame_on_main(LinuxApplication&, WindowEntry& w) override {
    // A window that follows its page's box keeps the frame it was given.
    if (auto followed = followed_frame(w.view)) return *followed;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    // A popup's position, as GTK keeps it, follows the X server's configure
    // notices as they are read: after two quick moves it shows the first for
    // a while. Its place on the server is the true one (a popup has no frame
    // around it).
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (gtk_window_get_window_type(GTK_WINDOW(w.window)) == GTK_WINDOW_POPUP && gdk != nullptr &&
        gtk_widget_get_mapped(w.window)) {
      gdk_window_get_origin(gdk, &x, &y);
    }
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return Rect{{double(x), double(y)}, {double(width), double(height)}};
  }
  core::Status set_ignore_mouse_on_main(LinuxApplication&, WindowEntry& w, bool ignore) override {
    w.ignore_mouse = ignore;
    // On the widget, not its GdkWindow: GTK sets the widget's own input shape
    // again whenever the window is realized.
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(w.window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(w.window, nullptr);
    }
    return core::ok();
  }
  core::Status raise_overlay_on_main(LinuxApplication&, WindowEntry& w) override {
    GtkWindow* gw = GTK_WINDOW(w.window);
    gtk_window_set_keep_above(gw, TRUE);
    w.always_on_top = true;
    gtk_window_stick(gw);
    gtk_window_set_skip_taskbar_hint(gw, TRUE);
    gtk_window_set_skip_pager_hint(gw, TRUE);
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_raise(gdk);
    return core::ok();
  }
  core::Status set_painted_area_on_main(LinuxApplication&, WindowEntry& w,
                                        std::optional<std::vector<Rect>> area) override {
    w.painted = std::move(area);
    sync_overlay_window(w);
    return core::ok();
  }
  core::Status navigate_on_main(LinuxApplication& app, WindowEntry& w, std::string url) override {
    return app.load_on_main(w, url);
  }
  core::Status reload_on_main(LinuxApplication&, WindowEntry& w) override {
    w.page_released = false;
    w.reload_when_shown = false;
    webkit_web_view_reload(w.view);
    return core::ok();
  }
  core::Status release_page_on_main(LinuxApplication&, WindowEntry& w) override {
    w.page_released = true;
    webkit_web_view_terminate_web_process(w.view);
    return core::ok();
  }
  core::Result<std::string> url_on_main(LinuxApplication&, WindowEntry& w) override {
    const char* uri = webkit_web_view_get_uri(w.view);
    return std::string(uri ? uri : "");
  }
  core::Status evaluate_script_on_main(LinuxApplication&, WindowEntry& w, std::string_view script) override {
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return core::ok();
  }
  core::Status emit_on_main(LinuxApplication& app, WindowEntry& w, std::string_view event,
                            const core::JsonValue& payload) override {
    return app.emit_on_main(w, event, payload);
  }
  core::Result<WindowDetails> details_on_main(LinuxApplication&, WindowEntry& w) override {
    GtkWindow* gw = GTK_WINDOW(w.window);
    WindowDetails d;
    const char* title = gtk_window_get_title(gw);
    d.title = title ? title : "";
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(gw, &x, &y);
    gtk_window_get_size(gw, &width, &height);
    d.inner = Rect{{double(x), double(y)}, {double(width), double(height)}};
    d.outer = d.inner;
    if (GdkWindow* gdk = gtk_widget_get_window(w.window); gdk && gtk_widget_get_realized(w.window)) {
      int ox = 0, oy = 0;
      gdk_window_get_origin(gdk, &ox, &oy);
      d.inner.origin = Point{double(ox), double(oy)};
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      d.outer = Rect{{double(frame.x), double(frame.y)}, {double(frame.width), double(frame.height)}};
      const GdkWindowState state = gdk_window_get_state(gdk);
      d.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    d.maximised = gtk_window_is_maximized(gw) != FALSE;
    d.decorated = gtk_window_get_decorated(gw) != FALSE;
    d.resizable = gtk_window_get_resizable(gw) != FALSE;
    d.maximisable = d.resizable;
    d.always_on_top = w.always_on_top;
    d.closable = gtk_window_get_deletable(gw) != FALSE;
    d.enabled = gtk_widget_get_sensitive(w.window) != FALSE;
    d.scale_factor = double(gtk_widget_get_scale_factor(w.window));
    d.theme = dark_theme(w.window) ? "dark" : "light";
    return d;
  }
  core::Status toggle_maximise_on_main(LinuxApplication&, WindowEntry& w) override {
    GtkWindow* gw = GTK_WINDOW(w.window);
    if (!gtk_window_get_resizable(gw)) return core::ok();
    if (gtk_window_is_maximized(gw)) {
      gtk_window_unmaximize(gw);
    } else {
      gtk_window_maximize(gw);
    }
    return core::ok();
  }
  core::Status toggle_devtools_on_main(LinuxApplication&, WindowEntry& w) override {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w.view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return core::ok();
  }

 private:
  // The desktop's choice: a preferred dark variant, or a theme named dark.
  static bool dark_theme(GtkWidget* widget) {
    GtkSettings* settings = gtk_widget_get_settings(widget);
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    bool dark = prefer_dark != FALSE;
    if (theme != nullptr) {
      std::string name(theme);
      g_free(theme);
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (name.ends_with("-dark") || name.ends_with(":dark")) dark = true;
    }
    return dark;
  }

};

}  // namespace

void apply_window_settings(GtkWidget* window, WebKitWebView* view, const WindowDescription& d) {
  if (d.background_color && !d.transparent) {
    const auto& c = *d.background_color;
    const GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(view, &rgba);
    // This window's own style only: the colour shows before the web view
    // has painted anything.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: rgba(" + std::to_string(c.red) + "," +
                             std::to_string(c.green) + "," + std::to_string(c.blue) + "," +
                             std::to_string(c.alpha / 255.0) + "); }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(css);
  }
  // A web view takes dropped files as a navigation to them by default.
  if (!d.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view));
}

WebKitHardwareAccelerationPolicy transparent_page_policy(GdkScreen* screen) {
  return gdk_screen_is_composited(screen) ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                          : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

bool cut_overlay_window(WindowEntry& w) {
  if (!w.transparent) return true;
  GdkScreen* screen = gtk_widget_get_screen(w.window);
  // Follows the compositing manager as it comes and goes.
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  if (webkit_settings_get_hardware_acceleration_policy(settings) != transparent_page_policy(screen)) {
    webkit_settings_set_hardware_acceleration_policy(settings, transparent_page_policy(screen));
  }
  // Without a compositing manager nothing blends the window with what lies
  // beneath it, and a translucent repaint blends with the window's own stale
  // pixels instead (text that moved leaves a ghost behind). Painted on opaque
  // black, which is what the screen shows of a clear pixel anyway.
  const GdkRGBA base = gdk_screen_is_composited(screen) ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{0, 0, 0, 1};
  GdkRGBA current{};
  webkit_web_view_get_background_color(w.view, &current);
  if (!gdk_rgba_equal(&current, &base)) webkit_web_view_set_background_color(w.view, &base);
  if (gdk_screen_is_composited(screen) || !w.painted) {
    gtk_widget_shape_combine_region(w.window, nullptr);
    return true;
  }
  if (!gdk_display_supports_shapes(gdk_screen_get_display(screen))) {
    static bool said = false;
    if (!said) {
      said = true;
      std::fputs(
          "[overlay] no compositing manager and no X Shape extension: transparent overlay windows are not shown\n",
          stderr);
    }
    return false;
  }
  cairo_region_t* region = cairo_region_create();
  for (const Rect& r : *w.painted) {
    // Whole pixels that hold the rectangle.
    const int x0 = static_cast<int>(std::floor(r.origin.x)), y0 = static_cast<int>(std::floor(r.origin.y));
    const int x1 = static_cast<int>(std::ceil(r.origin.x + r.size.width));
    const int y1 = static_cast<int>(std::ceil(r.origin.y + r.size.height));
    if (x1 <= x0 || y1 <= y0) continue;
    const cairo_rectangle_int_t cr{x0, y0, x1 - x0, y1 - y0};
    cairo_region_union_rectangle(region, &cr);
  }
  gtk_widget_shape_combine_region(w.window, region);
  cairo_region_destroy(region);
  return true;
}

void sync_overlay_window(WindowEntry& w) {
  const bool may_show = cut_overlay_window(w);
  const bool shown = gtk_widget_get_visible(w.window) != FALSE;
  if (w.wants_visible && may_show && !shown && !w.hidden_until_loaded) map_window(w);
  if (!may_show && shown) gtk_widget_hide(w.window);
}

void map_window(WindowEntry& w) {
  GtkWindow* gw = GTK_WINDOW(w.window);
  if (!w.transparent || gtk_widget_get_realized(w.window)) {
    gtk_widget_show_all(w.window);
    return;
  }
  // Not made yet: the position asked for.
  int x = 0, y = 0;
  gtk_window_get_position(gw, &x, &y);
  gtk_window_move(gw, 0, 0);
  // Made, then mapped where it lies in the stack: GTK raises a window before
  // it maps it, and once another program has made a window since (a web
  // process does, at any time) that raise restacks it, which the compositing
  // manager sees before the map. Raised once it is mapped.
  gtk_widget_realize(w.window);
  if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_show_unraised(gdk);
  gtk_widget_show_all(w.window);
  // Nothing is painted before the loop runs again, so nothing shows there.
  if (x != 0 || y != 0) gtk_window_move(gw, x, y);
}

std::shared_ptr<Window> make_window_handle(std::string label, std::weak_ptr<LinuxApplication> app) {
  return std::make_shared<LinuxWindow>(std::move(label), std::move(app));
}

}  // namespace platform::linux_gtk
