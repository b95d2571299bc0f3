#pragma once
// The collector's shared record: its status (the JSON form the pages see and
// "collector-status.json"), the recent-events list beside it, and the locks
// that the commands and the collector thread share.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "native_desktop/activity_store_event.h"

namespace wendle::native_desktop {

inline constexpr std::string_view kCollectorPhase = "p1_background_collector";
inline constexpr std::string_view kCollectorStatusFile = "collector-status.json";
inline constexpr std::string_view kStatusPoisoned = "Collector shared state poisoned";
inline constexpr std::string_view kHandlePoisoned = "Collector mutex poisoned";
inline constexpr std::string_view kCollectorPanicked = "Collector thread panicked";

// A mutex that stays unusable once a holder left it by an exception: the
// value it guards may be half changed, so every later lock fails.
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(PoisonMutex& owner) : owner_(&owner), lock_(owner.mutex_), entry_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), entry_(other.entry_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > entry_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int entry_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  // None when poisoned.
  std::optional<Guard> lock() {
    Guard guard(*this);
    if (poisoned_.load()) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

struct CollectorStatus {
  bool running = false;
  std::string phase = std::string(kCollectorPhase);
  std::uint64_t intervalSecs = 30;
  bool captureScreenshots = true;
  bool redactSensitiveContexts = true;
  std::uint64_t retentionDays = 7;
  std::uint64_t dedupeWindowSecs = 60;
  std::uint64_t maxRecentEvents = 20;
  std::optional<std::uint64_t> lastEventAtMs;
  std::optional<std::uint64_t> lastCleanupAtMs;
  std::optional<std::string> lastError;
  std::optional<std::string> lastFingerprint;
  std::uint64_t totalEventsWritten = 0;
  std::optional<std::string> eventDir;
  std::optional<std::string> screenshotDir;
  std::optional<std::string> eventsFile;
  std::optional<std::string> sqliteDbPath;

  bool operator==(const CollectorStatus&) const = default;

  static auto json_record() {
    using S = CollectorStatus;
    return core::record<S>(
        "CollectorStatus", core::field("running", &S::running), core::field("phase", &S::phase),
        core::field("intervalSecs", &S::intervalSecs), core::field("captureScreenshots", &S::captureScreenshots),
        core::field("redactSensitiveContexts", &S::redactSensitiveContexts),
        core::field("retentionDays", &S::retentionDays), core::field("dedupeWindowSecs", &S::dedupeWindowSecs),
        core::field("maxRecentEvents", &S::maxRecentEvents), core::field("lastEventAtMs", &S::lastEventAtMs),
        core::field("lastCleanupAtMs", &S::lastCleanupAtMs), core::field("lastError", &S::lastError),
        core::field("lastFingerprint", &S::lastFingerprint),
        core::field("totalEventsWritten", &S::totalEventsWritten), core::field("eventDir", &S::eventDir),
        core::field("screenshotDir", &S::screenshotDir), core::field("eventsFile", &S::eventsFile),
        core::field("sqliteDbPath", &S::sqliteDbPath));
  }
};

// What the status lock guards: the status and the recent events, newest first.
struct CollectorShared {
  CollectorStatus status;
  std::vector<DesktopActivityEvent> recent_events;
};

using SharedCollectorStatus = PoisonMutex<CollectorShared>;

// Held by the collector while it records one event (day log, store, recent
// list) and by an analyze-text update: the day log is listed too, so an
// update may name an event the store and the list do not hold yet. The
// count of those waiting lets tests see an update held at the gate.
class EventWriteGate {
 public:
  std::unique_lock<std::mutex> enter() {
    waiting_.fetch_add(1);
    std::unique_lock lock(mutex_);
    waiting_.fetch_sub(1);
    return lock;
  }
  int waiting() const { return waiting_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<int> waiting_{0};
};

// The running collector worker: its stop flag (raised, never reset), a flag
// the worker sets when its body ended by an exception, and its end. The
// shell's worker owner raises the stop flag at shutdown and joins it.
struct CollectorHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> panicked;
  std::uint64_t worker = 0;
};

// The compact JSON text of the status (no white space, absent values null).
std::string write_collector_status_json(const CollectorStatus& status);
// The pretty form of "collector-status.json": two-space indent, no final
// line feed.
std::string write_collector_status_pretty(const CollectorStatus& status);
// One member of a pretty object: new line, two spaces, key, ": ", the text
// as a JSON string or null.
void write_pretty_json_string_field(std::string& out, std::string_view key, const std::optional<std::string>& value);

core::Status write_collector_status_file(const std::filesystem::path& root, const CollectorStatus& status);

// A program that was killed leaves "running": true in the status file; the
// next start of the program sets it to false (the rest as it was) before
// anything reads it. A missing file, or one that does not claim a running
// collector, is left alone.
core::Status settle_collector_status_file(const std::filesystem::path& root);

}  // namespace wendle::native_desktop

namespace wendle {

// The managed state of the desktop services.
struct NativeDesktopState {
  std::shared_ptr<native_desktop::SharedCollectorStatus> status =
      std::make_shared<native_desktop::SharedCollectorStatus>();
  std::shared_ptr<native_desktop::EventWriteGate> event_writes = std::make_shared<native_desktop::EventWriteGate>();
  native_desktop::PoisonMutex<std::optional<native_desktop::CollectorHandle>> handle_slot;
};

}  // namespace wendle
