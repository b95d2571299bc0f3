#pragma once
// The calendar store the bridge's calendar operations run against: the user's
// calendars and their events, with access control, reached one operation at a
// time. Two forms: an in-memory store (tests) and a folder of iCalendar files.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "env_assist_bridge/calendar/calendar_item.h"

namespace wendle {

// Authorization status for events, as the system's calendar service numbers it.
enum CalendarAuthorizationStatus : std::int64_t {
  kCalendarNotDetermined = 0,
  kCalendarRestricted = 1,
  kCalendarDenied = 2,
  kCalendarFullAccess = 3,
  kCalendarWriteOnly = 4,
};

// The fields a write may set; an absent field is left alone.
struct EventPatch {
  std::optional<std::string> title;
  std::optional<std::int64_t> startMs;
  std::optional<std::int64_t> endMs;
  std::optional<std::string> location;
  std::optional<std::string> notes;

  bool operator==(const EventPatch&) const = default;
};

struct CalendarCreate {
  std::optional<std::string> calendarId;
  EventPatch patch;
};
struct CalendarUpdate {
  std::string eventId;
  std::optional<std::int64_t> occurrenceMs;
  EventPatch patch;
};
struct CalendarDelete {
  std::string eventId;
  std::optional<std::int64_t> occurrenceMs;
};
using CalendarWriteCommand = std::variant<CalendarCreate, CalendarUpdate, CalendarDelete>;

struct CalendarSaved {
  CalendarItem item;
};
struct CalendarDeleted {
  std::string title;
};
using CalendarWriteOutcome = std::variant<CalendarSaved, CalendarDeleted>;

// One occurrence as the store holds it. `seriesStartMs` is, for an occurrence
// of a repeating event, the start it has in the series (it identifies the
// occurrence even after its own start was moved).
struct StoredEvent {
  CalendarItem item;
  std::optional<std::int64_t> seriesStartMs;
  // The event's own name inside its calendar, for a store whose identifiers
  // also name the calendar (empty: the identifier is that name).
  std::string uid;
  // Which of the events of that name inside its calendar, where it has
  // several (or none); empty otherwise.
  std::string tag;
};

struct StoredCalendar {
  std::string id;
  std::string title;
  bool writable = false;
};

// What a range query's caller keeps of its answer, so that a store may leave
// the rest out: only the `earliest` occurrences by start (equal starts in the
// store's order), with `starting_only` only occurrences that start inside the
// range, with `timed_only` no all-day events. The caller still filters, sorts
// and cuts the answer itself.
struct OccurrenceLimit {
  std::size_t earliest = static_cast<std::size_t>(-1);
  bool starting_only = false;
  bool timed_only = false;
};

class CalendarStore {
 public:
  virtual ~CalendarStore() = default;

  // Reads ahead what the first request would otherwise wait for (a folder
  // store indexes its files), beside the bridge; called once when the bridge
  // starts, and may stop early when `stop_requested` says so.
  virtual void prepare(const std::function<bool()>& stop_requested) { (void)stop_requested; }

  virtual core::Result<std::int64_t> authorization_status() = 0;
  // Issues an access request; `completion` receives the user's answer, maybe
  // later and on another thread.
  virtual core::Status request_access(std::function<void(bool granted)> completion) = 0;

  virtual core::Result<std::vector<StoredCalendar>> calendars() = 0;
  // The calendar new events go to; nullopt when there is none.
  virtual core::Result<std::optional<std::string>> default_calendar_id() = 0;

  // Occurrences that overlap [fromMs, toMs), in the store's own order; all
  // calendars when `calendarId` is absent (it must name a calendar otherwise).
  virtual core::Result<std::vector<StoredEvent>> events_in_range(std::int64_t fromMs, std::int64_t toMs,
                                                                 const std::optional<std::string>& calendarId,
                                                                 OccurrenceLimit limit = {}) = 0;
  // The event with this identifier (for a repeating event its first
  // occurrence that was not deleted); nullopt when none has it.
  virtual core::Result<std::optional<StoredEvent>> event_with_identifier(const std::string& eventId) = 0;

  // Saves a new event in the calendar with the fields of `patch`.
  virtual core::Result<StoredEvent> save_new_event(const std::string& calendarId, const EventPatch& patch) = 0;
  // Changes this one occurrence only (a repeating event keeps its other
  // occurrences) with the fields of `patch`.
  virtual core::Result<StoredEvent> save_occurrence(const StoredEvent& occurrence, const EventPatch& patch) = 0;
  // Removes this one occurrence only.
  virtual core::Status remove_occurrence(const StoredEvent& occurrence) = 0;
};

// The texts a store gives when a save would leave the end before the start.
inline constexpr const char* kDatesInvertedText = "The start date must be before the end date.";
// The text for a time that no calendar can hold (the caller's error).
inline constexpr const char* kTimeOutOfRangeText = "event_time_out_of_range";
// An identifier (with its occurrence) that names several events: none of
// them is read or changed.
inline constexpr const char* kAmbiguousEventText =
    "The event id names more than one event; read the listing again and use the id it gives";

}  // namespace wendle
