/*
 * Answers page questions about windows, web views and monitors by turning platform values into
 * JSON. Two wrappers, on_app and on_window, hold the shared checks: that the application still
 * exists and, for the second, that the wanted window is found. The handlers behind them can
 * therefore work on plain references. Many window questions come from one table of queries over a
 * details snapshot; the others are registered by hand. Commands run inline and keep nothing
 * between calls, so each answer reflects the moment it was asked.
 */
#include "shell_plugins/window_plugin.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "shell_plugins/plugin_values.h"

namespace wendle::plugins {

namespace {

using platform::WindowDetails;
using Json = core::JsonValue;

Json point_json(platform::Point p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(platform::Size s) { return Json{{"width", s.width}, {"height", s.height}}; }

struct LabelArgs {
  std::optional<std::string> label;
  static auto json_record() { return core::record<LabelArgs>("LabelArgs", core::field("label", &LabelArgs::label)); }
};

struct PointArgs {
  PluginNumber x;
  PluginNumber y;
  static auto json_record() {
    return core::record<PointArgs>("PointArgs", core::field("x", &PointArgs::x), core::field("y", &PointArgs::y));
  }
};

// The window the call names, the caller's own by default.
core::Result<std::shared_ptr<platform::Window>> target_window(const CommandCall& call, const LabelArgs& args) {
  // Only an absent label falls back to the caller's window; an empty one is looked up as given.
  // The application is used below without a test, so the caller must have checked call.app()
  // first.
  const std::string name = args.label.value_or(call.window_label());
  auto window = call.app()->window(name);
  if (!window) return core::fail("window not found: {}", name);
  return window;
}

using DetailQuery = std::function<Json(const WindowDetails&)>;

// Each key is also the command's name, so a new entry here is all that a new details question
// needs. The table is static because the registration loop passes views of its keys, which must
// stay in place. The map also gives that loop a fixed, sorted order.
const std::map<std::string, DetailQuery, std::less<>>& detail_queries() {
  static const std::map<std::string, DetailQuery, std::less<>> table{
      {"title", [](const WindowDetails& d) { return Json(d.title); }},
      {"inner_position", [](const WindowDetails& d) { return point_json(d.inner.origin); }},
      {"outer_position", [](const WindowDetails& d) { return point_json(d.outer.origin); }},
      {"inner_size", [](const WindowDetails& d) { return size_json(d.inner.size); }},
      {"outer_size", [](const WindowDetails& d) { return size_json(d.outer.size); }},
      {"is_always_on_top", [](const WindowDetails& d) { return Json(d.always_on_top); }},
      {"is_closable", [](const WindowDetails& d) { return Json(d.closable); }},
      {"is_decorated", [](const WindowDetails& d) { return Json(d.decorated); }},
      {"is_enabled", [](const WindowDetails& d) { return Json(d.enabled); }},
      {"is_fullscreen", [](const WindowDetails& d) { return Json(d.fullscreen); }},
      {"is_maximizable", [](const WindowDetails& d) { return Json(d.maximisable); }},
      {"is_maximized", [](const WindowDetails& d) { return Json(d.maximised); }},
      {"is_minimizable", [](const WindowDetails& d) { return Json(d.minimisable); }},
      {"is_resizable", [](const WindowDetails& d) { return Json(d.resizable); }},
      {"scale_factor", [](const WindowDetails& d) { return Json(d.scale_factor); }},
      {"theme", [](const WindowDetails& d) { return Json(d.theme); }},
  };
  return table;
}

// Turns a result into a reply: an error is passed on, and to_json runs only on a value, so
// converters need no failure case. F can be a function such as point_json, a lambda or a stored
// DetailQuery.
template <class T, class F>
core::Result<Json> answer(core::Result<T> value, F&& to_json) {
  WENDLE_TRY(value);
  return to_json(*value);
}

// None becomes null, so the page sees "no monitor" as an answer and not as an error.
Json optional_monitor(const std::optional<platform::Monitor>& monitor) {
  return monitor ? monitor_json(*monitor) : Json(nullptr);
}

}  // namespace

// Outside the unnamed namespace because the header offers it to other code. The work area has the
// same nested position and size as the whole frame, so a page can read both in the same way.
Json monitor_json(const platform::Monitor& m) {
  return Json{{"name", m.name},
              {"position", point_json(m.frame.origin)},
              {"size", size_json(m.frame.size)},
              {"workArea", Json{{"position", point_json(m.work_area.origin)}, {"size", size_json(m.work_area.size)}}},
              {"scaleFactor", m.scale_factor},
              {"primary", m.primary}};
}

// Frames are half-open: the left and top edges belong to a monitor, the right and bottom ones do
// not. With two frames 1920 wide at x 0 and x 1920, a point at x 1919 is on the first and one at x
// 1920 on the second, so a shared edge is never claimed twice. Where frames overlap, the first in
// the list wins. A point in a gap, or an empty list, gives none.
std::optional<platform::Monitor> monitor_at(const std::vector<platform::Monitor>& monitors, platform::Point p) {
  for (const auto& m : monitors) {
    const auto& f = m.frame;
    if (p.x >= f.origin.x && p.y >= f.origin.y && p.x < f.origin.x + f.size.width && p.y < f.origin.y + f.size.height) {
      return m;
    }
  }
  return std::nullopt;
}

namespace {

using Monitors = std::vector<platform::Monitor>;

// A command of `module` that needs the application, which may be gone.
template <class Args = NoArgs, class Handler>
CommandDecl on_app(std::string_view module, std::string_view name, Handler handler) {
  // Decided at compile time because the two forms of plugin_command take handlers of different
  // shapes: without Args the handler gets the call alone.
  if constexpr (std::is_same_v<Args, NoArgs>) {
    return plugin_command(module, name, kRunInline, [handler](CommandCall& call) -> core::Result<Json> {
      // Tested at each call and not at registration, as the application may end in between. The
      // handler is then free to take a reference.
      if (!call.app()) return core::fail(core::ErrorKind::loop_ended, std::string(platform::kLoopNotRunningError));
      return handler(*call.app());
    });
  } else {
    return plugin_command<Args>(module, name, kRunInline, [handler](CommandCall& call, const Args& args) -> core::Result<Json> {
      if (!call.app()) return core::fail(core::ErrorKind::loop_ended, std::string(platform::kLoopNotRunningError));
      return handler(*call.app(), args);
    });
  }
}

// A command about one window: the one named by `label`, or the caller's.
template <class Handler>
CommandDecl on_window(std::string_view module, std::string_view name, Handler handler) {
  return plugin_command<LabelArgs>(module, name, kRunInline,
                                   [handler](CommandCall& call, const LabelArgs& args) -> core::Result<Json> {
                                     // Has to come before target_window, which uses the
                                     // application without a check of its own.
                                     if (!call.app()) return core::fail(core::ErrorKind::loop_ended, std::string(platform::kLoopNotRunningError));
                                     auto window = target_window(call, args);
                                     WENDLE_TRY(window);
                                     // The local shared pointer keeps the Window alive until the
                                     // handler has returned.
                                     return handler(*call.app(), **window);
                                   });
}

core::Result<Json> flag(core::Result<bool> value) {
  return answer(std::move(value), [](bool b) { return Json(b); });
}

// A command that only acts has nothing to report, so success is null and a failure keeps its
// error.
core::Result<Json> done(core::Status status) {
  WENDLE_TRY(status);
  return Json(nullptr);
}

}  // namespace

CommandList window_plugin_commands() {
  using platform::Application;
  using platform::Window;
  CommandList list;
  // Questions about the screens and the application.
  list.push_back(on_app("window", "get_all_windows", [](Application& a) -> core::Result<Json> { return Json(a.window_labels()); }));
  list.push_back(on_app("window", "cursor_position", [](Application& a) { return answer(a.pointer_position(), point_json); }));
  list.push_back(on_app("window", "available_monitors", [](Application& a) {
    return answer(a.monitors(), [](const Monitors& all) {
      // Starts as an array so that an empty monitor list answers with an empty array and not with
      // null.
      Json out = Json::array();
      for (const auto& m : all) out.push_back(monitor_json(m));
      return out;
    });
  }));
  list.push_back(on_app("window", "primary_monitor", [](Application& a) {
    return answer(a.monitors(), [](const Monitors& all) {
      // The first monitor marked primary wins. If none is marked, the first in the list stands in
      // for it, and only an empty list answers null.
      for (const auto& m : all) {
        if (m.primary) return monitor_json(m);
      }
      return all.empty() ? Json(nullptr) : monitor_json(all.front());
    });
  }));
  list.push_back(on_app<PointArgs>("window", "monitor_from_point", [](Application& a, const PointArgs& args) {
    // The point is compared with the monitor frames as given; no scale factor is applied here.
    const platform::Point p{args.x.value, args.y.value};
    return answer(a.monitors(), [p](const Monitors& all) { return optional_monitor(monitor_at(all, p)); });
  }));
  // Android activities and iOS scenes have no counterpart on the desktop.
  for (std::string_view name : {"activity_name", "scene_identifier"}) {
    // Still goes through on_app, so once the application has ended these fail like the other
    // commands instead of answering null.
    list.push_back(on_app("window", name, [](Application&) -> core::Result<Json> { return Json(nullptr); }));
  }

  // Questions about one window.
  for (const auto& [name, query] : detail_queries()) {
    // The query is captured by value, so each command has its own converter. Every call takes a
    // new details snapshot, so two questions in a row may describe different moments.
    list.push_back(on_window("window", name, [query](Application&, Window& w) { return answer(w.details(), query); }));
  }
  // This and the next two ask the window directly instead of reading its details.
  list.push_back(on_window("window", "is_focused", [](Application&, Window& w) { return flag(w.is_focused()); }));
  list.push_back(on_window("window", "is_minimized", [](Application&, Window& w) { return flag(w.is_minimised()); }));
  list.push_back(on_window("window", "is_visible", [](Application&, Window& w) { return flag(w.is_visible()); }));
  list.push_back(on_window("window", "current_monitor", [](Application& a, Window& w) -> core::Result<Json> {
    auto details = w.details();
    // A details failure is carried over into monitors, so the one check below covers both steps.
    // The monitors are not asked for in that case, and details can be dereferenced after the
    // check.
    auto monitors = details ? a.monitors() : core::Result<Monitors>(std::unexpected(details.error()));
    WENDLE_TRY(monitors);
    // The monitor under the window's centre, as the window manager places it.
    const auto& o = details->outer;
    // An outer frame at x 1800 with width 400 has its centre at x 2000, so the window counts as on
    // a second monitor that starts at 1920, although its left edge is on the first. A centre
    // outside the frames of all monitors gives null.
    return optional_monitor(monitor_at(*monitors, {o.origin.x + o.size.width / 2, o.origin.y + o.size.height / 2}));
  }));
  list.push_back(on_window("window", "internal_toggle_maximize", [](Application&, Window& w) { return done(w.toggle_maximise()); }));
  return list;
}

CommandList webview_plugin_commands() {
  using platform::Application;
  using platform::Window;
  CommandList list;
  // Every window holds one web view under its own label.
  list.push_back(on_app("webview", "get_all_webviews", [](Application& a) -> core::Result<Json> {
    Json out = Json::array();
    for (const auto& label : a.window_labels()) out.push_back(Json{{"label", label}, {"windowLabel", label}});
    return out;
  }));
  list.push_back(on_window("webview", "internal_toggle_devtools", [](Application&, Window& w) { return done(w.toggle_devtools()); }));
  // The web view fills its window's content area.
  list.push_back(on_window("webview", "webview_position", [](Application&, Window& w) {
    // The details are fetched though their content is not used: a window that cannot give them
    // then fails here as it does for webview_size, instead of reporting 0, 0.
    return answer(w.details(), [](const WindowDetails&) { return point_json({0, 0}); });
  }));
  list.push_back(on_window("webview", "webview_size", [](Application&, Window& w) {
    return answer(w.details(), [](const WindowDetails& d) { return size_json(d.inner.size); });
  }));
  return list;
}

}  // namespace wendle::plugins
