#pragma once
// The permission report, the capabilities answer, the microphone state and
// the settings links of the desktop services. The microphone state is read
// from the user's privacy database with `sqlite3`; screen recording and
// accessibility come from the platform's probes, which never prompt.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json_record.h"
#include "core/result.h"
#include "platform/permission_probes.h"

namespace wendle {

inline constexpr std::string_view kProductionBundleId = "com.halvard.keelwork";
inline constexpr std::string_view kDevelopmentBundleId = "com.halvard.keelwork.dev";

// Set by the screenshot code when it first asks for Screen Recording; never
// reset. Read here with acquire ordering.
std::atomic<bool>& screen_capture_request_flag();

// KEELWORK_BUNDLE_ID, trimmed; none when unset, not UTF-8 or empty.
std::optional<std::string> resolve_bundle_id();

// The microphone value of the privacy database for `bundle_id`: `sqlite3`
// through the program table, none on any failure or empty output, or when it
// has not ended within `kTccReadLimit`: the synchronous command queue waits
// for it.
inline constexpr std::chrono::seconds kTccReadLimit{5};
std::optional<std::string> read_tcc_microphone_auth(std::string_view bundle_id);

// Invalid UTF-8 sequences become U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The SQL statement that reads it, the identifier as a quoted literal.
std::string tcc_microphone_query(std::string_view bundle_id);

// The production identifier's value, read once per process (a missing value
// is remembered too). `reader` stands in for read_tcc_microphone_auth.
using TccReader = std::function<std::optional<std::string>(std::string_view bundle_id)>;
// read_tcc_microphone_auth with its limit counted on `clock`.
TccReader tcc_microphone_reader(core::Clock& clock);
std::optional<std::string> production_microphone_auth(const TccReader& reader);
// Forgets the remembered value (tests).
void reset_production_microphone_auth();

struct PermissionReportInputs {
  platform::PermissionProbes* probes = nullptr;  // none: screen and accessibility read false
  // The desktop's own checks, where it has no macOS privacy permissions: they
  // decide the four entries and name the platform; the probes, the privacy
  // database and the request flag are then left alone.
  platform::DesktopPermissionChecks* checks = nullptr;
  TccReader tcc = read_tcc_microphone_auth;
  core::Clock* clock = nullptr;                  // the real clock when null
};

// `DesktopPermissionReport`, keys in their declared order.
core::JsonValue desktop_get_permission_status(const PermissionReportInputs& inputs);

// The fixed capabilities answer; `checks` names the platform ("macos" without).
core::JsonValue desktop_get_capabilities(const platform::DesktopPermissionChecks* checks = nullptr);

// "granted", "denied" or "unknown": the privacy database's value, or the
// desktop's own microphone check when it has one.
std::string desktop_request_microphone_permission(const TccReader& tcc = read_tcc_microphone_auth,
                                                  platform::DesktopPermissionChecks* checks = nullptr);

// The settings URL of a pane kind, compared exactly; none for any other kind.
std::optional<std::string_view> settings_pane_url(std::string_view kind);

// Opens a settings URL with `open` (program table): its start failure is
// "Failed to open system settings: {}", a failed run answers its trimmed
// standard error. A run past `kOpenSettingsLimit` is killed: "Failed to open
// system settings: {program} timed out after {}s".
inline constexpr std::chrono::seconds kOpenSettingsLimit{10};
core::Status open_settings_url_with_open_program(std::string_view url);

using SettingsUrlOpener = std::function<core::Status(std::string_view url)>;
// The same with its limit counted on `clock`.
SettingsUrlOpener open_program_settings_opener(core::Clock& clock);

// The command: "Unsupported settings pane: {}" for an unknown kind, nothing run.
core::Result<core::JsonValue> desktop_open_system_settings(std::string_view kind, const SettingsUrlOpener& opener);

}  // namespace wendle
