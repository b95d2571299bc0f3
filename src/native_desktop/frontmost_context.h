#pragma once
// A snapshot of what the user is looking at, gathered from the desktop
// context probes one after the other.
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json_record.h"
#include "core/result.h"
#include "platform/desktop_context.h"

namespace wendle::native_desktop {

struct FrontmostContext {
  std::string platform;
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

  bool operator==(const FrontmostContext&) const = default;

  static auto json_record() {
    using C = FrontmostContext;
    return core::record<C>(
        "FrontmostContext", core::field("platform", &C::platform), core::field("capturedAtMs", &C::capturedAtMs),
        core::field("appName", &C::appName), core::field("bundleId", &C::bundleId),
        core::field("windowTitle", &C::windowTitle), core::field("browserUrl", &C::browserUrl),
        core::field("browserTitle", &C::browserTitle), core::field("documentPath", &C::documentPath),
        core::field("sessionState", &C::sessionState), core::field("idleSeconds", &C::idleSeconds),
        core::field("powerSource", &C::powerSource), core::field("onAcPower", &C::onAcPower),
        core::field("batteryPercent", &C::batteryPercent), core::field("batteryCharging", &C::batteryCharging));
  }
};

// Milliseconds since the epoch; 0 before it.
std::uint64_t epoch_ms_now(const core::Clock& clock = core::real_clock());

// Every probe in turn: the application (required), its window title, the
// browser tab, the document (only when asked), idle time and session, power;
// then the time stamp. Only a failure to name the application fails the call.
core::Result<FrontmostContext> gather_frontmost_context(platform::DesktopContext& desktop, bool include_document_path,
                                                        const core::Clock& clock = core::real_clock());

// The answer of `desktop_get_frontmost_context`: the snapshot without the
// document path, as its JSON object.
core::Result<core::JsonValue> desktop_get_frontmost_context(platform::DesktopContext& desktop);

}  // namespace wendle::native_desktop
