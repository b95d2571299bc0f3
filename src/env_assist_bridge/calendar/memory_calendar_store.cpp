/*
 * Serves calendar operations from a scripted vector of events. Each operation takes the mutex and
 * passes through enter, which logs the call and may return a scripted error before any event is
 * touched. Saves then go through apply_patch, so new and changed events obey the same date checks.
 * Access completions run only after the mutex is released.
 */
#include "env_assist_bridge/calendar/memory_calendar_store.h"

#include <algorithm>

namespace wendle {

namespace {

// Occurrences of a series can share an id, so the series start tells them apart: starts 100 and
// 200 differ, a start against none differs, two without one match.
bool same_occurrence(const StoredEvent& a, const StoredEvent& b) {
  if (a.item.id != b.item.id) return false;
  if (a.seriesStartMs || b.seriesStartMs) return a.seriesStartMs == b.seriesStartMs;
  return true;
}

// All checks come before the first write, so a refused patch leaves the item as it was. A date the
// patch lacks is taken from the item: for an item from 100 to 200, start 300 alone is refused,
// while start 200 passes with zero length.
core::Status apply_patch(CalendarItem& item, const EventPatch& patch) {
  const std::int64_t start = patch.startMs.value_or(item.startMs);
  const std::int64_t end = patch.endMs.value_or(item.endMs);
  // Only a change of the dates needs them in order.
  if (patch.startMs || patch.endMs) {
    if (start == kMissingDateMs) return core::fail("The event has no start date.");
    if (end == kMissingDateMs) return core::fail("The event has no end date.");
    if (end < start) return core::fail(kDatesInvertedText);
  }
  if (patch.title) item.title = *patch.title;
  item.startMs = start;
  item.endMs = end;
  if (patch.location) item.location = *patch.location;
  if (patch.notes) item.notes = *patch.notes;
  return core::ok();
}

}  // namespace

// The caller must hold mutex_. Recording comes before the failure lookup, so calls scripted to
// fail are listed too.
std::optional<core::Error> MemoryCalendarStore::enter(const char* operation) {
  calls_.emplace_back(operation);
  if (auto it = script_.failures.find(operation); it != script_.failures.end()) return it->second;
  return std::nullopt;
}

// The caller must hold mutex_ and use the iterator before events are added or removed, which can
// invalidate it.
std::vector<StoredEvent>::iterator MemoryCalendarStore::find(const StoredEvent& occurrence) {
  return std::find_if(script_.events.begin(), script_.events.end(),
                      [&](const StoredEvent& e) { return same_occurrence(e, occurrence); });
}

void MemoryCalendarStore::answer_pending_requests(bool granted) {
  std::vector<std::function<void(bool)>> pending;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list under the lock means no completion runs twice; running them after it lets
    // a completion call the store again without deadlock.
    pending.swap(pending_);
  }
  for (auto& completion : pending) completion(granted);
}

core::Result<std::int64_t> MemoryCalendarStore::authorization_status() {
  std::lock_guard lock(mutex_);
  if (auto error = enter("authorization_status")) return core::fail(*error);
  return script_.status;
}

core::Status MemoryCalendarStore::request_access(std::function<void(bool)> completion) {
  std::optional<bool> answer;
  {
    std::lock_guard lock(mutex_);
    // On a scripted failure the completion is never called.
    if (auto error = enter("request_access")) return core::fail(*error);
    answer = script_.access_answer;
    if (!answer) pending_.push_back(std::move(completion));
  }
  // Runs on the caller's thread, before this method returns.
  if (answer) completion(*answer);
  return core::ok();
}

core::Result<std::vector<StoredCalendar>> MemoryCalendarStore::calendars() {
  std::lock_guard lock(mutex_);
  if (auto error = enter("calendars")) return core::fail(*error);
  return script_.calendars;
}

core::Result<std::optional<std::string>> MemoryCalendarStore::default_calendar_id() {
  std::lock_guard lock(mutex_);
  if (auto error = enter("default_calendar_id")) return core::fail(*error);
  return script_.default_calendar;
}

core::Result<std::vector<StoredEvent>> MemoryCalendarStore::events_in_range(
    std::int64_t fromMs, std::int64_t toMs, const std::optional<std::string>& calendarId, OccurrenceLimit) {
  std::lock_guard lock(mutex_);
  if (auto error = enter("events_in_range")) return core::fail(*error);
  std::vector<StoredEvent> out;
  for (const auto& event : script_.events) {
    const auto& item = event.item;
    if (calendarId && item.calendarId != *calendarId) continue;
    // The range is half-open, but an event of zero length at its start counts. For 100 to 200,
    // events 50–100 and 200–250 are out, 100–100 is in.
    const bool overlaps = item.startMs < toMs && (item.endMs > fromMs || item.startMs >= fromMs);
    if (overlaps) out.push_back(event);
  }
  return out;
}

core::Result<std::optional<StoredEvent>> MemoryCalendarStore::event_with_identifier(const std::string& eventId) {
  std::lock_guard lock(mutex_);
  if (auto error = enter("event_with_identifier")) return core::fail(*error);
  // For a series this yields the occurrence stored first; an unknown id is an empty success, not
  // an error.
  for (const auto& event : script_.events) {
    if (event.item.id == eventId) return std::optional<StoredEvent>(event);
  }
  return std::optional<StoredEvent>();
}

core::Result<StoredEvent> MemoryCalendarStore::save_new_event(const std::string& calendarId, const EventPatch& patch) {
  std::lock_guard lock(mutex_);
  if (auto error = enter("save_new_event")) return core::fail(*error);
  auto calendar = std::find_if(script_.calendars.begin(), script_.calendars.end(),
                               [&](const StoredCalendar& c) { return c.id == calendarId; });
  if (calendar == script_.calendars.end() || !calendar->writable) {
    return core::fail("That calendar may not be modified.");
  }
  StoredEvent event;
  // The number is used up even when the patch is then refused, so ids may have gaps but do not
  // repeat.
  event.item.id = "mem-" + std::to_string(next_id_++);
  event.item.calendarId = calendar->id;
  event.item.calendar = calendar->title;
  WENDLE_TRY(apply_patch(event.item, patch));
  script_.events.push_back(event);
  return event;
}

core::Result<StoredEvent> MemoryCalendarStore::save_occurrence(const StoredEvent& occurrence, const EventPatch& patch) {
  std::lock_guard lock(mutex_);
  if (auto error = enter("save_occurrence")) return core::fail(*error);
  auto it = find(occurrence);
  if (it == script_.events.end()) return core::fail("The event does not belong to this store.");
  // The patch applies to the stored item, not to the caller's possibly outdated copy.
  CalendarItem changed = it->item;
  WENDLE_TRY(apply_patch(changed, patch));
  it->item = changed;
  return *it;
}

core::Status MemoryCalendarStore::remove_occurrence(const StoredEvent& occurrence) {
  std::lock_guard lock(mutex_);
  if (auto error = enter("remove_occurrence")) return core::fail(*error);
  auto it = find(occurrence);
  if (it == script_.events.end()) return core::fail("The event does not belong to this store.");
  script_.events.erase(it);
  return core::ok();
}

}  // namespace wendle
