#pragma once
// A calendar store held in memory, for tests: access status, the answer to an
// access request and failures of single operations are scripted; every call
// is recorded by operation name. Events are kept in insertion order, which is
// the order the store reports them in.
#include <map>
#include <mutex>

#include "env_assist_bridge/calendar/calendar_store.h"

namespace wendle {

class MemoryCalendarStore : public CalendarStore {
 public:
  struct Script {
    std::int64_t status = kCalendarFullAccess;
    // Answer given to an access request at once; nullopt leaves the request
    // pending until `answer_pending_requests`.
    std::optional<bool> access_answer;
    // Operation name ("authorization_status", "request_access", "calendars",
    // "default_calendar_id", "events_in_range", "event_with_identifier",
    // "save_new_event", "save_occurrence", "remove_occurrence") → its error.
    std::map<std::string, core::Error> failures;
    std::vector<StoredCalendar> calendars;
    std::optional<std::string> default_calendar;
    std::vector<StoredEvent> events;
  };

  MemoryCalendarStore() = default;
  explicit MemoryCalendarStore(Script script) : script_(std::move(script)) {}

  // Changes the script between operations.
  template <class F>
  void edit(F&& f) {
    std::lock_guard lock(mutex_);
    f(script_);
  }
  Script snapshot() const {
    std::lock_guard lock(mutex_);
    return script_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void answer_pending_requests(bool granted);

  core::Result<std::int64_t> authorization_status() override;
  core::Status request_access(std::function<void(bool)> completion) override;
  core::Result<std::vector<StoredCalendar>> calendars() override;
  core::Result<std::optional<std::string>> default_calendar_id() override;
  core::Result<std::vector<StoredEvent>> events_in_range(std::int64_t fromMs, std::int64_t toMs,
                                                         const std::optional<std::string>& calendarId,
                                                         OccurrenceLimit limit = {}) override;
  core::Result<std::optional<StoredEvent>> event_with_identifier(const std::string& eventId) override;
  core::Result<StoredEvent> save_new_event(const std::string& calendarId, const EventPatch& patch) override;
  core::Result<StoredEvent> save_occurrence(const StoredEvent& occurrence, const EventPatch& patch) override;
  core::Status remove_occurrence(const StoredEvent& occurrence) override;

 private:
  // Records the call; the scripted failure for it, if any.
  std::optional<core::Error> enter(const char* operation);
  std::vector<StoredEvent>::iterator find(const StoredEvent& occurrence);

  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> calls_;
  std::vector<std::function<void(bool)>> pending_;
  int next_id_ = 1;
};

}  // namespace wendle
