#pragma once
// The calendar operations the bridge's calendar routes call. They trust their
// arguments (the routes check the requests) and run one at a time, on the
// bridge thread or, while the calendars are read ahead, on the bridge's
// calendar worker; only the access answer may arrive from another thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "env_assist_bridge/calendar/calendar_store.h"

namespace wendle {

inline constexpr std::size_t kCalendarEventsMax = 20;
inline constexpr std::uint64_t kCalendarItemsMax = 200;

class EnvAssistCalendar {
 public:
  using StoreFactory = std::function<core::Result<std::shared_ptr<CalendarStore>>()>;

  // The store is made on first use and kept.
  explicit EnvAssistCalendar(StoreFactory factory);

  // Makes the store and lets it read ahead; runs beside the requests, which
  // wait only for what they read.
  void prepare_store(const std::function<bool()>& stop_requested = {});
  // The read-ahead has ended (done, stopped or failed) or will not run:
  // from then on a request waits for no indexing it did not cause itself.
  bool store_prepared() const;
  void skip_prepare();
  // Waits until the read-ahead has ended; false when `release_waits` came
  // first (the shell is shutting down).
  bool wait_store_prepared();
  void release_waits();

  core::Result<std::int64_t> get_calendar_authorization_status();
  // Issues the request and returns at once; the answer is recorded when the
  // user gives it.
  core::Status request_calendar_access();
  // 0 denied, 1 granted, 2 no answer yet in this run.
  int get_calendar_request_answer() const;
  core::Result<std::vector<CalendarEventSummary>> read_calendar_events(std::int64_t fromMs, std::int64_t toMs);
  core::Result<std::vector<CalendarSummary>> list_calendars();
  core::Result<std::vector<CalendarItem>> read_calendar_items(std::int64_t fromMs, std::int64_t toMs,
                                                              const std::optional<std::string>& calendarId,
                                                              std::uint64_t limit);
  core::Result<CalendarItem> read_calendar_event(const std::string& eventId, std::optional<std::int64_t> occurrenceMs);
  core::Result<CalendarWriteOutcome> change_calendar_event(const CalendarWriteCommand& command);

 private:
  core::Result<CalendarStore*> store();
  core::Result<StoredEvent> find_event_occurrence(CalendarStore& store, const std::string& eventId,
                                                  std::optional<std::int64_t> occurrenceMs);

  StoreFactory factory_;
  std::mutex store_mutex_;
  std::shared_ptr<CalendarStore> store_;
  // 0xFF until an access request of this run is answered; written by the
  // request's completion, which may run on another thread and outlive nothing.
  std::shared_ptr<std::atomic<std::uint8_t>> answer_;
  mutable std::mutex prepared_mutex_;
  std::condition_variable prepared_changed_;
  bool prepared_ = false;
  bool released_ = false;
};

// The dates an update leaves an event with, given its current start and end:
// a start alone moves the end with it; an end must come after the start.
core::Result<EventPatch> apply_event_fields_for_update(const EventPatch& patch, std::int64_t currentStartMs,
                                                       std::int64_t currentEndMs);

}  // namespace wendle
