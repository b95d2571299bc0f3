#pragma once
// The seven calendar routes: strict request records, range and field rules,
// the access guard, the calendar operations and their answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "env_assist_bridge/bridge_exchange.h"
#include "env_assist_bridge/calendar/calendar_store.h"

namespace wendle {

class EnvAssistPlatform;

struct ReadRequest {
  std::int64_t fromMs = 0;
  std::int64_t toMs = 0;
};

struct ItemsRequest {
  std::int64_t fromMs = 0;
  std::int64_t toMs = 0;
  std::optional<std::string> calendarId;
  std::optional<std::uint64_t> limit;
};

struct EventRequest {
  std::string eventId;
  std::optional<std::int64_t> occurrenceMs;
};

struct WriteRequest {
  std::string op;
  std::optional<std::string> calendarId;
  std::optional<std::string> eventId;
  std::optional<std::int64_t> occurrenceMs;
  std::optional<std::string> title;
  std::optional<std::int64_t> startMs;
  std::optional<std::int64_t> endMs;
  std::optional<std::string> location;
  std::optional<std::string> notes;
};

// Strict reading: one JSON value, object (known members only, none twice) or
// array of exactly all members in declared order.
core::Result<ReadRequest> read_read_request(std::string_view body);
core::Result<ItemsRequest> read_items_request(std::string_view body);
core::Result<EventRequest> read_event_request(std::string_view body);
core::Result<WriteRequest> read_write_request(std::string_view body);

// The write rules; nullopt when the request is refused.
std::optional<CalendarWriteCommand> build_calendar_write_command(const WriteRequest& request);

bool compare_event_patches(const EventPatch& a, const EventPatch& b);

bool is_calendar_route(std::string_view path);
// The calendar routes that read the calendars themselves, and so wait until
// they are indexed (the access routes do not).
bool calendar_route_reads_calendars(std::string_view path);
RouteAnswer route_calendar_request(std::string_view path, std::string_view body, EnvAssistPlatform& platform);

// Go on (nullopt) or the refusal: 403 without access, 500 when the status
// cannot be read.
std::optional<RouteAnswer> guard_calendar_authorized(EnvAssistPlatform& platform);
RouteAnswer map_calendar_error(const core::Error& error);

nlohmann::json write_calendar_list_answer(const std::vector<CalendarSummary>& calendars);
nlohmann::json write_calendar_items_answer(const std::vector<CalendarItem>& items);
nlohmann::json write_calendar_event_answer(const CalendarItem& item);
nlohmann::json write_calendar_change_answer(const CalendarWriteOutcome& outcome);

}  // namespace wendle
