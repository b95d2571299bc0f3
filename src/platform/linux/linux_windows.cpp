// Windows of the real backend: each a GTK window holding one web view,
// the transparent overlays among them cut to what they paint, and how they
// follow a compositing manager that comes or goes.
#include "platform/linux/linux_application.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core/termination_signal.h"
#include "platform/linux/bridge_scripts.h"
#include "platform/linux/callback_target.h"
#include "platform/linux/linux_window.h"
#include "platform/linux/overlay_drawing.h"
#include "platform/main_thread_check.h"

namespace platform::linux_gtk {

namespace {

gboolean on_window_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  auto app = target->app.lock();
  return (app && !app->on_delete_event(target->name)) ? TRUE : FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* target = static_cast<CallbackTarget*>(data);
  if (auto app = target->app.lock()) app->on_window_destroyed(target->name);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  entry->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void on_screen_composited_changed(GdkScreen*, gpointer data) {
  if (auto app = static_cast<std::weak_ptr<LinuxApplication>*>(data)->lock()) app->on_composited_changed();
}

void delete_weak_app(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<LinuxApplication>*>(data); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto* target = static_cast<CallbackTarget*>(data);
  if (auto app = target->app.lock()) {
    app->on_page_load(target->name, event == WEBKIT_LOAD_FINISHED ? PageLoadPhase::finished : PageLoadPhase::started);
  }
}

// A crashed web process leaves its page blank: load it again. One that ends
// with the shell is no crash: the signal that ends the shell from a terminal
// reaches the web processes of its group too, and WebKit cannot tell that
// from a crash.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* target = static_cast<CallbackTarget*>(data);
  auto app = target->app.lock();
  if (!app || app->tearing_down() || core::termination_signal_received()) return;
  fmt::print(stderr, "web process of window {} ended ({}); reloading\n", target->name,
             reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
  webkit_web_view_reload(view);
}

}  // namespace

void LinuxApplication::watch_compositing() {
  // GDK follows the owner of the compositing manager's selection.
  if (GdkScreen* screen = gdk_screen_get_default()) {
    composited_handler_ = g_signal_connect_data(
        screen, "composited-changed", G_CALLBACK(on_screen_composited_changed),
        new std::weak_ptr<LinuxApplication>(std::static_pointer_cast<LinuxApplication>(shared_from_this())),
        delete_weak_app, GConnectFlags(0));
  }
}

void LinuxApplication::on_composited_changed() {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  for (auto& [label, entry] : windows_) {
    if (!entry->transparent) continue;
    WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
    const bool redrawn = webkit_settings_get_hardware_acceleration_policy(settings) !=
                         transparent_page_policy(gtk_widget_get_screen(entry->window));
    // A page keeps the drawing mode it was loaded in: what it drew on opaque
    // black stays black once a compositing manager blends the window, and a
    // page drawn with compositing shows nothing without one until it moves.
    // A page whose owner sets it up on load is loaded again in the new mode;
    // another keeps its state and only parts of it may show stale. A
    // released page is loaded by its owner's next reload, in the mode of then.
    const char* uri = webkit_web_view_get_uri(entry->view);
    const bool reloads = redrawn && entry->on_page_load && !entry->page_released && uri != nullptr && *uri != '\0';
    // A compositing manager that came would show the window whole with what
    // it drew on black: it leaves the screen until its page has loaded anew.
    // One that went leaves it cut to what its page paints.
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(entry->window)) != FALSE;
    const bool held = reloads && entry->wants_visible && composited;
    if (held) {
      entry->hidden_until_loaded = true;
      gtk_widget_hide(entry->window);
    }
    // A compositing manager that finds the window already made, unmapped,
    // may take it for an opaque one and shadow it across the screen once it
    // is mapped: made again at its next show, it is new to it. That holds
    // for one just taken off the screen too, which it may not have seen.
    if (redrawn && (!entry->wants_visible || held) && !gtk_widget_get_mapped(entry->window)) {
      // Made again where it was: GTK forgets the place with the window.
      int x = 0, y = 0;
      GdkWindow* gdk = gtk_widget_get_window(entry->window);
      if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
      gtk_widget_unrealize(entry->window);
      if (gdk != nullptr) gtk_window_move(GTK_WINDOW(entry->window), x, y);
    }
    follow_compositing(entry->window, entry->view, composited);
    sync_overlay_window(*entry);
    if (!reloads) continue;
    if (!entry->wants_visible) {
      entry->reload_when_shown = true;
      continue;
    }
    // What the old process drew stays the view's picture until the new page
    // paints, and shows black where the window is now whole: it goes with
    // the process.
    if (held) webkit_web_view_terminate_web_process(entry->view);
    webkit_web_view_reload(entry->view);
  }
}

void LinuxApplication::raise_overlays() {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  for (auto& [label, entry] : windows_) {
    if (!entry->transparent || !gtk_widget_get_mapped(entry->window)) continue;
    if (GdkWindow* gdk = gtk_widget_get_window(entry->window)) gdk_window_raise(gdk);
  }
}

WindowEntry* LinuxApplication::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

core::Result<std::shared_ptr<Window>> LinuxApplication::create_window(const WindowDescription& description) {
  std::optional<core::Result<std::shared_ptr<Window>>> out;
  auto ran = run_on_main([&] { out.emplace(create_window_on_main(description)); });
  if (!ran) return std::unexpected(ran.error());
  return std::move(*out);
}

core::Result<std::shared_ptr<Window>> LinuxApplication::create_window_on_main(const WindowDescription& d) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  if (!is_valid_window_label(d.label)) return core::fail("invalid window label: {}", d.label);
  if (find(d.label) != nullptr) return core::fail("a window with label {} already exists", d.label);
  auto weak = std::weak_ptr<LinuxApplication>(std::static_pointer_cast<LinuxApplication>(shared_from_this()));

  auto transport = make_page_transport(d.label);
  if (!transport) return std::unexpected(transport.error());
  WebKitUserContentManager* manager = *transport;

  // Each window keeps a web process of its own. A related view could share
  // one, but a web process holds at most one page drawn without compositing
  // (a second one crashes it), and composited overlays in a shared process
  // cost more than a process of their own (see the README's overlay figures).
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(d.label.c_str()), g_free);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Compositing off for ordinary windows: measured at about two thirds of the
  // memory for the same page and no slower. A transparent window needs it on
  // under a compositing manager: without it the pixels a page clears never
  // reach the screen, and an animation leaves its earlier frames behind. The
  // environment's WEBKIT_DISABLE_COMPOSITING_MODE still decides for every
  // window.
  webkit_settings_set_hardware_acceleration_policy(settings, d.transparent
                                                                 ? transparent_page_policy(gdk_screen_get_default())
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (d.transparent) {
    draw_only_damage(settings);
    draw_where_the_page_paints(view, webkit_web_view_get_user_content_manager(view));
  }
  if (const char* console = std::getenv("WENDLE_WEBKIT_CONSOLE"); console && *console == '1') {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  // A transparent window is an overlay: no window manager frames, shadows,
  // lists or focuses it, and the compositing manager draws no shadow under
  // a window that covers the screen (a framed one it does, and dims the
  // whole screen).
  GtkWidget* window = gtk_window_new(d.transparent ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, d.title.c_str());
  gtk_window_set_default_size(gw, static_cast<int>(d.size.width), static_cast<int>(d.size.height));
  if (d.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(d.min_size->width);
    geometry.min_height = static_cast<int>(d.min_size->height);
    gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(gw, d.decorations);
  gtk_window_set_resizable(gw, d.resizable);
  gtk_window_set_keep_above(gw, d.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, d.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, d.skip_taskbar);
  gtk_window_set_focus_on_map(gw, d.focus);
  if (d.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  apply_window_settings(window, view, d);
  if (d.transparent) take_each_frame_before_the_next(window);
  if (d.position) gtk_window_move(gw, static_cast<int>(d.position->x), static_cast<int>(d.position->y));
  // Before the view is in the window: the view's own handlers of the
  // window's moves come after the overlay's.
  if (d.transparent) follow_where_the_page_says(window, view, webkit_web_view_get_user_content_manager(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  auto entry = std::make_unique<WindowEntry>();
  entry->label = d.label;
  entry->window = window;
  entry->view = view;
  entry->scripts = webkit_web_view_get_user_content_manager(view);
  entry->on_page_load = d.on_page_load;
  entry->always_on_top = d.always_on_top;
  entry->transparent = d.transparent;
  entry->wants_visible = d.visible;
  if (d.on_page_load) {
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), new CallbackTarget{weak, d.label},
                          delete_target, GConnectFlags(0));
  }
  watch_navigation(view, d.label);
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        new CallbackTarget{weak, d.label}, delete_target, GConnectFlags(0));
  g_signal_connect_data(window, "delete-event", G_CALLBACK(on_window_delete), new CallbackTarget{weak, d.label},
                        delete_target, GConnectFlags(0));
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroy), new CallbackTarget{weak, d.label}, delete_target,
                        GConnectFlags(0));
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), entry.get());
  windows_.emplace(d.label, std::move(entry));
  window_order_.push_back(d.label);

  if (!d.url.empty()) {
    note_shell_load(d.label, d.url);
    webkit_web_view_load_uri(view, d.url.c_str());
  }
  WindowEntry& placed = *windows_.find(d.label)->second;
  if (d.visible) {
    if (cut_overlay_window(placed)) map_window(placed);
    if (!d.transparent) raise_overlays();
  } else {
    gtk_widget_show(GTK_WIDGET(view));
  }
  return make_window_handle(d.label, weak);
}

std::shared_ptr<Window> LinuxApplication::window(std::string_view label) {
  bool exists = false;
  auto ran = run_on_main([&] { exists = find(label) != nullptr; });
  if (!ran || !exists) return nullptr;
  return make_window_handle(std::string(label),
                            std::static_pointer_cast<LinuxApplication>(shared_from_this()));
}

std::vector<std::string> LinuxApplication::window_labels() {
  std::vector<std::string> labels;
  (void)run_on_main([&] { labels = window_order_; });
  return labels;
}

WindowEntry* LinuxApplication::window_entry(std::string_view label) { return find(label); }

core::Status LinuxApplication::close_on_main(WindowEntry& entry, bool ask) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  const std::string label = entry.label;
  GtkWidget* widget = entry.window;
  if (ask && !handle_close_request(label)) return core::ok();
  // The handler may have closed it already.
  if (WindowEntry* still = find(label); still != nullptr && still->window == widget) gtk_widget_destroy(widget);
  return core::ok();
}

bool LinuxApplication::on_delete_event(const std::string& label) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  if (tearing_down_) return true;
  return handle_close_request(label);
}

void LinuxApplication::on_window_destroyed(const std::string& label) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  if (tearing_down_) return;
  if (windows_.erase(label) == 0) return;
  std::erase(window_order_, label);
  document_gone(label);
  if (loop_state() == LoopState::ended) return;
  handle_window_destroyed(label, windows_.empty() && loop_state() == LoopState::running);
}

void LinuxApplication::on_page_load(const std::string& label, PageLoadPhase phase) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  WindowEntry* entry = find(label);
  if (entry == nullptr || !entry->on_page_load || tearing_down_) return;
  // A copy: the handler may close the window and free its entry.
  auto handler = entry->on_page_load;
  handler(make_window_handle(label, std::static_pointer_cast<LinuxApplication>(shared_from_this())), phase);
  if (phase != PageLoadPhase::finished) return;
  if (WindowEntry* loaded = find(label); loaded != nullptr && loaded->hidden_until_loaded) {
    loaded->hidden_until_loaded = false;
    sync_overlay_window(*loaded);
  }
}

core::Status LinuxApplication::set_default_window_icon(const std::vector<std::filesystem::path>& png_files) {
  core::Status result = core::ok();
  auto ran = run_on_main([&] {
    GList* pixbufs = nullptr;
    for (const auto& file : png_files) {
      GError* error = nullptr;
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
      if (!pixbuf) {
        result = core::fail("window icon {}: {}", file.string(), error ? error->message : "unreadable");
        if (error) g_error_free(error);
        g_list_free_full(pixbufs, g_object_unref);
        return;
      }
      pixbufs = g_list_append(pixbufs, pixbuf);
    }
    // Every window without an icon of its own takes these, and so does the
    // about box's logo.
    gtk_window_set_default_icon_list(pixbufs);
    g_list_free_full(pixbufs, g_object_unref);
  });
  if (!ran) return ran;
  return result;
}

core::Result<std::vector<Monitor>> LinuxApplication::monitors() {
  return run_on_main([] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry, work;
      gdk_monitor_get_geometry(monitor, &geometry);
      gdk_monitor_get_workarea(monitor, &work);
      const char* model = gdk_monitor_get_model(monitor);
      out.push_back(Monitor{model ? model : fmt::format("monitor-{}", i),
                            Rect{{double(geometry.x), double(geometry.y)}, {double(geometry.width), double(geometry.height)}},
                            Rect{{double(work.x), double(work.y)}, {double(work.width), double(work.height)}},
                            double(gdk_monitor_get_scale_factor(monitor)), gdk_monitor_is_primary(monitor) != FALSE});
    }
    return out;
  });
}

core::Result<Point> LinuxApplication::pointer_position() {
  return run_on_main([]() -> core::Result<Point> {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return core::fail("no pointer device");
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    return Point{x, y};
  });
}

}  // namespace platform::linux_gtk
