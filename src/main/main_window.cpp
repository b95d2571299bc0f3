/*
 * Presents window "main" once at start and rebuilds it when a later launch finds it gone. The
 * page's command, its event and the timer compete for one shared flag, and only the winner writes
 * the record, shows the window and starts the repeated button layout. Each operation looks the
 * window up by label again, so a window destroyed in the meantime is simply not found. A rebuild
 * makes sure of the web server before it builds the page's URL.
 */
#include "main/main_window.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "core/workers.h"
#include "context/url.h"
#include "main/shell_entry_pages.h"
#include "shell_records/dev_channel.h"
#include "shell_records/shell_event_log.h"
#include "webserver_supervise/health.h"
#include "webserver_supervise/restart.h"

namespace wendle {

std::shared_ptr<platform::Window> find_main_webview_window(platform::Application& app) {
  return app.window(kMainWindowLabel);
}

bool present_main_window(platform::Application& app) {
  auto window = find_main_webview_window(app);
  if (!window) return false;
  return window->show() && window->unminimise() && window->focus();
}

void show_main_window(platform::Application& app) {
  if (auto window = find_main_webview_window(app)) {
    (void)window->show();
    (void)window->focus();
  }
}

nlohmann::json window_presented_record(const ShellIdentity& identity, std::string_view presented_via,
                                       const core::Clock& clock) {
  auto record = shell_event_frame("info", kWindowPresentedEvent, "main window presented", clock);
  // An empty version is written as JSON null, so the key is there either way.
  record["appVersion"] = identity.app_version.empty() ? nlohmann::json(nullptr) : nlohmann::json(identity.app_version);
  record["bundleId"] = identity.bundle_id;
  record["channel"] = std::string(channel_for_bundle_id(identity.bundle_id));
  record["presentedVia"] = std::string(presented_via);
  return record;
}

void layout_main_window_buttons(const RuntimePtr& rt) {
  if (!find_main_webview_window(*rt->app)) return;
  auto hooks = rt->services.window_hooks;
  if (!hooks) return;
  (void)rt->app->post_to_main([hooks] {
    (void)hooks->place_window_buttons(kMainWindowLabel, kWindowButtonLeftInset, kTitleBarExtraHeight);
  });
}

void reapply_main_window_buttons(RuntimePtr rt) {
  // The pauses add up: 60, 140, 400 and 1000 ms give placements about 60, 200, 600 and 1600 ms
  // after the thread starts.
  for (auto pause : kButtonRelayoutPauses) {
    // A false answer ends the thread at once and drops the remaining placements.
    if (!core::sleep_unless_stopped(rt->time(), pause)) return;
    layout_main_window_buttons(rt);
  }
}

void mark_main_window_presented(const RuntimePtr& rt, std::string_view presented_via) {
  // Written before the window is looked up, so the record appears even when there is no window to
  // show.
  append_shell_event_line(rt->identity, window_presented_record(rt->identity, presented_via, rt->time()));
  if (auto window = find_main_webview_window(*rt->app)) {
    (void)window->show();
    (void)window->focus();
  }
  layout_main_window_buttons(rt);
  (void)core::workers().start("window-buttons", [rt] { reapply_main_window_buttons(rt); });
}

core::Result<core::JsonValue> renderer_ready(const RuntimePtr& rt, MainWindowPresented& flag) {
  // The command answers null whether or not it won the claim, so a repeated call is harmless and
  // looks the same to the page.
  if (flag.claim()) mark_main_window_presented(rt, kPresentedViaCommand);
  return core::JsonValue(nullptr);
}

void present_main_window_on_renderer_ready(const RuntimePtr& rt, MainWindowPresented& flag) {
  if (flag.claim()) mark_main_window_presented(rt, kPresentedViaEvent);
}

void present_window_timeout_fallback(const RuntimePtr& rt, MainWindowPresented& flag) {
  if (flag.claim()) mark_main_window_presented(rt, kPresentedViaFallback);
}

// The timer task holds a share of the flag, which therefore outlives the wait; if another
// presenter has claimed it by then, the task does nothing.
void arm_present_window_fallback(const RuntimePtr& rt, std::shared_ptr<MainWindowPresented> flag) {
  core::workers().after("present fallback", rt->clock, kPresentFallbackDelay,
                        [rt, flag = std::move(flag)] { present_window_timeout_fallback(rt, *flag); });
}

platform::WindowDescription fit_to_work_area(platform::WindowDescription d, platform::Size work_area) {
  // A 1280 x 720 area leaves 1264 x 672, so a 1200 x 800 window becomes 1200 x 672 and its 960 x
  // 640 minimum stays. The floor of 1 keeps a tiny area from giving a zero or negative size.
  const double width = std::max(1.0, work_area.width - kWindowFrameAllowance.width);
  const double height = std::max(1.0, work_area.height - kWindowFrameAllowance.height);
  d.size = {std::min(d.size.width, width), std::min(d.size.height, height)};
  // Using the same bounds for both means a minimum that fitted within the size still does
  // afterwards.
  if (d.min_size) d.min_size = platform::Size{std::min(d.min_size->width, width), std::min(d.min_size->height, height)};
  return d;
}

std::optional<platform::Size> primary_work_area(platform::Application& app) {
  auto monitors = app.monitors();
  if (!monitors || monitors->empty()) return std::nullopt;
  const platform::Monitor* chosen = &monitors->front();
  for (const auto& m : *monitors) {
    // The loop runs to the end, so the last monitor marked primary wins.
    if (m.primary) chosen = &m;
  }
  // An area without extent counts as unknown; otherwise the fitting would shrink the window to 1 x
  // 1.
  if (chosen->work_area.size.width <= 0 || chosen->work_area.size.height <= 0) return std::nullopt;
  return chosen->work_area.size;
}

platform::WindowDescription rebuilt_main_window_description(std::string url) {
  platform::WindowDescription d;
  d.label = std::string(kMainWindowLabel);
  d.url = std::move(url);
  d.title = "Tolvane";
  d.size = {1200, 800};
  d.min_size = platform::Size{960, 640};
  // As the configured window "main"; its colour stays the shell's default.
  d.drag_drop = false;
  return d;
}

namespace {

core::Status rebuild_main_window(const RuntimePtr& rt) {
  if (auto ensured = ensure_web_server(rt->web); !ensured) return core::fail(ensured.error());
  std::string url = build_main_window_url(rt->time());
  // Parsed only as a check; the window gets the original text.
  if (auto parsed = parse_url(url); !parsed) return core::fail("Invalid server URL: {}", parsed.error());
  // Admitted before the window is created, so that the page cannot start loading ahead of it.
  admit_server_origin(*rt->app, url);
  platform::WindowDescription d = rebuilt_main_window_description(url);
  if (auto work = primary_work_area(*rt->app)) d = fit_to_work_area(std::move(d), *work);
  auto window = rt->app->create_window(d);
  if (!window) return core::fail("Failed to rebuild main window: {}", window.error());
  (void)(*window)->show();
  (void)(*window)->focus();
  return core::ok();
}

}  // namespace

void recreate_main_window(const RuntimePtr& rt, const platform::LaunchRequest&) {
  // An existing window is only brought forward, without touching the web server.
  if (auto window = find_main_webview_window(*rt->app)) {
    (void)window->unminimise();
    (void)window->show();
    (void)window->focus();
    return;
  }
  if (auto rebuilt = rebuild_main_window(rt); !rebuilt) {
    std::cerr << "Failed to recreate main window: " << rebuilt.error() << '\n';
  }
}

}  // namespace wendle
