/*
 * Turns the calendar structs into JSON objects, each member under its own name. No key is left out
 * for a missing value: an empty text goes out as "", and a missing date in a calendar item as the
 * smallest signed 64-bit integer, so a reader must test for those values.
 */
#include "env_assist_bridge/calendar/calendar_item.h"

namespace wendle {

nlohmann::json serialize_calendar_item(const CalendarItem& item) {
  return nlohmann::json{
      {"id", item.id},
      {"calendarId", item.calendarId},
      {"calendar", item.calendar},
      {"title", item.title},
      {"startMs", item.startMs},
      {"endMs", item.endMs},
      {"allDay", item.allDay},
      {"recurring", item.recurring},
      {"location", item.location},
      {"notes", item.notes},
      {"url", item.url},
  };
}

nlohmann::json serialize_calendar_summary(const CalendarSummary& calendar) {
  return nlohmann::json{
      {"id", calendar.id},
      {"title", calendar.title},
      {"writable", calendar.writable},
      {"isDefault", calendar.isDefault},
  };
}

nlohmann::json serialize_calendar_event_summary(const CalendarEventSummary& event) {
  return nlohmann::json{
      {"id", event.id},
      {"title", event.title},
      {"startMs", event.startMs},
      {"endMs", event.endMs},
  };
}

}  // namespace wendle
