/*
 * Answers the calendar requests of the bridge. A body is read into a strict record and checked,
 * then the access guard runs, and only then is the platform asked for the operation, whose result
 * or error becomes a RouteAnswer. Writes take one more step: the loose WriteRequest is narrowed to
 * a create, update or delete command, so that later code sees only allowed combinations of fields.
 * Nothing is kept here between requests; the access status and the user's answer are asked of the
 * platform each time.
 */
#include "env_assist_bridge/calendar/calendar_routes.h"

#include "core/json_record.h"
#include "env_assist_bridge/bridge_text.h"
#include "env_assist_bridge/env_assist_platform.h"

namespace wendle {

auto json_record(std::type_identity<ReadRequest>) {
  return core::record<ReadRequest>("ReadRequest", core::field("fromMs", &ReadRequest::fromMs),
                                   core::field("toMs", &ReadRequest::toMs))
      .refuse_unknown();
}

auto json_record(std::type_identity<ItemsRequest>) {
  return core::record<ItemsRequest>("ItemsRequest", core::field("fromMs", &ItemsRequest::fromMs),
                                    core::field("toMs", &ItemsRequest::toMs),
                                    core::field("calendarId", &ItemsRequest::calendarId),
                                    core::field("limit", &ItemsRequest::limit))
      .refuse_unknown();
}

auto json_record(std::type_identity<EventRequest>) {
  return core::record<EventRequest>("EventRequest", core::field("eventId", &EventRequest::eventId),
                                    core::field("occurrenceMs", &EventRequest::occurrenceMs))
      .refuse_unknown();
}

// Reading checks only member names and types. Which members go together depends on `op` and is
// decided in build_calendar_write_command.
auto json_record(std::type_identity<WriteRequest>) {
  return core::record<WriteRequest>(
             "WriteRequest", core::field("op", &WriteRequest::op), core::field("calendarId", &WriteRequest::calendarId),
             core::field("eventId", &WriteRequest::eventId), core::field("occurrenceMs", &WriteRequest::occurrenceMs),
             core::field("title", &WriteRequest::title), core::field("startMs", &WriteRequest::startMs),
             core::field("endMs", &WriteRequest::endMs), core::field("location", &WriteRequest::location),
             core::field("notes", &WriteRequest::notes))
      .refuse_unknown();
}

core::Result<ReadRequest> read_read_request(std::string_view body) { return core::read_json_text<ReadRequest>(body); }
core::Result<ItemsRequest> read_items_request(std::string_view body) {
  return core::read_json_text<ItemsRequest>(body);
}
core::Result<EventRequest> read_event_request(std::string_view body) {
  return core::read_json_text<EventRequest>(body);
}
core::Result<WriteRequest> read_write_request(std::string_view body) {
  return core::read_json_text<WriteRequest>(body);
}

namespace {

// One hour, in milliseconds.
constexpr std::int64_t kEventsSpanMaxMs = 3'600'000;
// 400 days, or 34,560,000,000 ms. The product does not fit 32 bits, hence the LL factor.
constexpr std::int64_t kItemsSpanMaxMs = 400LL * 86'400'000;

// The span toMs − fromMs must be positive and at most `max`; a span that does
// not fit a signed 64-bit integer is too large.
bool span_allowed(std::int64_t fromMs, std::int64_t toMs, std::int64_t max) {
  std::int64_t span = 0;
  // A fromMs of -1 with the largest 64-bit toMs overflows and is refused here, where a plain
  // subtraction would be undefined behaviour.
  if (__builtin_sub_overflow(toMs, fromMs, &span)) return false;
  // With the one-hour limit, 0 to 3,600,000 passes and 0 to 3,600,001 does not; equal ends give a
  // span of 0 and are refused.
  return span > 0 && span <= max;
}

// Blank in the Unicode sense: a text made only of ideographic spaces (U+3000) counts as blank too.
bool is_blank(const std::string& text) { return trim_unicode_white_space(text).empty(); }

// The calendar keeps no NUL character; storing such a text would cut it short.
bool holds_nul(const std::optional<std::string>& text) { return text && text->find('\0') != std::string::npos; }

}  // namespace

// Comparing with a default EventPatch asks whether a patch sets anything. An optional that holds
// an empty text differs from an absent one, so a title of "" counts as a field that is set.
bool compare_event_patches(const EventPatch& a, const EventPatch& b) {
  return a.title == b.title && a.startMs == b.startMs && a.endMs == b.endMs && a.location == b.location &&
         a.notes == b.notes;
}

// Rules shared by all operations come first, then those of the one named by `op`. A member that
// has no meaning for the operation refuses the whole request instead of being dropped, so a caller
// never believes that it took effect.
std::optional<CalendarWriteCommand> build_calendar_write_command(const WriteRequest& r) {
  // Equal times pass. When only one of the two is given, it can be checked only against the stored
  // event, which apply_event_fields_for_update does.
  if (r.startMs && r.endMs && *r.endMs < *r.startMs) return std::nullopt;
  if (holds_nul(r.title) || holds_nul(r.location) || holds_nul(r.notes)) return std::nullopt;
  std::optional<std::string> eventId = r.eventId;
  // An empty event id counts as absent: a create may carry one, while an update or delete with one
  // is refused. An empty calendarId gets no such treatment and still counts as given.
  if (eventId && eventId->empty()) eventId.reset();

  if (r.op == "create") {
    if (eventId || r.occurrenceMs) return std::nullopt;
    if (!r.title || is_blank(*r.title) || !r.startMs || !r.endMs) return std::nullopt;
    return CalendarCreate{r.calendarId, EventPatch{r.title, r.startMs, r.endMs, r.location, r.notes}};
  }
  if (r.op == "update") {
    // An update can neither move an event to another calendar nor change its notes.
    if (!eventId || r.calendarId || r.notes) return std::nullopt;
    EventPatch patch{r.title, r.startMs, r.endMs, r.location, std::nullopt};
    // An update has to change something; occurrenceMs does not count, since it only selects the
    // occurrence.
    if (compare_event_patches(patch, EventPatch{})) return std::nullopt;
    return CalendarUpdate{*eventId, r.occurrenceMs, patch};
  }
  if (r.op == "delete") {
    if (!eventId || r.calendarId) return std::nullopt;
    // A delete may carry only the event id and the occurrence; any patch field refuses it.
    if (!compare_event_patches(EventPatch{r.title, r.startMs, r.endMs, r.location, r.notes}, EventPatch{})) {
      return std::nullopt;
    }
    return CalendarDelete{*eventId, r.occurrenceMs};
  }
  // Operation names match exactly, so "Create" ends here as well.
  return std::nullopt;
}

// Returns nullopt to let the request go on. Callers run it after their body checks, so a malformed
// request is refused as malformed whether or not access was granted.
std::optional<RouteAnswer> guard_calendar_authorized(EnvAssistPlatform& platform) {
  auto raw = platform.get_calendar_authorization_status();
  if (!raw) return answer_native_error(raw.error().text());
  const int answer = platform.get_calendar_request_answer();
  // While the status still reads "not determined", a granted answer to the bridge's own request
  // counts as access. A denied, restricted or write-only status is not overridden by that answer,
  // and write-only does not suffice even for the write route.
  const bool authorized = *raw == kCalendarFullAccess || (*raw == kCalendarNotDetermined && answer == 1);
  if (authorized) return std::nullopt;
  return RouteAnswer{403, "Forbidden", nlohmann::json{{"error", "calendar_not_authorized"}, {"status", *raw}}, ""};
}

RouteAnswer map_calendar_error(const core::Error& error) {
  // A missing event or calendar answers with its code; a time no calendar
  // can hold is the caller's error, as an inverted one is.
  if (error.is(core::ErrorKind::missing)) return RouteAnswer::error(404, error.text());
  if (error.is(core::ErrorKind::invalid)) return RouteAnswer::error(400, error.text());
  return answer_native_error(error.text());
}

nlohmann::json write_calendar_list_answer(const std::vector<CalendarSummary>& calendars) {
  // Starts as an explicit array, because a default JSON value is null and an empty list would then
  // be answered as null instead of [].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : calendars) list.push_back(serialize_calendar_summary(c));
  return nlohmann::json{{"calendars", std::move(list)}};
}

nlohmann::json write_calendar_items_answer(const std::vector<CalendarItem>& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) list.push_back(serialize_calendar_item(item));
  return nlohmann::json{{"events", std::move(list)}};
}

nlohmann::json write_calendar_event_answer(const CalendarItem& item) {
  return nlohmann::json{{"event", serialize_calendar_item(item)}};
}

nlohmann::json write_calendar_change_answer(const CalendarWriteOutcome& outcome) {
  // The variant holds either a deletion or a saved event, so once this test fails the std::get
  // below finds the saved one.
  if (const auto* deleted = std::get_if<CalendarDeleted>(&outcome)) {
    return nlohmann::json{{"deleted", true}, {"title", deleted->title}};
  }
  return write_calendar_event_answer(std::get<CalendarSaved>(outcome).item);
}

// Keep in step with the branches of route_calendar_request: a path listed here without a branch
// there is answered with 404.
bool is_calendar_route(std::string_view path) {
  return path == "/v1/passive/calendar" || path == "/v1/grant/calendar" || path == "/v1/read/calendars" ||
         path == "/v1/read/calendar-events" || path == "/v1/read/calendar-items" ||
         path == "/v1/read/calendar-event" || path == "/v1/write/calendar-event";
}

// Works by exclusion, so a path added to is_calendar_route counts as reading the calendars unless
// it is also excluded here.
bool calendar_route_reads_calendars(std::string_view path) {
  return is_calendar_route(path) && path != "/v1/passive/calendar" && path != "/v1/grant/calendar";
}

RouteAnswer route_calendar_request(std::string_view path, std::string_view body, EnvAssistPlatform& platform) {
  if (path == "/v1/passive/calendar") {
    if (check_empty_or_object_body(body)) return answer_invalid_request_body();
    auto raw = platform.get_calendar_authorization_status();
    if (!raw) return answer_native_error(raw.error().text());
    const int answer = platform.get_calendar_request_answer();
    // `status` is the effective access and `raw` what the platform reported. Raw 0 with answer 1
    // gives status 3; raw 2 with answer 1 stays 2.
    const std::int64_t effective = (*raw == kCalendarNotDetermined && answer == 1) ? kCalendarFullAccess : *raw;
    // Three states in one member: null while no answer has arrived (2), true when granted (1),
    // false when refused (0).
    nlohmann::json answer_value = answer == 2 ? nlohmann::json(nullptr) : nlohmann::json(answer == 1);
    return RouteAnswer::success(nlohmann::json{{"answer", answer_value}, {"raw", *raw}, {"status", effective}});
  }

  if (path == "/v1/grant/calendar") {
    if (check_empty_or_object_body(body)) return answer_invalid_request_body();
    // Success means only that the request was issued. The user's decision may come later and shows
    // in the `answer` of /v1/passive/calendar.
    if (auto issued = platform.request_calendar_access(); !issued) return answer_native_error(issued.error().text());
    return RouteAnswer::success(nlohmann::json{{"requested", true}});
  }

  if (path == "/v1/read/calendars") {
    if (check_empty_or_object_body(body)) return answer_invalid_request_body();
    if (auto refused = guard_calendar_authorized(platform)) return std::move(*refused);
    auto calendars = platform.list_calendars();
    if (!calendars) return answer_native_error(calendars.error().text());
    return RouteAnswer::success(write_calendar_list_answer(*calendars));
  }

  if (path == "/v1/read/calendar-events") {
    auto request = read_read_request(body);
    // The span is looked at only when the body was read, since `request` holds no value otherwise.
    if (!request || !span_allowed(request->fromMs, request->toMs, kEventsSpanMaxMs)) {
      return answer_invalid_request_body();
    }
    if (auto refused = guard_calendar_authorized(platform)) return std::move(*refused);
    auto events = platform.read_calendar_events(request->fromMs, request->toMs);
    if (!events) return answer_native_error(events.error().text());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& event : *events) list.push_back(serialize_calendar_event_summary(event));
    return RouteAnswer::success(nlohmann::json{{"events", std::move(list)}});
  }

  if (path == "/v1/read/calendar-items") {
    auto request = read_items_request(body);
    // An absent limit does not compare equal to 0, so it passes and becomes kCalendarItemsMax
    // below; only an explicit 0 is refused.
    if (!request || !span_allowed(request->fromMs, request->toMs, kItemsSpanMaxMs) || request->limit == 0u) {
      return answer_invalid_request_body();
    }
    if (auto refused = guard_calendar_authorized(platform)) return std::move(*refused);
    auto items = platform.read_calendar_items(request->fromMs, request->toMs, request->calendarId,
                                              request->limit.value_or(kCalendarItemsMax));
    // Mapped by kind, unlike the errors of the events route, because a calendarId that names no
    // calendar has to answer 404.
    if (!items) return map_calendar_error(items.error());
    return RouteAnswer::success(write_calendar_items_answer(*items));
  }

  if (path == "/v1/read/calendar-event") {
    auto request = read_event_request(body);
    if (!request || request->eventId.empty()) return answer_invalid_request_body();
    if (auto refused = guard_calendar_authorized(platform)) return std::move(*refused);
    auto item = platform.read_calendar_event(request->eventId, request->occurrenceMs);
    if (!item) return map_calendar_error(item.error());
    return RouteAnswer::success(write_calendar_event_answer(*item));
  }

  if (path == "/v1/write/calendar-event") {
    auto request = read_write_request(body);
    if (!request) return answer_invalid_request_body();
    // Built before the guard and before the platform is touched, so a refused combination of
    // fields changes nothing.
    auto command = build_calendar_write_command(*request);
    if (!command) return answer_invalid_request_body();
    if (auto refused = guard_calendar_authorized(platform)) return std::move(*refused);
    auto outcome = platform.change_calendar_event(*command);
    if (!outcome) return map_calendar_error(outcome.error());
    return RouteAnswer::success(write_calendar_change_answer(*outcome));
  }

  return RouteAnswer::error(404, "not_found");
}

}  // namespace wendle
