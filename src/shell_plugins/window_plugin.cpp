#include "shell_plugins/window_plugin.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "shell_plugins/plugin_args.h"

namespace wendle::plugins {

namespace {

using platform::WindowDetails;
using Json = core::JsonValue;

Json point_json(platform::Point p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(platform::Size s) { return Json{{"width", s.width}, {"height", s.height}}; }

// The window the call names, the caller's own by default.
core::Result<std::shared_ptr<platform::Window>> target_window(platform::Application& app, const PluginCall& call) {
  PluginArgs args(call);
  auto label = args.optional_text("label");
  if (!label) return std::unexpected(label.error());
  const std::string name = label->value_or(call.request.window_label);
  auto window = app.window(name);
  if (!window) return core::fail("window not found: {}", name);
  return window;
}

using DetailQuery = std::function<Json(const WindowDetails&)>;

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

template <class T>
void answer(const platform::IpcReply& reply, core::Result<T> value, const std::function<Json(const T&)>& to_json) {
  if (!value) {
    reply.reject(std::move(value.error()));
  } else {
    reply.resolve(to_json(*value));
  }
}

Json optional_monitor(const std::optional<platform::Monitor>& monitor) {
  return monitor ? monitor_json(*monitor) : Json(nullptr);
}

}  // namespace

Json monitor_json(const platform::Monitor& m) {
  return Json{{"name", m.name},
              {"position", point_json(m.frame.origin)},
              {"size", size_json(m.frame.size)},
              {"workArea", Json{{"position", point_json(m.work_area.origin)}, {"size", size_json(m.work_area.size)}}},
              {"scaleFactor", m.scale_factor},
              {"primary", m.primary}};
}

std::optional<platform::Monitor> monitor_at(const std::vector<platform::Monitor>& monitors, platform::Point p) {
  for (const auto& m : monitors) {
    const auto& f = m.frame;
    if (p.x >= f.origin.x && p.y >= f.origin.y && p.x < f.origin.x + f.size.width && p.y < f.origin.y + f.size.height) {
      return m;
    }
  }
  return std::nullopt;
}

bool WindowPlugin::handle(PluginCall& call, const platform::IpcReply& reply) {
  auto app = app_.lock();
  const std::string& command = call.command;
  if (!app) {
    reply.reject(std::string(platform::kLoopNotRunningError));
    return true;
  }
  // Questions about the screens and the application.
  if (command == "get_all_windows") {
    reply.resolve(Json(app->window_labels()));
    return true;
  }
  if (command == "cursor_position") {
    answer<platform::Point>(reply, app->pointer_position(), point_json);
    return true;
  }
  if (command == "available_monitors") {
    answer<std::vector<platform::Monitor>>(reply, app->monitors(), [](const std::vector<platform::Monitor>& all) {
      Json out = Json::array();
      for (const auto& m : all) out.push_back(monitor_json(m));
      return out;
    });
    return true;
  }
  if (command == "primary_monitor") {
    answer<std::vector<platform::Monitor>>(reply, app->monitors(), [](const std::vector<platform::Monitor>& all) {
      for (const auto& m : all) {
        if (m.primary) return monitor_json(m);
      }
      return all.empty() ? Json(nullptr) : monitor_json(all.front());
    });
    return true;
  }
  if (command == "monitor_from_point") {
    PluginArgs args(call);
    auto x = args.number("x");
    auto y = x ? args.number("y") : x;
    if (!x || !y) {
      reply.reject(std::move(!x ? x.error() : y.error()));
      return true;
    }
    const platform::Point p{*x, *y};
    answer<std::vector<platform::Monitor>>(reply, app->monitors(), [p](const std::vector<platform::Monitor>& all) {
      return optional_monitor(monitor_at(all, p));
    });
    return true;
  }
  // Android activities and iOS scenes have no counterpart on the desktop.
  if (command == "activity_name" || command == "scene_identifier") {
    reply.resolve(nullptr);
    return true;
  }

  // Questions about one window.
  const auto query = detail_queries().find(command);
  const bool known = query != detail_queries().end() || command == "is_focused" || command == "is_minimized" ||
                     command == "is_visible" || command == "current_monitor" || command == "internal_toggle_maximize";
  if (!known) return false;
  auto window = target_window(*app, call);
  if (!window) {
    reply.reject(std::move(window.error()));
    return true;
  }
  auto& w = **window;
  auto flag = [&](core::Result<bool> value) { answer<bool>(reply, std::move(value), [](const bool& b) { return Json(b); }); };
  if (query != detail_queries().end()) {
    answer<WindowDetails>(reply, w.details(), query->second);
  } else if (command == "is_focused") {
    flag(w.is_focused());
  } else if (command == "is_minimized") {
    flag(w.is_minimised());
  } else if (command == "is_visible") {
    flag(w.is_visible());
  } else if (command == "current_monitor") {
    auto details = w.details();
    auto monitors = details ? app->monitors() : core::Result<std::vector<platform::Monitor>>(std::unexpected(details.error()));
    if (!monitors) {
      reply.reject(std::move(monitors.error()));
      return true;
    }
    // The monitor under the window's centre, as the window manager places it.
    const auto& o = details->outer;
    reply.resolve(optional_monitor(
        monitor_at(*monitors, {o.origin.x + o.size.width / 2, o.origin.y + o.size.height / 2})));
  } else {
    auto done = w.toggle_maximise();
    done ? (void)reply.resolve(nullptr) : (void)reply.reject(std::move(done.error()));
  }
  return true;
}

bool WebviewPlugin::handle(PluginCall& call, const platform::IpcReply& reply) {
  auto app = app_.lock();
  const std::string& command = call.command;
  if (command != "get_all_webviews" && command != "internal_toggle_devtools" && command != "webview_position" &&
      command != "webview_size") {
    return false;
  }
  if (!app) {
    reply.reject(std::string(platform::kLoopNotRunningError));
    return true;
  }
  if (command == "get_all_webviews") {
    // Every window holds one web view under its own label.
    Json out = Json::array();
    for (const auto& label : app->window_labels()) out.push_back(Json{{"label", label}, {"windowLabel", label}});
    reply.resolve(std::move(out));
    return true;
  }
  auto window = target_window(*app, call);
  if (!window) {
    reply.reject(std::move(window.error()));
    return true;
  }
  if (command == "internal_toggle_devtools") {
    auto done = (*window)->toggle_devtools();
    done ? (void)reply.resolve(nullptr) : (void)reply.reject(std::move(done.error()));
    return true;
  }
  // The web view fills its window's content area.
  answer<WindowDetails>(reply, (*window)->details(), [&](const WindowDetails& d) {
    return command == "webview_position" ? point_json({0, 0}) : size_json(d.inner.size);
  });
  return true;
}

}  // namespace wendle::plugins
