#include "native_desktop/collector_loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <set>
#include <vector>

#include "core/program_paths.h"
#include "core/runner.h"
#include "native_desktop/activity_store.h"
#include "native_desktop/activity_store_paths.h"
#include "native_desktop/collector_recent_events.h"
#include "native_desktop/privacy_filter.h"

namespace fs = std::filesystem;

namespace wendle::native_desktop {
namespace {

constexpr std::uint64_t kDateLimitSecs = 5;
constexpr std::uint64_t kMsPerDay = 86'400'000;

std::uint64_t now_ms(const core::Clock& clock) {
  const std::int64_t ms = clock.epoch_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Runs `change` under the status lock and writes the status file after it;
// a poisoned lock skips both.
template <class F>
void update_status(const CollectorConfig& config, F&& change) {
  auto shared = config.status->lock();
  if (!shared) return;
  change(**shared);
  (void)write_collector_status_file(config.root, (*shared)->status);
}

void record_failure(const CollectorConfig& config, std::string text) {
  update_status(config, [&](CollectorShared& shared) { shared.status.lastError = std::move(text); });
}

bool retention_due(const CollectorConfig& config, std::int64_t now) {
  if (now < 0) return false;
  auto shared = config.status->lock();
  if (!shared) return false;
  const auto& last = (*shared)->status.lastCleanupAtMs;
  if (!last) return true;
  const std::uint64_t since = static_cast<std::uint64_t>(now) > *last ? static_cast<std::uint64_t>(now) - *last : 0;
  return since >= kRetentionEveryMs;
}

void prune_folder(const fs::path& dir, std::timespec cutoff, std::string_view listing_failure,
                  std::vector<std::string>& errors) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    errors.push_back(fmt::format("{}: {}", listing_failure, ec.message()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto removed = prune_expired_path(it->path(), cutoff);
    if (!removed) errors.push_back(removed.error().text());
  }
}

core::Status move_aside(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return core::fail(std::strerror(errno));
  return core::ok();
}

// The store is damaged: it goes aside with its journal files (a journal
// left beside the fresh file would be replayed into it), a fresh one starts,
// and the day logs' events come back into it.
void recover_damaged_store(const CollectorConfig& config, const CollectorServices& services,
                           ActivityStoreConnection& store, const std::string& damage) {
  store.close();
  const fs::path damaged = damaged_store_path(config.db_path, services.clock->epoch_ms());
  if (auto moved = move_aside(config.db_path, damaged); !moved) {
    record_failure(config, fmt::format("Failed to move the damaged activity store aside: {}", moved.error()));
    return;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path from = config.db_path, to = damaged;
    from += suffix;
    to += suffix;
    if (!move_aside(from, to)) (void)::unlink(from.c_str());
  }
  const auto events = read_all_day_log_events(config.events_dir);
  if (auto restored = store.upsert_all(events); !restored) {
    record_failure(config, fmt::format("The activity store was damaged ({}) and moved to {}; a fresh store could not "
                                       "take the day logs' events: {}",
                                       damage, path_to_lossy_string(damaged), restored.error()));
    return;
  }
  std::set<std::string> ids;
  for (const auto& event : events) ids.insert(event.id);
  StoreRecovery recovery{damaged, ids.size(), ""};
  recovery.message = fmt::format(
      "The activity store was damaged ({}); it was moved to {} and a fresh store holds the {} events of the day logs",
      damage, path_to_lossy_string(damaged), ids.size());
  record_failure(config, recovery.message);
  if (services.store_recovered) services.store_recovered(recovery);
}

// Runs one store operation; a store found damaged is recovered and the
// operation tried once more on the fresh one.
template <class Op>
core::Status with_store(const CollectorConfig& config, const CollectorServices& services,
                        ActivityStoreConnection& store, Op&& op) {
  auto done = op(store);
  if (done || !store.last_failure_was_damage()) return done;
  recover_damaged_store(config, services, store, done.error().text());
  return op(store);
}

// Day-log events still within the retention period.
std::vector<DesktopActivityEvent> kept_day_log_events(const CollectorConfig& config, const core::Clock& clock) {
  const std::uint64_t period = std::max<std::uint64_t>(config.retentionDays, 1) * kMsPerDay;
  const std::uint64_t now = now_ms(clock);
  const std::uint64_t cutoff = now > period ? now - period : 0;
  auto events = read_all_day_log_events(config.events_dir);
  std::erase_if(events, [&](const DesktopActivityEvent& e) { return e.capturedAtMs < cutoff; });
  return events;
}

// Every event of the day logs that has no row yet is stored: the line is
// written before the row, so a failed write (a full disk) or a killed run
// leaves events that only the day logs hold.
core::Status store_day_log_events_missing_from_the_store(const CollectorConfig& config,
                                                         const CollectorServices& services,
                                                         ActivityStoreConnection& store) {
  const auto events = kept_day_log_events(config, *services.clock);
  return with_store(config, services, store, [&](ActivityStoreConnection& s) -> core::Status {
    auto added = s.insert_missing(events);
    WENDLE_TRY(added);
    return core::ok();
  });
}

void run_retention_pass(const CollectorConfig& config, const CollectorServices& services,
                        ActivityStoreConnection& store) {
  const core::Clock& clock = *services.clock;
  const std::uint64_t days = std::max<std::uint64_t>(config.retentionDays, 1);
  const std::int64_t now = clock.epoch_ms();
  const std::int64_t cutoff_ms_signed = now - static_cast<std::int64_t>(days * kMsPerDay);
  std::timespec cutoff{0, 0};
  if (cutoff_ms_signed > 0) {
    cutoff.tv_sec = static_cast<std::time_t>(cutoff_ms_signed / 1000);
    cutoff.tv_nsec = static_cast<long>((cutoff_ms_signed % 1000) * 1'000'000);
  }
  const std::uint64_t cutoff_ms = cutoff_ms_signed > 0 ? static_cast<std::uint64_t>(cutoff_ms_signed) : 0;

  std::vector<std::string> errors;
  prune_folder(config.events_dir, cutoff, "Failed to read event directory", errors);
  prune_folder(config.screenshots_dir, cutoff, "Failed to read screenshot directory", errors);
  struct stat st {};
  if (::stat(config.db_path.c_str(), &st) == 0) {
    auto cleaned = with_store(config, services, store,
                              [&](ActivityStoreConnection& s) { return s.delete_rows_before(cutoff_ms); });
    if (!cleaned) {
      errors.push_back(fmt::format("Failed to clean sqlite activity log: {}", cleaned.error()));
    }
  }
  update_status(config, [&](CollectorShared& shared) {
    shared.status.lastCleanupAtMs = now_ms(clock);
    if (!errors.empty()) shared.status.lastError = fmt::format("{}", fmt::join(errors, " | "));
  });
}

// The screenshot back-off of one collector thread.
struct ScreenshotBackoff {
  std::uint32_t failures = 0;
  std::uint64_t paused_until_ms = 0;
};

std::string today_or_unknown() {
  auto day = core::run_command_with_timeout(core::program_path("date"), {"+%F"}, kDateLimitSecs);
  return day ? *day : std::string("unknown-date");
}

std::optional<std::string> take_collector_screenshot(const CollectorConfig& config, const CollectorServices& services,
                                                     bool sensitive, ScreenshotBackoff& backoff) {
  core::Clock& clock = *services.clock;
  if (backoff.paused_until_ms != 0) {
    if (now_ms(clock) < backoff.paused_until_ms) return std::nullopt;
    backoff.failures = 0;
  }
  if (!config.captureScreenshots || sensitive) return std::nullopt;
  enforce_screenshot_disk_cap(config.screenshots_dir, config.maxScreenshotDiskMb * 1'048'576);

  auto attempt = [&]() -> core::Result<std::string> {
    const fs::path day_dir = config.screenshots_dir / today_or_unknown();
    if (auto made = create_private_dirs(day_dir); !made) {
      return core::fail("Failed to create screenshot directory: {}", made.error());
    }
    const fs::path file = day_dir / fmt::format("collector_{}.jpg", now_ms(clock));
    auto shot = capture_screen_to_file(*services.desktop, *services.permissions, file, true,
                                       *services.screen_recording_flag, clock);
    WENDLE_TRY(shot);
    return shot->path;
  };
  auto shot = attempt();
  if (shot) {
    backoff = {};
    return std::move(*shot);
  }
  const std::uint32_t n = ++backoff.failures;
  if (n < kMaxScreenshotFailures) {
    const std::uint64_t wait = 10ULL << (n - 1);
    record_failure(config, fmt::format("screencapture failed ({}/5), backing off {}s. Error: {}", n, wait, shot.error()));
    sleep_while_running(wait, *config.stop, clock);
    backoff.paused_until_ms = 0;
  } else {
    backoff.paused_until_ms = now_ms(clock) + kScreenshotPauseMs;
    record_failure(config, fmt::format("screencapture failed {} consecutive times, pausing screenshots for 1 hour. "
                                       "Last error: {}",
                                       n, shot.error()));
    backoff.failures = 0;
  }
  return std::nullopt;
}

DesktopActivityEvent make_event(const FrontmostContext& c, std::optional<std::string> screenshot,
                                std::string fingerprint) {
  DesktopActivityEvent e;
  e.id = fmt::format("evt-{}", c.capturedAtMs);
  static_cast<FrontmostFields&>(e) = c;
  e.screenshotPath = std::move(screenshot);
  e.fingerprint = std::move(fingerprint);
  return e;
}

bool is_duplicate(const CollectorConfig& config, const std::string& fingerprint, std::uint64_t captured_at_ms) {
  auto shared = config.status->lock();
  if (!shared) return false;
  const auto& status = (*shared)->status;
  if (!status.lastFingerprint || *status.lastFingerprint != fingerprint || !status.lastEventAtMs) return false;
  const std::uint64_t since = captured_at_ms > *status.lastEventAtMs ? captured_at_ms - *status.lastEventAtMs : 0;
  return since < config.dedupeWindowSecs * 1000;
}

// Whether the day logs hold events that the store may lack.
struct StoreBacklog {
  bool behind = false;

  // After a write that succeeded: the missed events go in now.
  void catch_up(const CollectorConfig& config, const CollectorServices& services, ActivityStoreConnection& store) {
    if (!behind) return;
    if (auto caught_up = store_day_log_events_missing_from_the_store(config, services, store); !caught_up) {
      record_failure(config, fmt::format("Failed to store the day logs' events missing from the sqlite activity log: {}",
                                         caught_up.error()));
      return;
    }
    behind = false;
  }
};

// One sample, from the capture to the status update.
void run_cycle(const CollectorConfig& config, const CollectorServices& services, ActivityStoreConnection& store,
               ScreenshotBackoff& backoff, StoreBacklog& backlog) {
  core::Clock& clock = *services.clock;
  if (retention_due(config, clock.epoch_ms())) run_retention_pass(config, services, store);

  auto context = gather_frontmost_context(*services.desktop, true, clock);
  if (!context) {
    record_failure(config, context.error().text());
    return;
  }
  FilteredContext filtered = apply_privacy_filter(std::move(*context), config.redactSensitiveContexts);
  std::string fingerprint = compute_event_fingerprint(filtered.context);
  if (is_duplicate(config, fingerprint, filtered.context.capturedAtMs)) return;

  auto screenshot = take_collector_screenshot(config, services, filtered.sensitive, backoff);
  DesktopActivityEvent event = make_event(filtered.context, std::move(screenshot), fingerprint);

  auto log_path = daily_event_log_path(config.events_dir);
  if (!log_path) {
    record_failure(config, log_path.error().text());
    return;
  }
  core::Status stored = core::ok();
  {
    // The event is listed from the day log as soon as its line is there;
    // an update for it waits until the row and the list hold it too.
    const auto writing = config.event_writes->enter();
    if (auto appended = append_event_log_line(*log_path, write_desktop_activity_event_json(event)); !appended) {
      record_failure(config, appended.error().text());
      return;
    }
    if (services.after_day_log_line) services.after_day_log_line(event);
    stored = with_store(config, services, store, [&](ActivityStoreConnection& s) { return s.upsert(event); });

    update_status(config, [&](CollectorShared& shared) {
      auto& status = shared.status;
      status.lastEventAtMs = event.capturedAtMs;
      if (!stored) status.lastError = stored.error().text();
      status.lastFingerprint = fingerprint;
      status.totalEventsWritten += 1;
      status.eventsFile = path_to_lossy_string(*log_path);
      shared.recent_events.insert(shared.recent_events.begin(), std::move(event));
      if (shared.recent_events.size() > config.maxRecentEvents) shared.recent_events.resize(config.maxRecentEvents);
    });
  }
  if (stored) {
    backlog.catch_up(config, services, store);
  } else {
    backlog.behind = true;
  }
}

// The status must not claim a collector that no longer runs.
void mark_panicked(const CollectorConfig& config, std::atomic<bool>& panicked, std::string text) noexcept {
  panicked.store(true);
  try {
    update_status(config, [&](CollectorShared& shared) {
      shared.status.running = false;
      shared.status.lastError = std::move(text);
    });
  } catch (...) {
  }
}

}  // namespace

std::shared_ptr<core::Clock> shared_real_clock() {
  return std::shared_ptr<core::Clock>(&core::real_clock(), [](core::Clock*) {});
}

std::string compute_event_fingerprint(const FrontmostContext& c) {
  const auto text = [](const std::optional<std::string>& value) -> std::string_view {
    return value ? std::string_view(*value) : std::string_view();
  };
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", c.appName, text(c.bundleId), text(c.windowTitle), text(c.browserUrl),
                     text(c.documentPath), text(c.sessionState), text(c.powerSource),
                     c.batteryPercent ? std::to_string(*c.batteryPercent) : std::string());
}

fs::path damaged_store_path(const fs::path& db, std::int64_t epoch_ms) {
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  fs::path damaged = db;
  damaged += fmt::format(".damaged-{}", stamp);
  // A second recovery within the same second keeps the first one's file.
  for (int n = 2; ::access(damaged.c_str(), F_OK) == 0; ++n) {
    damaged = db;
    damaged += fmt::format(".damaged-{}-{}", stamp, n);
  }
  return damaged;
}

void sleep_while_running(std::uint64_t secs, const std::atomic<bool>& stop, core::Clock& clock) {
  for (std::uint64_t i = 0; i < secs; ++i) {
    if (stop.load(std::memory_order_acquire)) return;
    clock.sleep_for(std::chrono::seconds(1));
  }
}

void enforce_screenshot_disk_cap(const fs::path& screenshots_dir, std::uint64_t cap_bytes) {
  struct Candidate {
    fs::path path;
    std::uint64_t size;
    std::timespec modified;
  };
  std::error_code ec;
  fs::directory_iterator top(screenshots_dir, ec);
  if (ec) return;
  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  auto add_file = [&](const fs::path& path, const struct stat& st) {
    candidates.push_back({path, static_cast<std::uint64_t>(st.st_size), st.st_mtim});
    total += static_cast<std::uint64_t>(st.st_size);
  };
  for (; top != fs::directory_iterator(); top.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::stat(top->path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      add_file(top->path(), st);
    } else if (S_ISDIR(st.st_mode)) {
      std::error_code inner_ec;
      fs::directory_iterator inner(top->path(), inner_ec);
      if (inner_ec) continue;
      for (; inner != fs::directory_iterator(); inner.increment(inner_ec)) {
        if (inner_ec) break;
        struct stat file_st {};
        if (::stat(inner->path().c_str(), &file_st) == 0 && S_ISREG(file_st.st_mode)) add_file(inner->path(), file_st);
      }
    }
  }
  if (total <= cap_bytes) return;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    return a.modified.tv_nsec < b.modified.tv_nsec;
  });
  for (const auto& candidate : candidates) {
    if (total <= cap_bytes) break;
    std::error_code remove_ec;
    if (fs::remove(candidate.path, remove_ec) && !remove_ec) total -= std::min(total, candidate.size);
  }
  fs::directory_iterator again(screenshots_dir, ec);
  if (ec) return;
  for (; again != fs::directory_iterator(); again.increment(ec)) {
    if (ec) break;
    std::error_code dir_ec;
    if (fs::is_directory(again->symlink_status(dir_ec))) (void)::rmdir(again->path().c_str());
  }
}

void run_desktop_collector(const CollectorConfig& config, const CollectorServices& services) {
  // One connection for the run; it makes sure of the schema whenever it
  // opens, and an opening that failed is tried again by the next write.
  ActivityStoreConnection store(config.db_path);
  // A run that ended between an event's line and its row (killed, or a
  // full disk) left events that only the day logs hold.
  StoreBacklog backlog{true};
  if (auto opened = with_store(config, services, store, [](ActivityStoreConnection& s) { return s.open(); });
      !opened) {
    record_failure(config, opened.error().text());
  } else {
    backlog.catch_up(config, services, store);
  }
  ScreenshotBackoff backoff;
  for (;;) {
    if (config.stop->load(std::memory_order_acquire)) {
      update_status(config, [](CollectorShared& shared) { shared.status.running = false; });
      return;
    }
    run_cycle(config, services, store, backoff, backlog);
    sleep_while_running(config.intervalSecs, *config.stop, *services.clock);
  }
}

void desktop_collector_thread_main(CollectorConfig config, CollectorServices services,
                                   std::shared_ptr<std::atomic<bool>> panicked) {
  try {
    run_desktop_collector(config, services);
  } catch (const std::exception& e) {
    mark_panicked(config, *panicked, fmt::format("{}: {}", kCollectorPanicked, e.what()));
  } catch (...) {
    mark_panicked(config, *panicked, std::string(kCollectorPanicked));
  }
}

}  // namespace wendle::native_desktop
