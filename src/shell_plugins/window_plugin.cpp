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

namespace {

using Reply = const platform::IpcReply&;
using AppHandler = std::function<void(platform::Application& app, PluginCall& call, Reply reply)>;
using WindowHandler = std::function<void(platform::Application& app, platform::Window& window, Reply reply)>;

// A command that needs the application, which may be gone.
PluginHandler on_app(std::weak_ptr<platform::Application> weak, AppHandler handler) {
  return [weak = std::move(weak), handler = std::move(handler)](PluginCall& call, Reply reply) {
    auto app = weak.lock();
    if (!app) {
      reply.reject(std::string(platform::kLoopNotRunningError));
      return;
    }
    handler(*app, call, reply);
  };
}

// A command about one window: the one named by `label`, or the caller's.
PluginHandler on_window(std::weak_ptr<platform::Application> weak, WindowHandler handler) {
  return on_app(std::move(weak), [handler = std::move(handler)](platform::Application& app, PluginCall& call, Reply reply) {
    auto window = target_window(app, call);
    if (!window) {
      reply.reject(std::move(window.error()));
      return;
    }
    handler(app, **window, reply);
  });
}

void answer_flag(Reply reply, core::Result<bool> value) {
  answer<bool>(reply, std::move(value), [](const bool& b) { return Json(b); });
}

void answer_done(Reply reply, core::Status done) {
  done ? (void)reply.resolve(nullptr) : (void)reply.reject(std::move(done.error()));
}

}  // namespace

WindowPlugin::WindowPlugin(std::weak_ptr<platform::Application> app) {
  // Questions about the screens and the application.
  commands_["get_all_windows"] = on_app(app, [](platform::Application& a, PluginCall&, Reply reply) {
    reply.resolve(Json(a.window_labels()));
  });
  commands_["cursor_position"] = on_app(app, [](platform::Application& a, PluginCall&, Reply reply) {
    answer<platform::Point>(reply, a.pointer_position(), point_json);
  });
  commands_["available_monitors"] = on_app(app, [](platform::Application& a, PluginCall&, Reply reply) {
    answer<std::vector<platform::Monitor>>(reply, a.monitors(), [](const std::vector<platform::Monitor>& all) {
      Json out = Json::array();
      for (const auto& m : all) out.push_back(monitor_json(m));
      return out;
    });
  });
  commands_["primary_monitor"] = on_app(app, [](platform::Application& a, PluginCall&, Reply reply) {
    answer<std::vector<platform::Monitor>>(reply, a.monitors(), [](const std::vector<platform::Monitor>& all) {
      for (const auto& m : all) {
        if (m.primary) return monitor_json(m);
      }
      return all.empty() ? Json(nullptr) : monitor_json(all.front());
    });
  });
  commands_["monitor_from_point"] = on_app(app, [](platform::Application& a, PluginCall& call, Reply reply) {
    PluginArgs args(call);
    auto x = args.number("x");
    auto y = x ? args.number("y") : x;
    if (!x || !y) {
      reply.reject(std::move(!x ? x.error() : y.error()));
      return;
    }
    const platform::Point p{*x, *y};
    answer<std::vector<platform::Monitor>>(reply, a.monitors(), [p](const std::vector<platform::Monitor>& all) {
      return optional_monitor(monitor_at(all, p));
    });
  });
  // Android activities and iOS scenes have no counterpart on the desktop.
  commands_["activity_name"] = on_app(app, [](platform::Application&, PluginCall&, Reply reply) { reply.resolve(nullptr); });
  commands_["scene_identifier"] = commands_["activity_name"];

  // Questions about one window.
  for (const auto& [name, query] : detail_queries()) {
    commands_[name] = on_window(app, [query](platform::Application&, platform::Window& w, Reply reply) {
      answer<WindowDetails>(reply, w.details(), query);
    });
  }
  commands_["is_focused"] = on_window(app, [](platform::Application&, platform::Window& w, Reply reply) {
    answer_flag(reply, w.is_focused());
  });
  commands_["is_minimized"] = on_window(app, [](platform::Application&, platform::Window& w, Reply reply) {
    answer_flag(reply, w.is_minimised());
  });
  commands_["is_visible"] = on_window(app, [](platform::Application&, platform::Window& w, Reply reply) {
    answer_flag(reply, w.is_visible());
  });
  commands_["current_monitor"] = on_window(app, [](platform::Application& a, platform::Window& w, Reply reply) {
    auto details = w.details();
    auto monitors = details ? a.monitors() : core::Result<std::vector<platform::Monitor>>(std::unexpected(details.error()));
    if (!monitors) {
      reply.reject(std::move(monitors.error()));
      return;
    }
    // The monitor under the window's centre, as the window manager places it.
    const auto& o = details->outer;
    reply.resolve(optional_monitor(monitor_at(*monitors, {o.origin.x + o.size.width / 2, o.origin.y + o.size.height / 2})));
  });
  commands_["internal_toggle_maximize"] = on_window(app, [](platform::Application&, platform::Window& w, Reply reply) {
    answer_done(reply, w.toggle_maximise());
  });
}

WebviewPlugin::WebviewPlugin(std::weak_ptr<platform::Application> app) {
  // Every window holds one web view under its own label.
  commands_["get_all_webviews"] = on_app(app, [](platform::Application& a, PluginCall&, Reply reply) {
    Json out = Json::array();
    for (const auto& label : a.window_labels()) out.push_back(Json{{"label", label}, {"windowLabel", label}});
    reply.resolve(std::move(out));
  });
  commands_["internal_toggle_devtools"] = on_window(app, [](platform::Application&, platform::Window& w, Reply reply) {
    answer_done(reply, w.toggle_devtools());
  });
  // The web view fills its window's content area.
  commands_["webview_position"] = on_window(app, [](platform::Application&, platform::Window& w, Reply reply) {
    answer<WindowDetails>(reply, w.details(), [](const WindowDetails&) { return point_json({0, 0}); });
  });
  commands_["webview_size"] = on_window(app, [](platform::Application&, platform::Window& w, Reply reply) {
    answer<WindowDetails>(reply, w.details(), [](const WindowDetails& d) { return size_json(d.inner.size); });
  });
}

}  // namespace wendle::plugins
