/*
 * Translates configured windows into platform descriptions and creates those marked for it, in
 * configuration order. The first failure ends the loop and is answered with the window's label;
 * windows created before it are not taken back here.
 */
#include "main/shell_entry_windows.h"

#include "main/main_window.h"

namespace wendle {

namespace {

std::string url_text(const Url& url) {
  // An opaque address has no host part: scheme "about" with path "blank" gives "about:blank".
  if (url.opaque) return url.scheme + ":" + url.path;
  std::string text = url.scheme + "://" + url.host;
  if (url.port) text += ":" + std::to_string(*url.port);
  text += url.path.empty() ? "/" : url.path;
  if (!url.query.empty()) text += "?" + url.query;
  if (!url.fragment.empty()) text += "#" + url.fragment;
  return text;
}

}  // namespace

platform::WindowDescription window_description(const WindowConfig& config) {
  platform::WindowDescription d;
  d.label = config.label;
  d.url = url_text(config.url);
  d.title = config.title;
  d.size = {config.width, config.height};
  // One configured minimum is enough, and the other becomes 0: a minimum width of 400 alone gives
  // 400 by 0.
  if (config.min_width || config.min_height) {
    d.min_size = platform::Size{config.min_width.value_or(0), config.min_height.value_or(0)};
  }
  // A position needs both coordinates; with only one, the description keeps its default.
  if (config.x && config.y) d.position = platform::Point{*config.x, *config.y};
  d.visible = config.visible;
  d.decorations = config.decorations;
  d.resizable = config.resizable;
  d.transparent = config.transparent;
  d.always_on_top = config.always_on_top;
  d.skip_taskbar = config.skip_taskbar;
  d.focus = config.focus;
  if (config.background_color) {
    const auto& c = *config.background_color;
    d.background_color = platform::Color{c.r, c.g, c.b, c.a};
  }
  d.drag_drop = config.drag_drop_enabled;
  return d;
}

core::Status create_configured_windows(platform::Application& app, const AppConfig& config) {
  for (const auto& window : config.windows) {
    if (!window.create) continue;
    platform::WindowDescription d = window_description(window);
    // Window "main" fits the screen it opens on; the page scrolls.
    if (d.label == kMainWindowLabel) {
      // When no work area is known, the configured size stands.
      if (auto work = primary_work_area(app)) d = fit_to_work_area(std::move(d), *work);
    }
    auto created = app.create_window(d);
    if (!created) return core::fail("window {}: {}", window.label, created.error());
  }
  return core::ok();
}

}  // namespace wendle
