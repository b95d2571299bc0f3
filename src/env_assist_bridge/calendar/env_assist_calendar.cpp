/*
 * Runs the bridge's calendar operations against a CalendarStore that is made on first use. Reads
 * ask the store for a range, then filter, sort and cut the result here; changes first find the one
 * occurrence meant, settle its new times and hand it back to the store. Beside this, a read-ahead
 * can prepare the store on its own thread while requests block in wait_store_prepared until it
 * ends or the waits are released. The user's answer to an access request arrives through a
 * callback and is kept in a shared atomic.
 */
#include "env_assist_bridge/calendar/env_assist_calendar.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace wendle {

namespace {

// Lies outside the stored answers 0 and 1, so get_calendar_request_answer reports it as 2.
constexpr std::uint8_t kNoAnswer = 0xFF;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // A sum overflows only when both operands have the same sign, so the sign of `b` tells which
    // end was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

void sort_by_start(std::vector<CalendarItem>& items) {
  // Stable, so that equal starts keep the store's order; the cut after sorting then keeps the same
  // events that OccurrenceLimit lets the store choose.
  std::stable_sort(items.begin(), items.end(),
                   [](const CalendarItem& a, const CalendarItem& b) { return a.startMs < b.startMs; });
}

}  // namespace

EnvAssistCalendar::EnvAssistCalendar(StoreFactory factory)
    : factory_(std::move(factory)), answer_(std::make_shared<std::atomic<std::uint8_t>>(kNoAnswer)) {}

// The lock covers making the store, not the calls made on it afterwards. A caller that arrives
// while the factory runs waits for it and gets the same store.
core::Result<CalendarStore*> EnvAssistCalendar::store() {
  // The read-ahead makes the store on its own thread.
  std::lock_guard lock(store_mutex_);
  // When the factory fails, store_ stays empty and the next call tries again.
  if (!store_) {
    auto made = factory_();
    WENDLE_TRY(made);
    store_ = std::move(*made);
  }
  return store_.get();
}

void EnvAssistCalendar::prepare_store(const std::function<bool()>& stop_requested) {
  // Whatever ends the read-ahead, the requests waiting for it go on.
  struct Ended {
    EnvAssistCalendar& calendar;
    // Runs on every way out, also when the store could not be made or prepare stopped early;
    // otherwise wait_store_prepared would go on blocking.
    ~Ended() { calendar.skip_prepare(); }
  } ended{*this};
  if (auto s = store()) (*s)->prepare(stop_requested);
}

bool EnvAssistCalendar::store_prepared() const {
  std::lock_guard lock(prepared_mutex_);
  return prepared_;
}

// Marks the waiting as over, not the store as indexed: it also serves when nothing was prepared.
void EnvAssistCalendar::skip_prepare() {
  std::lock_guard lock(prepared_mutex_);
  prepared_ = true;
  prepared_changed_.notify_all();
}

bool EnvAssistCalendar::wait_store_prepared() {
  std::unique_lock lock(prepared_mutex_);
  // The predicate is tested before sleeping and after each wake-up, so a notification sent before
  // this call is not missed and a spurious one does no harm.
  prepared_changed_.wait(lock, [this] { return prepared_ || released_; });
  // Release wins over prepared: when both are set the caller gets false and should not go on to
  // the store.
  return !released_;
}

void EnvAssistCalendar::release_waits() {
  std::lock_guard lock(prepared_mutex_);
  released_ = true;
  prepared_changed_.notify_all();
}

core::Result<std::int64_t> EnvAssistCalendar::get_calendar_authorization_status() {
  auto s = store();
  WENDLE_TRY(s);
  return (*s)->authorization_status();
}

core::Status EnvAssistCalendar::request_calendar_access() {
  auto s = store();
  WENDLE_TRY(s);
  // The callback holds its own share of the answer and not `this`, because it may run later, on
  // another thread, when this object could be gone.
  auto answer = answer_;
  return (*s)->request_access([answer](bool granted) {
    // Pairs with the acquire load in get_calendar_request_answer.
    answer->store(granted ? 1 : 0, std::memory_order_release);
    std::fprintf(stderr, "[env_assist_calendar] request completion granted=%s\n", granted ? "true" : "false");
  });
}

int EnvAssistCalendar::get_calendar_request_answer() const {
  switch (answer_->load(std::memory_order_acquire)) {
    case 0: return 0;
    case 1: return 1;
    default: return 2;
  }
}

core::Result<std::vector<CalendarEventSummary>> EnvAssistCalendar::read_calendar_events(std::int64_t fromMs,
                                                                                        std::int64_t toMs) {
  auto s = store();
  WENDLE_TRY(s);
  // Only timed events starting in the range are listed.
  auto events = (*s)->events_in_range(fromMs, toMs, std::nullopt, OccurrenceLimit{kCalendarEventsMax, true, true});
  WENDLE_TRY(events);
  std::vector<CalendarItem> kept;
  for (auto& event : *events) {
    const auto& item = event.item;
    // The limit passed above only allows the store to leave events out, so the same conditions are
    // applied again here. For a range of 1000 to 2000, a start of 1000 is kept, while 2000 is
    // dropped, as is an event that began at 900 and still runs.
    if (item.allDay || item.startMs < fromMs || item.startMs >= toMs) continue;
    kept.push_back(std::move(event.item));
  }
  sort_by_start(kept);
  // Cut only after sorting, so that the earliest events are the ones that stay.
  if (kept.size() > kCalendarEventsMax) kept.resize(kCalendarEventsMax);
  std::vector<CalendarEventSummary> out;
  out.reserve(kept.size());
  for (auto& item : kept) {
    // Moving the texts out leaves the two times readable.
    out.push_back({std::move(item.id), std::move(item.title), item.startMs, item.endMs});
  }
  return out;
}

core::Result<std::vector<CalendarSummary>> EnvAssistCalendar::list_calendars() {
  auto s = store();
  WENDLE_TRY(s);
  auto calendars = (*s)->calendars();
  WENDLE_TRY(calendars);
  auto default_id = (*s)->default_calendar_id();
  WENDLE_TRY(default_id);
  std::vector<CalendarSummary> out;
  for (auto& calendar : *calendars) {
    // Compared before the id is moved out on the next line. Without a default calendar, no entry
    // is marked.
    const bool is_default = default_id->has_value() && **default_id == calendar.id;
    out.push_back({std::move(calendar.id), std::move(calendar.title), calendar.writable, is_default});
  }
  return out;
}

core::Result<std::vector<CalendarItem>> EnvAssistCalendar::read_calendar_items(
    std::int64_t fromMs, std::int64_t toMs, const std::optional<std::string>& calendarId, std::uint64_t limit) {
  auto s = store();
  WENDLE_TRY(s);
  // An unknown calendar is reported as missing, not as an empty list; events_in_range also
  // requires an id that names a calendar.
  if (calendarId) {
    auto calendars = (*s)->calendars();
    WENDLE_TRY(calendars);
    const bool known = std::any_of(calendars->begin(), calendars->end(),
                                   [&](const StoredCalendar& c) { return c.id == *calendarId; });
    if (!known) return core::fail(core::ErrorKind::missing, "calendar_not_found");
  }
  // Caps the caller's limit: a larger one yields kCalendarItemsMax items at most.
  const std::uint64_t keep = std::min(limit, kCalendarItemsMax);
  // Unlike read_calendar_events, this keeps all-day events and those that began before the range
  // but overlap it.
  auto events = (*s)->events_in_range(fromMs, toMs, calendarId, OccurrenceLimit{static_cast<std::size_t>(keep), false});
  WENDLE_TRY(events);
  std::vector<CalendarItem> items;
  items.reserve(events->size());
  for (auto& event : *events) items.push_back(std::move(event.item));
  sort_by_start(items);
  if (items.size() > keep) items.resize(keep);
  return items;
}

// Reads, updates and deletes all resolve their target here, so the same id and time mean the same
// occurrence to each of them.
core::Result<StoredEvent> EnvAssistCalendar::find_event_occurrence(CalendarStore& s, const std::string& eventId,
                                                                   std::optional<std::int64_t> occurrenceMs) {
  // The window is one millisecond wide: 1000 asks for [1000, 1001). At the largest 64-bit value
  // the end saturates instead of wrapping round to a negative time.
  if (occurrenceMs) {
    // Only occurrences that start at that very moment: a series is then
    // looked at from there, however long its occurrences last (one that
    // began centuries ago and runs until today would otherwise have every
    // start since its first overlap the window).
    auto events = s.events_in_range(*occurrenceMs, saturating_add(*occurrenceMs, 1), std::nullopt,
                                    OccurrenceLimit{static_cast<std::size_t>(-1), true, false});
    WENDLE_TRY(events);
    StoredEvent* found = nullptr;
    for (auto& event : *events) {
      // The query covers all calendars and all events, so the id has to be matched here.
      if (event.item.id != eventId || event.item.startMs != *occurrenceMs) continue;
      // Two listed items that the request cannot tell apart (an occurrence
      // moved onto another of its series): neither is taken for the other.
      if (found != nullptr) return core::fail(kAmbiguousEventText);
      // Points into `events`, which is not changed again before the match is moved out.
      found = &event;
    }
    if (found == nullptr) return core::fail(core::ErrorKind::missing, "event_not_found");
    return std::move(*found);
  }
  auto event = s.event_with_identifier(eventId);
  WENDLE_TRY(event);
  // The lookup can succeed and still hold no event, which is a different case from a store
  // failure.
  if (!*event) return core::fail(core::ErrorKind::missing, "event_not_found");
  return std::move(**event);
}

core::Result<CalendarItem> EnvAssistCalendar::read_calendar_event(const std::string& eventId,
                                                                  std::optional<std::int64_t> occurrenceMs) {
  auto s = store();
  WENDLE_TRY(s);
  auto event = find_event_occurrence(**s, eventId, occurrenceMs);
  WENDLE_TRY(event);
  return std::move(event->item);
}

// Settles the times of an update against those the event has now. A patch without times passes
// through unchanged.
core::Result<EventPatch> apply_event_fields_for_update(const EventPatch& patch, std::int64_t currentStartMs,
                                                       std::int64_t currentEndMs) {
  EventPatch out = patch;
  if (patch.startMs && !patch.endMs) {
    // The event keeps its duration; times that cannot be represented are
    // refused rather than wrapped.
    std::int64_t shift = 0;
    std::int64_t end = 0;
    // An event from 1000 to 1600 with a new start of 5000 shifts by 4000 and ends at 5600.
    if (__builtin_sub_overflow(*patch.startMs, currentStartMs, &shift) ||
        __builtin_add_overflow(currentEndMs, shift, &end)) {
      return core::fail(core::ErrorKind::invalid, kTimeOutOfRangeText);
    }
    // Set explicitly, because the store leaves an absent field alone and the old end would stay.
    out.endMs = end;
  } else if (patch.startMs && patch.endMs) {
    if (*patch.endMs < *patch.startMs) return core::fail(core::ErrorKind::invalid, "event_end_not_after_start");
  } else if (patch.endMs) {
    // An end given alone is measured against the current start and must lie after it: with a start
    // of 1000, 1000 is refused and 1001 accepted.
    if (*patch.endMs <= currentStartMs) return core::fail(core::ErrorKind::invalid, "event_end_not_after_start");
  }
  return out;
}

core::Result<CalendarWriteOutcome> EnvAssistCalendar::change_calendar_event(const CalendarWriteCommand& command) {
  auto s = store();
  WENDLE_TRY(s);
  CalendarStore& st = **s;

  if (const auto* create = std::get_if<CalendarCreate>(&command)) {
    std::string calendar_id;
    // A named calendar is checked before saving; without a name the store's default is used, and
    // having none is reported as missing.
    if (create->calendarId) {
      auto calendars = st.calendars();
      WENDLE_TRY(calendars);
      const bool known = std::any_of(calendars->begin(), calendars->end(),
                                     [&](const StoredCalendar& c) { return c.id == *create->calendarId; });
      if (!known) return core::fail(core::ErrorKind::missing, "calendar_not_found");
      calendar_id = *create->calendarId;
    } else {
      auto default_id = st.default_calendar_id();
      WENDLE_TRY(default_id);
      if (!*default_id) return core::fail(core::ErrorKind::missing, "no_writable_calendar");
      calendar_id = **default_id;
    }
    auto saved = st.save_new_event(calendar_id, create->patch);
    WENDLE_TRY(saved);
    return CalendarSaved{std::move(saved->item)};
  }

  if (const auto* update = std::get_if<CalendarUpdate>(&command)) {
    auto event = find_event_occurrence(st, update->eventId, update->occurrenceMs);
    WENDLE_TRY(event);
    // Done before saving, so times that are refused leave the stored event untouched.
    auto resolved = apply_event_fields_for_update(update->patch, event->item.startMs, event->item.endMs);
    WENDLE_TRY(resolved);
    // Passes the whole stored occurrence, not just its id, since the occurrences of a series share
    // more than an id can tell apart.
    auto saved = st.save_occurrence(*event, *resolved);
    WENDLE_TRY(saved);
    return CalendarSaved{std::move(saved->item)};
  }

  const auto& remove = std::get<CalendarDelete>(command);
  auto event = find_event_occurrence(st, remove.eventId, remove.occurrenceMs);
  WENDLE_TRY(event);
  // Taken before the removal, because the answer names the event that was deleted.
  std::string title = event->item.title;
  auto removed = st.remove_occurrence(*event);
  WENDLE_TRY(removed);
  return CalendarDeleted{std::move(title)};
}

}  // namespace wendle
