#pragma once
// What the bridge reports about calendars and events, and their JSON forms.
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace wendle {

// A missing date is reported as this value.
inline constexpr std::int64_t kMissingDateMs = std::numeric_limits<std::int64_t>::min();

// One event (or one occurrence of a repeating event). Every text is present;
// a missing value is the empty text.
struct CalendarItem {
  std::string id;
  std::string calendarId;
  std::string calendar;
  std::string title;
  std::int64_t startMs = kMissingDateMs;
  std::int64_t endMs = kMissingDateMs;
  bool allDay = false;
  bool recurring = false;
  std::string location;
  std::string notes;
  std::string url;

  bool operator==(const CalendarItem&) const = default;
};

struct CalendarSummary {
  std::string id;
  std::string title;
  bool writable = false;
  bool isDefault = false;

  bool operator==(const CalendarSummary&) const = default;
};

struct CalendarEventSummary {
  std::string id;
  std::string title;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;

  bool operator==(const CalendarEventSummary&) const = default;
};

// Answers are JSON maps: members come out in ascending byte order of names.
nlohmann::json serialize_calendar_item(const CalendarItem& item);
nlohmann::json serialize_calendar_summary(const CalendarSummary& calendar);
nlohmann::json serialize_calendar_event_summary(const CalendarEventSummary& event);

}  // namespace wendle
