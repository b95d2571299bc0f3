/*
 * Turns a pane kind into a fixed settings URL and has `open` show it. The command looks the kind
 * up in a closed table and passes the URL to the opener it was given. Both ready-made openers end
 * in the same function and differ only in the clock that counts the time limit.
 */
#include "core/program_paths.h"
#include "core/runner.h"
#include "core/text.h"
#include "native_desktop/permission_report.h"

namespace wendle {

// Scans the table for an exact, case-sensitive match, so "Microphone" gives none. The returned
// views point at string literals and stay valid for the whole run.
std::optional<std::string_view> settings_pane_url(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kPanes[] = {
      {"microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {"automation", "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"},
      {"inputMonitoring", "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"},
      {"screenCapture", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
      {"accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
      {"notifications", "x-apple.systempreferences:com.apple.Notifications-Settings.extension"},
  };
  for (const auto& [k, url] : kPanes)
    if (k == kind) return url;
  return std::nullopt;
}

namespace {

core::Status open_settings_url_on(core::Clock& clock, std::string_view url) {
  const std::string program = core::program_path("open");
  core::RunOptions options;
  options.limit = kOpenSettingsLimit;
  options.clock = &clock;
  auto ran = core::run_to_completion(program, {std::string(url)}, options);
  if (!ran) return core::fail("Failed to open system settings: {}", ran.error());
  // Tested before the exit status, so a run past the limit is reported as a time-out and not by
  // whatever it wrote to standard error.
  if (ran->timed_out) {
    return core::fail(core::ErrorKind::timed_out, "Failed to open system settings: {} timed out after {}s", program, kOpenSettingsLimit.count());
  }
  if (!ran->status.success()) {
    const std::string text = decode_utf8_lossy(ran->stderr_text);
    return core::fail(std::string(core::trim_unicode_whitespace(text)));
  }
  return core::ok();
}

}  // namespace

core::Status open_settings_url_with_open_program(std::string_view url) {
  return open_settings_url_on(core::real_clock(), url);
}

// The clock is captured by reference and must outlive the returned opener.
SettingsUrlOpener open_program_settings_opener(core::Clock& clock) {
  return [&clock](std::string_view url) { return open_settings_url_on(clock, url); };
}

core::Result<core::JsonValue> desktop_open_system_settings(std::string_view kind, const SettingsUrlOpener& opener) {
  auto url = settings_pane_url(kind);
  if (!url) return core::fail("Unsupported settings pane: {}", kind);
  WENDLE_TRY(opener(*url));
  return core::JsonValue(true);
}

}  // namespace wendle
