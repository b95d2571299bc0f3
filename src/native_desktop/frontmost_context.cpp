#include "native_desktop/frontmost_context.h"

namespace wendle::native_desktop {
namespace {

// An optional text is either absent or non-empty.
std::optional<std::string> present(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::uint64_t epoch_ms_now(const core::Clock& clock) {
  const std::int64_t ms = clock.epoch_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

core::Result<FrontmostContext> gather_frontmost_context(platform::DesktopContext& desktop, bool include_document_path,
                                                        const core::Clock& clock) {
  auto front = desktop.front_window();
  WENDLE_TRY(front);
  FrontmostContext context;
  context.platform = desktop.platform_name();
  context.appName = front->app_name;
  context.bundleId = present(front->bundle_id);
  context.windowTitle = present(front->window_title);

  const platform::BrowserTab tab = desktop.browser_tab(*front);
  context.browserUrl = present(tab.url);
  context.browserTitle = present(tab.title);

  if (include_document_path) context.documentPath = present(desktop.document_path());

  const platform::SessionInfo session = desktop.session(*front);
  context.idleSeconds = session.idle_seconds;
  context.sessionState = present(session.state);

  const platform::PowerInfo power = desktop.power();
  context.powerSource = present(power.source);
  context.onAcPower = power.on_ac_power;
  context.batteryPercent = power.battery_percent;
  context.batteryCharging = power.battery_charging;

  context.capturedAtMs = epoch_ms_now(clock);
  return context;
}

core::Result<core::JsonValue> desktop_get_frontmost_context(platform::DesktopContext& desktop) {
  auto context = gather_frontmost_context(desktop, false);
  WENDLE_TRY(context);
  return core::write_json(*context);
}

}  // namespace wendle::native_desktop
