#pragma once
// The activity event record and its compact JSON form: the day-log line, the
// database's raw_json and the element of the recent-events answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace wendle::native_desktop {

struct DesktopActivityEvent {
  std::string id;
  std::uint64_t capturedAtMs = 0;
  std::string appName;
  std::optional<std::string> bundleId;
  std::optional<std::string> windowTitle;
  std::optional<std::string> browserUrl;
  std::optional<std::string> browserTitle;
  std::optional<std::string> documentPath;
  std::optional<std::string> sessionState;
  std::optional<std::uint64_t> idleSeconds;
  std::optional<std::string> powerSource;
  std::optional<bool> onAcPower;
  std::optional<std::uint8_t> batteryPercent;
  std::optional<bool> batteryCharging;
  std::optional<std::string> screenshotPath;
  std::optional<std::string> analyzeText;
  std::string fingerprint;

  bool operator==(const DesktopActivityEvent&) const = default;

  static auto json_record() {
    using E = DesktopActivityEvent;
    return core::record<E>(
        "DesktopActivityEvent", core::field("id", &E::id), core::field("capturedAtMs", &E::capturedAtMs),
        core::field("appName", &E::appName), core::field("bundleId", &E::bundleId),
        core::field("windowTitle", &E::windowTitle), core::field("browserUrl", &E::browserUrl),
        core::field("browserTitle", &E::browserTitle), core::field("documentPath", &E::documentPath),
        core::field("sessionState", &E::sessionState), core::field("idleSeconds", &E::idleSeconds),
        core::field("powerSource", &E::powerSource), core::field("onAcPower", &E::onAcPower),
        core::field("batteryPercent", &E::batteryPercent), core::field("batteryCharging", &E::batteryCharging),
        core::field("screenshotPath", &E::screenshotPath), core::field("analyzeText", &E::analyzeText),
        core::field("fingerprint", &E::fingerprint));
  }
};

// One compact JSON object, every key in field order, absent values as null.
// Bytes that are not UTF-8 in a text are written as U+FFFD.
std::string write_desktop_activity_event_json(const DesktopActivityEvent& event);

// An object (unknown keys skipped, a repeated key refused) or an array of the
// seventeen values in field order.
core::Result<DesktopActivityEvent> read_desktop_activity_event(std::string_view json_text);

}  // namespace wendle::native_desktop
