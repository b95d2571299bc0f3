#include "native_desktop/collector_control.h"

#include <algorithm>
#include <system_error>

#include "core/workers.h"
#include "native_desktop/activity_store.h"

namespace wendle::native_desktop {

// A collector pass ends within a second of its stop; past this the stop
// gives up waiting and the shutdown's bound takes over.
constexpr std::chrono::milliseconds kCollectorJoinLimit{60'000};

namespace {

std::uint64_t clamp(std::optional<std::uint64_t> value, std::uint64_t absent, std::uint64_t low, std::uint64_t high) {
  return std::clamp(value.value_or(absent), low, high);
}

core::Result<core::JsonValue> status_answer(NativeDesktopState& state) {
  auto snapshot = snapshot_collector_status(state);
  WENDLE_TRY(snapshot);
  return core::write_json(*snapshot);
}

}  // namespace

CollectorSettings clamp_collector_request(const std::optional<CollectorStartRequest>& request) {
  const CollectorStartRequest r = request.value_or(CollectorStartRequest{});
  CollectorSettings s;
  s.intervalSecs = clamp(r.intervalSecs, 30, 5, 3600);
  s.captureScreenshots = r.captureScreenshots.value_or(true);
  s.redactSensitiveContexts = r.redactSensitiveContexts.value_or(true);
  s.retentionDays = clamp(r.retentionDays, 7, 1, 90);
  s.dedupeWindowSecs = clamp(r.dedupeWindowSecs, 60, 5, 3600);
  s.maxRecentEvents = clamp(r.maxRecentEvents, 20, 5, 100);
  s.maxScreenshotDiskMb = clamp(r.maxScreenshotDiskMb, 5120, 100, 51200);
  return s;
}

core::Result<CollectorStatus> snapshot_collector_status(NativeDesktopState& state) {
  auto shared = state.status->lock();
  if (!shared) return core::fail(std::string(kStatusPoisoned));
  return (*shared)->status;
}

core::Status stop_desktop_collector(NativeDesktopState& state) {
  std::optional<CollectorHandle> handle;
  {
    auto slot = state.handle_slot.lock();
    if (!slot) return core::fail(std::string(kHandlePoisoned));
    handle = std::exchange(**slot, std::nullopt);
  }
  if (handle) {
    handle->stop->store(true, std::memory_order_release);
    if (handle->worker != 0) (void)core::workers().join(handle->worker, kCollectorJoinLimit);
    if (handle->panicked->load()) return core::fail(std::string(kCollectorPanicked));
  }
  auto shared = state.status->lock();
  if (!shared) return core::fail(std::string(kStatusPoisoned));
  (*shared)->status.running = false;
  return core::ok();
}

core::Result<core::JsonValue> desktop_start_collector(NativeDesktopState& state,
                                                      const std::optional<CollectorStartRequest>& request,
                                                      const CollectorServices& services,
                                                      const NativeDesktopPaths& paths) {
  WENDLE_TRY(stop_desktop_collector(state));
  const CollectorSettings settings = clamp_collector_request(request);

  auto events_dir = ensure_event_dir(paths);
  WENDLE_TRY(events_dir);
  auto screenshots_dir = ensure_screenshot_dir(paths);
  WENDLE_TRY(screenshots_dir);
  auto root = resolve_native_desktop_root(paths);
  WENDLE_TRY(root);
  const auto db_path = activity_database_path(*root);
  auto events_file = daily_event_log_path(*events_dir);
  WENDLE_TRY(events_file);
  // The thread runs the schema again and reports its failure.
  (void)ensure_activity_schema(db_path);

  {
    auto shared = state.status->lock();
    if (!shared) return core::fail(std::string(kStatusPoisoned));
    auto& status = (*shared)->status;
    status.phase = std::string(kCollectorPhase);
    status.lastError.reset();
    status.eventDir = path_to_lossy_string(*events_dir);
    status.screenshotDir = path_to_lossy_string(*screenshots_dir);
    status.eventsFile = path_to_lossy_string(*events_file);
    status.sqliteDbPath = path_to_lossy_string(db_path);
    status.intervalSecs = settings.intervalSecs;
    status.captureScreenshots = settings.captureScreenshots;
    status.redactSensitiveContexts = settings.redactSensitiveContexts;
    status.retentionDays = settings.retentionDays;
    status.dedupeWindowSecs = settings.dedupeWindowSecs;
    status.maxRecentEvents = settings.maxRecentEvents;
    status.running = true;
    auto& recent = (*shared)->recent_events;
    if (recent.size() > settings.maxRecentEvents) recent.resize(settings.maxRecentEvents);
    (void)write_collector_status_file(*root, status);
  }

  CollectorConfig config;
  config.db_path = db_path;
  config.root = *root;
  config.events_dir = *events_dir;
  config.screenshots_dir = *screenshots_dir;
  config.intervalSecs = settings.intervalSecs;
  config.retentionDays = settings.retentionDays;
  config.dedupeWindowSecs = settings.dedupeWindowSecs;
  config.maxScreenshotDiskMb = settings.maxScreenshotDiskMb;
  config.maxRecentEvents = settings.maxRecentEvents;
  config.redactSensitiveContexts = settings.redactSensitiveContexts;
  config.captureScreenshots = settings.captureScreenshots;
  config.status = state.status;
  config.event_writes = state.event_writes;
  config.stop = std::make_shared<std::atomic<bool>>(false);

  CollectorHandle handle;
  handle.stop = config.stop;
  handle.panicked = std::make_shared<std::atomic<bool>>(false);
  core::WorkerOptions options;
  options.on_stop = [stop = config.stop] { stop->store(true, std::memory_order_release); };
  auto started = core::workers().start(
      "desktop-collector",
      [config, services, panicked = handle.panicked] { desktop_collector_thread_main(config, services, panicked); },
      std::move(options));
  if (!started) {
    if (auto shared = state.status->lock()) {
      (*shared)->status.running = false;
      (void)write_collector_status_file(*root, (*shared)->status);
    }
    return core::fail("Failed to start collector thread: {}", started.error());
  }
  handle.worker = *started;
  {
    auto slot = state.handle_slot.lock();
    if (!slot) {
      // Nobody could stop this thread later: stop it now.
      handle.stop->store(true, std::memory_order_release);
      (void)core::workers().join(handle.worker, kCollectorJoinLimit);
      return core::fail(std::string(kHandlePoisoned));
    }
    **slot = std::move(handle);
  }
  return status_answer(state);
}

core::Result<core::JsonValue> desktop_stop_collector(NativeDesktopState& state) {
  WENDLE_TRY(stop_desktop_collector(state));
  return status_answer(state);
}

core::Result<core::JsonValue> desktop_get_collector_status(NativeDesktopState& state, const NativeDesktopPaths& paths) {
  auto snapshot = snapshot_collector_status(state);
  WENDLE_TRY(snapshot);
  if (!snapshot->eventDir) {
    auto dir = ensure_event_dir(paths);
    WENDLE_TRY(dir);
    snapshot->eventDir = path_to_lossy_string(*dir);
  }
  if (!snapshot->screenshotDir) {
    auto dir = ensure_screenshot_dir(paths);
    WENDLE_TRY(dir);
    snapshot->screenshotDir = path_to_lossy_string(*dir);
  }
  if (!snapshot->sqliteDbPath) {
    auto root = resolve_native_desktop_root(paths);
    WENDLE_TRY(root);
    snapshot->sqliteDbPath = path_to_lossy_string(activity_database_path(*root));
  }
  return core::write_json(*snapshot);
}

}  // namespace wendle::native_desktop
