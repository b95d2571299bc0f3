#include "native_desktop/permission_report.h"

#include <mutex>

#include "core/env.h"
#include "core/program_paths.h"
#include "core/runner.h"
#include "core/text.h"

namespace wendle {

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0xC2 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0 && c < 0xF5) len = 4;
    if ((c < 0x80) || (len > 1 && i + len <= bytes.size() && core::is_valid_utf8(bytes.substr(i, len)))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

namespace {

std::string trimmed(std::string_view bytes) {
  const std::string text = decode_utf8_lossy(bytes);
  return std::string(core::trim_unicode_whitespace(text));
}

bool is_recognised(std::string_view bundle_id) {
  return bundle_id == kProductionBundleId || bundle_id == kDevelopmentBundleId;
}

core::JsonValue entry(std::string_view kind, std::string_view label, std::string_view status, bool required,
                      std::string detail, std::optional<std::string_view> action,
                      const std::optional<std::string>& bundle_id) {
  core::JsonValue e = core::JsonValue::object();
  e["kind"] = kind;
  e["label"] = label;
  e["status"] = status;
  e["required"] = required;
  e["detail"] = std::move(detail);
  e["action"] = action ? core::JsonValue(*action) : core::JsonValue(nullptr);
  e["bundleId"] = bundle_id ? core::JsonValue(*bundle_id) : core::JsonValue(nullptr);
  return e;
}

core::JsonValue microphone_entry(const TccReader& tcc) {
  const std::string b = resolve_bundle_id().value_or(std::string(kProductionBundleId));
  auto make = [&](std::string_view status, std::string detail, std::optional<std::string_view> action) {
    return entry("microphone", "Microphone", status, true, std::move(detail), action, b);
  };
  if (!is_recognised(b)) {
    return make("wrong_bundle_id", fmt::format("KEELWORK_BUNDLE_ID={} is not a recognized Tolvane bundle id.", b),
                "check_bundle_identifier");
  }
  const auto v = tcc(b);
  if (v == "0") return make("denied", "Microphone permission is denied for the current bundle.", "open_microphone_settings");
  if (v == "2") return make("granted", "Microphone permission is granted for the current bundle.", std::nullopt);
  if (b == kDevelopmentBundleId && production_microphone_auth(tcc) == "2") {
    return make("wrong_bundle_id",
                "Microphone is granted to the production bundle, but the current dev/test bundle is not authorized.",
                "open_microphone_settings_for_current_bundle");
  }
  return make("unknown", "Microphone permission has not been recorded for the current bundle.",
              "request_microphone_permission");
}

struct ProductionCache {
  std::mutex mutex;
  bool read = false;
  std::optional<std::string> value;
};

ProductionCache& production_cache() {
  static ProductionCache cache;
  return cache;
}

}  // namespace

std::atomic<bool>& screen_capture_request_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::optional<std::string> resolve_bundle_id() {
  auto raw = core::env_get("KEELWORK_BUNDLE_ID");
  if (!raw || !core::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view value = core::trim_unicode_whitespace(*raw);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::string tcc_microphone_query(std::string_view bundle_id) {
  std::string literal = "'";
  for (char c : bundle_id) {
    if (c == '\'') literal += "''";
    else literal += c;
  }
  literal += "'";
  return fmt::format(
      "SELECT auth_value FROM access WHERE service = 'kTCCServiceMicrophone' AND client = {} LIMIT 1;", literal);
}

namespace {

std::optional<std::string> read_tcc_microphone_auth_on(core::Clock& clock, std::string_view bundle_id) {
  auto home = core::env_get("HOME");
  if (!home) return std::nullopt;
  std::string db = *home;
  if (!db.ends_with('/')) db += '/';
  db += "Library/Application Support/com.apple.TCC/TCC.db";
  core::RunOptions options;
  options.limit = kTccReadLimit;
  options.clock = &clock;
  auto ran = core::run_to_completion(core::program_path("sqlite3"), {db, tcc_microphone_query(bundle_id)}, options);
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  std::string value = trimmed(ran->stdout_text);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> read_tcc_microphone_auth(std::string_view bundle_id) {
  return read_tcc_microphone_auth_on(core::real_clock(), bundle_id);
}

TccReader tcc_microphone_reader(core::Clock& clock) {
  return [&clock](std::string_view bundle_id) { return read_tcc_microphone_auth_on(clock, bundle_id); };
}

std::optional<std::string> production_microphone_auth(const TccReader& reader) {
  auto& cache = production_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.read) return cache.value;
  }
  // Read without the lock; the later of two concurrent readers stays.
  auto value = reader(kProductionBundleId);
  std::lock_guard lock(cache.mutex);
  cache.read = true;
  cache.value = value;
  return value;
}

void reset_production_microphone_auth() {
  auto& cache = production_cache();
  std::lock_guard lock(cache.mutex);
  cache.read = false;
  cache.value.reset();
}

namespace {

core::JsonValue desktop_entries(platform::DesktopPermissionChecks& checks, const std::optional<std::string>& bundle_id) {
  const std::string microphone_bundle = bundle_id.value_or(std::string(kProductionBundleId));
  const auto add = [](core::JsonValue& list, std::string_view kind, std::string_view label, bool required,
                      const platform::DesktopPermissionCheck& check, const std::optional<std::string>& bundle) {
    std::optional<std::string_view> action;
    if (check.action) action = *check.action;
    list.push_back(entry(kind, label, check.status, required, check.detail, action, bundle));
  };
  core::JsonValue permissions = core::JsonValue::array();
  add(permissions, "microphone", "Microphone", true, checks.microphone(), microphone_bundle);
  add(permissions, "screenCapture", "Screen Recording", false, checks.screen_capture(), bundle_id);
  add(permissions, "accessibility", "Accessibility", true, checks.accessibility(), bundle_id);
  add(permissions, "notifications", "Notifications", false, checks.notifications(), bundle_id);
  return permissions;
}

core::JsonValue macos_entries(const PermissionReportInputs& inputs, const std::optional<std::string>& bundle_id) {
  core::JsonValue permissions = core::JsonValue::array();
  permissions.push_back(microphone_entry(inputs.tcc));

  const bool screen = inputs.probes && inputs.probes->preflight_screen_capture_access();
  if (screen) {
    permissions.push_back(entry("screenCapture", "Screen Recording", "granted", false,
                                "CGPreflightScreenCaptureAccess() returned true.", std::nullopt, bundle_id));
  } else if (screen_capture_request_flag().load(std::memory_order_acquire)) {
    permissions.push_back(entry("screenCapture", "Screen Recording", "needs_restart", false,
                                "Screen Recording was requested in this session. Restart Tolvane after granting it "
                                "in System Settings.",
                                "restart_after_grant", bundle_id));
  } else {
    permissions.push_back(entry("screenCapture", "Screen Recording", "denied", false,
                                "Screen Recording permission not granted. Enable in System Settings > Privacy > "
                                "Screen Recording.",
                                "open_screen_capture_settings", bundle_id));
  }

  if (inputs.probes && inputs.probes->is_accessibility_trusted()) {
    permissions.push_back(entry("accessibility", "Accessibility", "granted", true, "AXIsProcessTrusted() returned true.",
                                std::nullopt, bundle_id));
  } else {
    permissions.push_back(entry("accessibility", "Accessibility", "denied", true,
                                "AXIsProcessTrusted() returned false. Enable in System Settings > Privacy > "
                                "Accessibility.",
                                "open_accessibility_settings", bundle_id));
  }

  permissions.push_back(entry("notifications", "Notifications", "unknown", false,
                              "macOS notification permission status is not readable while delivery uses the legacy "
                              "NSUserNotificationCenter backend.",
                              "open_notifications_settings", bundle_id));
  return permissions;
}

}  // namespace

core::JsonValue desktop_get_permission_status(const PermissionReportInputs& inputs) {
  const auto bundle_id = resolve_bundle_id();
  core::JsonValue permissions = inputs.checks ? desktop_entries(*inputs.checks, bundle_id) : macos_entries(inputs, bundle_id);

  const std::int64_t ms = (inputs.clock ? *inputs.clock : core::real_clock()).epoch_ms();
  const auto report_bundle = resolve_bundle_id();

  std::uint32_t granted = 0, denied = 0, needs_restart = 0, wrong = 0, unknown = 0, unsupported = 0;
  for (const auto& p : permissions) {
    const std::string status = p["status"].get<std::string>();
    if (status == "granted") ++granted;
    else if (status == "denied") ++denied;
    else if (status == "needs_restart") ++needs_restart;
    else if (status == "wrong_bundle_id") ++wrong;
    else if (status == "unsupported") ++unsupported;
    else ++unknown;
  }
  core::JsonValue summary = core::JsonValue::object();
  summary["granted"] = granted;
  summary["denied"] = denied;
  summary["needsRestart"] = needs_restart;
  summary["wrongBundleId"] = wrong;
  summary["unknown"] = unknown;
  summary["unsupported"] = unsupported;

  core::JsonValue report = core::JsonValue::object();
  report["schemaVersion"] = 1;
  report["platform"] = inputs.checks ? inputs.checks->platform_name() : std::string("macos");
  report["checkedAtMs"] = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
  report["bundleId"] = report_bundle ? core::JsonValue(*report_bundle) : core::JsonValue(nullptr);
  report["permissions"] = std::move(permissions);
  report["summary"] = std::move(summary);
  return report;
}

core::JsonValue desktop_get_capabilities(const platform::DesktopPermissionChecks* checks) {
  core::JsonValue c = core::JsonValue::object();
  c["platform"] = checks ? checks->platform_name() : std::string("macos");
  for (const char* key : {"supportsScreenCapture", "supportsPermissionChecks", "supportsFrontmostContext",
                          "supportsBrowserContext", "supportsSystemSettingsLinks", "supportsBackgroundCollection"})
    c[key] = true;
  c["phase"] = "p1_background_collector";
  return c;
}

std::string desktop_request_microphone_permission(const TccReader& tcc, platform::DesktopPermissionChecks* checks) {
  if (checks) {
    const std::string status = checks->microphone().status;
    return status == "granted" || status == "denied" ? status : "unknown";
  }
  const std::string b = resolve_bundle_id().value_or(std::string(kProductionBundleId));
  const auto v = tcc(b);
  if (v == "2") return "granted";
  if (v == "0") return "denied";
  return "unknown";
}

}  // namespace wendle
