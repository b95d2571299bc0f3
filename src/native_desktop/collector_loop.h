#pragma once
// The body of the desktop-activity collector thread: sample the front
// window, filter it, drop repeats, take a screenshot (under a disk cap, with
// back-off from failures), record the event in the day log, the store and
// the shared status, then sleep the interval in one-second steps.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "native_desktop/collector_status.h"
#include "native_desktop/frontmost_context.h"
#include "native_desktop/screenshot_capture.h"
#include "platform/desktop_context.h"
#include "platform/permission_probes.h"

namespace wendle::native_desktop {

inline constexpr std::uint64_t kRetentionEveryMs = 3'600'000;
inline constexpr std::uint64_t kScreenshotPauseMs = 3'600'000;
inline constexpr std::uint32_t kMaxScreenshotFailures = 5;

// A damaged store, moved aside and started afresh from the day logs.
struct StoreRecovery {
  std::filesystem::path damaged_path;
  std::size_t restored_events = 0;
  std::string message;
};

// What the thread asks of the world. The clock gives every time stamp and
// every sleep, so tests cross back-offs and pauses without waiting.
struct CollectorServices {
  std::shared_ptr<platform::DesktopContext> desktop;
  std::shared_ptr<platform::PermissionProbes> permissions;
  std::shared_ptr<core::Clock> clock;
  ScreenRecordingRequestFlag* screen_recording_flag = &process_screen_recording_request_flag();
  // Told of each recovered store (the shell writes it to its event log).
  std::function<void(const StoreRecovery&)> store_recovered;
  // Called between an event's day-log line and its store row (tests hold
  // the collector there).
  std::function<void(const DesktopActivityEvent&)> after_day_log_line;
};

// The real clock, shared without owning it.
std::shared_ptr<core::Clock> shared_real_clock();

struct CollectorConfig {
  std::filesystem::path db_path;
  std::filesystem::path root;
  std::filesystem::path events_dir;
  std::filesystem::path screenshots_dir;
  std::uint64_t intervalSecs = 30;
  std::uint64_t retentionDays = 7;
  std::uint64_t dedupeWindowSecs = 60;
  std::uint64_t maxScreenshotDiskMb = 5120;
  std::uint64_t maxRecentEvents = 20;
  bool redactSensitiveContexts = true;
  bool captureScreenshots = true;
  std::shared_ptr<SharedCollectorStatus> status;
  std::shared_ptr<EventWriteGate> event_writes = std::make_shared<EventWriteGate>();
  std::shared_ptr<std::atomic<bool>> stop;
};

// Runs until the stop flag is raised; every problem becomes `lastError`.
void run_desktop_collector(const CollectorConfig& config, const CollectorServices& services);

// The thread's entry: runs the loop and catches whatever escapes it, setting
// `panicked` (reported at the join) instead of ending the process.
void desktop_collector_thread_main(CollectorConfig config, CollectorServices services,
                                   std::shared_ptr<std::atomic<bool>> panicked);

std::string compute_event_fingerprint(const FrontmostContext& context);

// The name a damaged store is moved to: "{file}.damaged-YYYYMMDD-HHMMSS" in
// local time.
std::filesystem::path damaged_store_path(const std::filesystem::path& db, std::int64_t epoch_ms);

// Sleeps `secs` one-second steps, returning early once `stop` is raised.
void sleep_while_running(std::uint64_t secs, const std::atomic<bool>& stop, core::Clock& clock);

// Removes the oldest screenshots (one folder level deep) until the folder
// holds at most `cap_bytes`, then the day folders left empty.
void enforce_screenshot_disk_cap(const std::filesystem::path& screenshots_dir, std::uint64_t cap_bytes);

}  // namespace wendle::native_desktop
