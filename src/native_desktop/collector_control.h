#pragma once
// Starting, stopping and reporting the desktop-activity collector. At most
// one collector thread runs: a start stops (and joins) the previous one
// first. Start and stop wait for the old thread to end, up to one sample:
// the shell runs them off its main thread, one at a time.
#include <cstdint>
#include <optional>

#include "core/json_record.h"
#include "core/result.h"
#include "native_desktop/activity_store_paths.h"
#include "native_desktop/collector_loop.h"
#include "native_desktop/collector_status.h"

namespace wendle::native_desktop {

// The page's request; every field optional, and a field of another name is
// refused (a misspelt one would otherwise start with the defaults).
struct CollectorStartRequest {
  std::optional<std::uint64_t> intervalSecs;
  std::optional<bool> captureScreenshots;
  std::optional<bool> redactSensitiveContexts;
  std::optional<std::uint64_t> retentionDays;
  std::optional<std::uint64_t> dedupeWindowSecs;
  std::optional<std::uint64_t> maxRecentEvents;
  std::optional<std::uint64_t> maxScreenshotDiskMb;
  static auto json_record() {
    using R = CollectorStartRequest;
    return core::record<R>("CollectorStartRequest", core::field("intervalSecs", &R::intervalSecs),
                           core::field("captureScreenshots", &R::captureScreenshots),
                           core::field("redactSensitiveContexts", &R::redactSensitiveContexts),
                           core::field("retentionDays", &R::retentionDays),
                           core::field("dedupeWindowSecs", &R::dedupeWindowSecs),
                           core::field("maxRecentEvents", &R::maxRecentEvents),
                           core::field("maxScreenshotDiskMb", &R::maxScreenshotDiskMb))
        .refuse_unknown();
  }
};

// The request's defaults filled in and its numbers clamped into their ranges.
struct CollectorSettings {
  std::uint64_t intervalSecs = 30;
  bool captureScreenshots = true;
  bool redactSensitiveContexts = true;
  std::uint64_t retentionDays = 7;
  std::uint64_t dedupeWindowSecs = 60;
  std::uint64_t maxRecentEvents = 20;
  std::uint64_t maxScreenshotDiskMb = 5120;

  bool operator==(const CollectorSettings&) const = default;
};

CollectorSettings clamp_collector_request(const std::optional<CollectorStartRequest>& request);

// A copy of the status (without the recent events).
core::Result<CollectorStatus> snapshot_collector_status(NativeDesktopState& state);

// Takes the handle out of its slot, raises its stop flag and joins the
// thread; then `running` is false.
core::Status stop_desktop_collector(NativeDesktopState& state);

// The commands; each answers the status as JSON.
core::Result<core::JsonValue> desktop_start_collector(NativeDesktopState& state,
                                                      const std::optional<CollectorStartRequest>& request,
                                                      const CollectorServices& services,
                                                      const NativeDesktopPaths& paths = {});
core::Result<core::JsonValue> desktop_stop_collector(NativeDesktopState& state);
core::Result<core::JsonValue> desktop_get_collector_status(NativeDesktopState& state,
                                                           const NativeDesktopPaths& paths = {});

}  // namespace wendle::native_desktop
