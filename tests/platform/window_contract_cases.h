#pragma once
// One table of window calls that both backends must answer alike, from the
// main thread and from any other: every method of `Window`, each reduced to
// the status it answers.
#include <functional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace platform::contract {

struct WindowCall {
  std::string name;
  std::function<core::Status(Window&)> call;
};

template <class T>
core::Status status_of(const core::Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return core::ok();
}

inline std::vector<WindowCall> every_window_call() {
  return {
      {"show", [](Window& w) { return w.show(); }},
      {"hide", [](Window& w) { return w.hide(); }},
      {"minimise", [](Window& w) { return w.minimise(); }},
      {"unminimise", [](Window& w) { return w.unminimise(); }},
      {"focus", [](Window& w) { return w.focus(); }},
      {"is_visible", [](Window& w) { return status_of(w.is_visible()); }},
      {"is_minimised", [](Window& w) { return status_of(w.is_minimised()); }},
      {"is_focused", [](Window& w) { return status_of(w.is_focused()); }},
      {"close", [](Window& w) { return w.close(); }},
      {"destroy", [](Window& w) { return w.destroy(); }},
      {"set_position", [](Window& w) { return w.set_position({30, 40}); }},
      {"set_size", [](Window& w) { return w.set_size({120, 80}); }},
      {"frame", [](Window& w) { return status_of(w.frame()); }},
      {"set_ignore_mouse", [](Window& w) { return w.set_ignore_mouse(true); }},
      {"raise_overlay", [](Window& w) { return w.raise_overlay(); }},
      {"set_painted_area", [](Window& w) { return w.set_painted_area(std::vector<Rect>{{{0, 0}, {10, 10}}}); }},
      {"navigate", [](Window& w) { return w.navigate("about:blank"); }},
      {"reload", [](Window& w) { return w.reload(); }},
      {"release_page", [](Window& w) { return w.release_page(); }},
      {"url", [](Window& w) { return status_of(w.url()); }},
      {"evaluate_script", [](Window& w) { return w.evaluate_script("1"); }},
      {"emit", [](Window& w) { return w.emit("contract", core::JsonValue(nullptr)); }},
      {"details", [](Window& w) { return status_of(w.details()); }},
      {"toggle_maximise", [](Window& w) { return w.toggle_maximise(); }},
      {"toggle_devtools", [](Window& w) { return w.toggle_devtools(); }},
  };
}

// "name: answer" for each call on `window`, "ok" for a call that succeeded.
inline std::vector<std::string> answers_of(Window& window) {
  std::vector<std::string> out;
  for (const auto& c : every_window_call()) {
    auto s = c.call(window);
    out.push_back(c.name + ": " + (s ? std::string("ok") : s.error()));
  }
  return out;
}

inline std::vector<std::string> every_call_answers(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& c : every_window_call()) out.push_back(c.name + ": " + text);
  return out;
}

}  // namespace platform::contract
