/*
 * Sends request paths and JSON bodies through the calendar routes and compares the status and the
 * answer text. The platform under test works on a store in memory and on simulated permission
 * probes, so a test can change the access status, the events or the failures between two calls. A
 * request passes through a fixed order: its body is checked first, then the access status, then
 * the calendar does its work. The store's list of calls and its injected failures make that order
 * visible. Expected texts have their keys in alphabetical order, as the dump writes them.
 */
#include <gtest/gtest.h>

#include "env_assist_bridge/calendar/calendar_routes.h"
#include "env_assist_bridge/calendar/memory_calendar_store.h"
#include "env_assist_bridge/env_assist_platform.h"
#include "platform/sim/permission_probes_sim.h"

namespace {

using wendle::CalendarItem;
using wendle::StoredEvent;

StoredEvent event(std::string id, std::string title, std::int64_t start, std::int64_t end, bool all_day = false) {
  CalendarItem item;
  item.id = std::move(id);
  item.calendarId = "work";
  item.calendar = "Work";
  item.title = std::move(title);
  item.startMs = start;
  item.endMs = end;
  item.allDay = all_day;
  return {item, std::nullopt};
}

class CalendarRoutes : public ::testing::Test {
 protected:
  // One calendar can be written and the other cannot, which lets a test reach the store's own
  // refusal. Both events lie within the first 3600000 milliseconds, so a single short listing of
  // the widest span holds them.
  CalendarRoutes() : store_(std::make_shared<wendle::MemoryCalendarStore>()) {
    store_->edit([](auto& s) {
      s.calendars = {{"work", "Work", true}, {"holidays", "Holidays", false}};
      s.default_calendar = "work";
      s.events = {event("E1", "Standup", 1'000'000, 1'900'000), event("E2", "Review", 2'000'000, 2'500'000)};
    });
    // The function returns the same store the test holds, so a later edit shows in the next
    // request without building the platform again.
    platform_ = std::make_unique<wendle::EnvAssistPlatform>(
        std::make_shared<platform::sim::PermissionProbesSim>(),
        [store = store_]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  }

  // Status and text come back as one pair, so one comparison checks both.
  std::pair<int, std::string> call(const std::string& path, const std::string& body) {
    auto answer = wendle::route_calendar_request(path, body, *platform_);
    return {answer.status, answer.body.dump()};
  }
  // Store operations other than the two reads of the access guard.
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& c : store_->calls()) {
      if (c != "authorization_status") out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<wendle::MemoryCalendarStore> store_;
  std::unique_ptr<wendle::EnvAssistPlatform> platform_;
};

// The one answer for a malformed request. It does not say which field was wrong, so the tables
// compare against it whatever the cause.
const std::pair<int, std::string> kRefused{400, R"({"error":"invalid_request_body"})"};

// Access is denied on purpose: if the guard ran before the body was read, these requests would get
// 403 and not 400.
TEST_F(CalendarRoutes, RequestRecordErrorsAreRefusedBeforeAnyCalendarCall) {
  store_->edit([](auto& s) { s.status = wendle::kCalendarDenied; });
  // The body may be an object or an array holding a value for each field in order, with null for
  // those left out. Unknown, repeated or wrongly cased names are refused, as are 2000.0 and 2e3,
  // which are not written as integers. The short listing spans at most 3600000 milliseconds, one
  // hour, and the item listing 34560000000, which is 400 days. The span from the lowest to the
  // highest 64-bit value does not fit in 64 bits, so a plain subtraction could not judge it. The
  // last array has eight places where a write takes nine.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/read/calendar-events", ""},
      {"/v1/read/calendar-events", "  "},
      {"/v1/read/calendar-events", "{}"},
      {"/v1/read/calendar-events", "null"},
      {"/v1/read/calendar-events", "1000"},
      {"/v1/read/calendar-events", "[1000]"},
      {"/v1/read/calendar-events", "[1000,2000,3000]"},
      {"/v1/read/calendar-events", R"({"fromMs":1000,"toMs":2000,"x":0})"},
      {"/v1/read/calendar-events", R"({"fromMs":1000,"toMs":2000,"toMs":2500})"},
      {"/v1/read/calendar-events", R"({"fromMs":1000,"toMs":2000.0})"},
      {"/v1/read/calendar-events", R"({"fromMs":1000,"toMs":2e3})"},
      {"/v1/read/calendar-events", R"({"fromMs":1000,"toMs":null})"},
      {"/v1/read/calendar-events", R"({"FromMs":1000,"toMs":2000})"},
      {"/v1/read/calendar-events", R"({"fromMs":1000,"toMs":"2000"})"},
      {"/v1/read/calendar-events", R"({"fromMs":1000,"toMs":2000} [])"},
      {"/v1/read/calendar-events", "[0,3600001]"},
      {"/v1/read/calendar-events", "[5,5]"},
      {"/v1/read/calendar-events", "[5,4]"},
      {"/v1/read/calendar-events", "[-9223372036854775808,9223372036854775807]"},
      {"/v1/read/calendar-items", "[0,34560000001,null,null]"},
      {"/v1/read/calendar-items", "[0,1000,null,0]"},
      {"/v1/read/calendar-items", "[0,1000,null,-1]"},
      {"/v1/read/calendar-items", "[0,1000]"},
      {"/v1/read/calendar-items", R"({"fromMs":0,"toMs":1000,"calendarId":5})"},
      {"/v1/read/calendar-items", "[-9223372036854775808,9223372036854775807,null,null]"},
      {"/v1/read/calendar-event", R"({"eventId":""})"},
      {"/v1/read/calendar-event", R"({"occurrenceMs":5})"},
      {"/v1/read/calendar-event", R"(["E1"])"},
      {"/v1/read/calendars", R"({"x":1})"},
      {"/v1/passive/calendar", R"({"x":1})"},
      {"/v1/grant/calendar", "[]"},
      {"/v1/write/calendar-event", ""},
      {"/v1/write/calendar-event", R"({"op":"create","title":"t","startMs":1,"endMs":2,"colour":"red"})"},
      {"/v1/write/calendar-event", R"(["create","work","","","t",1,2,null,null])"},
      {"/v1/write/calendar-event", R"(["delete",null,"E1",null,null,null,null,null])"},
  };
  for (const auto& [path, body] : cases) {
    EXPECT_EQ(call(path, body), kRefused) << path << " " << body;
  }
  // The list would also hold the guard's status reads, so an empty list means that not even the
  // access status was asked for.
  EXPECT_TRUE(store_->calls().empty());
}

// The refused table has the first values past these limits, 3600001 and 34560000001; here the
// limits themselves pass. The last range lies before zero, which shows that the width counts and
// not the sign of its ends, and 1 is the lowest limit accepted.
TEST_F(CalendarRoutes, SpanLimitsAcceptTheirEdges) {
  EXPECT_EQ(call("/v1/read/calendar-events", "[0,3600000]").first, 200);
  EXPECT_EQ(call("/v1/read/calendar-items", "[0,34560000000,null,null]").first, 200);
  EXPECT_EQ(call("/v1/read/calendar-items", "[-34560000000,0,null,1]").first, 200);
}

// An accepted case must answer 200 with whatever body; a refused one must match the common refusal
// exactly.
struct WriteCase {
  const char* what;
  std::string body;
  bool accepted;
};

// The cases share one store and run in order. The accepted updates need E1, so they stand before
// the delete that removes it. Refused cases after that may still name E1, since they are turned
// away before the event is looked up; a lookup would give 404.
TEST_F(CalendarRoutes, WriteRules) {
  const std::vector<WriteCase> cases = {
      {"create", R"({"op":"create","title":"t","startMs":1,"endMs":2})", true},
      {"create with equal ends", R"({"op":"create","title":"t","startMs":1,"endMs":1})", true},
      {"create with empty eventId", R"({"op":"create","eventId":"","title":"t","startMs":1,"endMs":2})", true},
      {"create with every optional", R"(["create","work",null,null,"t",1,2,"here","notes"])", true},
      {"op in capitals", R"({"op":"Create","title":"t","startMs":1,"endMs":2})", false},
      {"unknown op", R"({"op":"move","eventId":"E1"})", false},
      {"create with blank title", R"({"op":"create","title":" \u00a0\u3000","startMs":1,"endMs":2})", false},
      {"create without title", R"({"op":"create","startMs":1,"endMs":2})", false},
      {"create with occurrenceMs", R"({"op":"create","title":"t","startMs":1,"endMs":2,"occurrenceMs":1})", false},
      {"create without endMs", R"({"op":"create","title":"t","startMs":1})", false},
      {"create ending before its start", R"({"op":"create","title":"t","startMs":2,"endMs":1})", false},
      {"create with eventId", R"({"op":"create","eventId":"E1","title":"t","startMs":1,"endMs":2})", false},
      {"update title", R"({"op":"update","eventId":"E1","title":"x"})", true},
      {"update empty title", R"({"op":"update","eventId":"E1","title":""})", true},
      {"update location only", R"({"op":"update","eventId":"E1","location":"room"})", true},
      {"update only notes", R"({"op":"update","eventId":"E1","notes":"n"})", false},
      {"update title and notes", R"({"op":"update","eventId":"E1","title":"x","notes":"n"})", false},
      {"update with calendarId", R"({"op":"update","eventId":"E1","calendarId":"work","title":"x"})", false},
      {"update with only eventId", R"({"op":"update","eventId":"E1"})", false},
      {"update with nulls only", R"({"op":"update","eventId":"E1","title":null,"startMs":null})", false},
      {"update with empty eventId", R"({"op":"update","eventId":"","title":"x"})", false},
      {"update ending before its start", R"({"op":"update","eventId":"E1","startMs":5,"endMs":4})", false},
      {"delete", R"({"op":"delete","eventId":"E2"})", true},
      {"delete as array", R"(["delete",null,"E1",null,null,null,null,null,null])", true},
      {"delete with title", R"({"op":"delete","eventId":"E1","title":"x"})", false},
      {"delete with notes", R"({"op":"delete","eventId":"E1","notes":"x"})", false},
      {"delete with calendarId", R"({"op":"delete","eventId":"E1","calendarId":"work"})", false},
      {"delete without eventId", R"({"op":"delete"})", false},
      // The calendar cannot keep a NUL character: such a text is refused, not cut short.
      {"create with NUL in the title", R"({"op":"create","title":"Lunch\u0000 with Bob","startMs":1,"endMs":2})", false},
      {"create with NUL in the notes", R"({"op":"create","title":"t","startMs":1,"endMs":2,"notes":"a\u0000"})", false},
      {"update with NUL in the location", R"({"op":"update","eventId":"E1","location":"\u0000room"})", false},
  };
  for (const auto& c : cases) {
    const auto answer = call("/v1/write/calendar-event", c.body);
    // An accepted write also runs on the store, so a wrong calendar or event in the case would
    // fail here too.
    if (c.accepted) {
      EXPECT_EQ(answer.first, 200) << c.what << ": " << answer.second;
    } else {
      EXPECT_EQ(answer, kRefused) << c.what;
    }
  }
}

// Works on the two steps of a write without a store: the body is read and checked first, and the
// checked request is then turned into a create, update or delete command.
TEST_F(CalendarRoutes, WriteCommandsCarryWhatTheRequestGave) {
  auto request = wendle::read_write_request(R"({"op":"update","eventId":"E1","occurrenceMs":7,"startMs":5})");
  ASSERT_TRUE(request) << request.error();
  auto command = wendle::build_calendar_write_command(*request);
  ASSERT_TRUE(command);
  const auto& update = std::get<wendle::CalendarUpdate>(*command);
  EXPECT_EQ(update.eventId, "E1");
  EXPECT_EQ(update.occurrenceMs, 7);
  // Fields that were not given stay empty optionals, so an update can tell "leave it" from "set it
  // to nothing". Here the start alone is set, to 5.
  EXPECT_EQ(update.patch, (wendle::EventPatch{std::nullopt, 5, std::nullopt, std::nullopt, std::nullopt}));

  // The title has to hold more than blanks, but its own blanks are kept: " t " is not trimmed.
  request = wendle::read_write_request(R"({"op":"create","calendarId":"","title":" t ","startMs":1,"endMs":2})");
  ASSERT_TRUE(request);
  command = wendle::build_calendar_write_command(*request);
  ASSERT_TRUE(command);
  const auto& create = std::get<wendle::CalendarCreate>(*command);
  EXPECT_EQ(create.calendarId, "");  // an empty identifier is passed on, not taken as absent
  EXPECT_EQ(create.patch.title, " t ");
}

// The status route gives three values: raw is what the store reports, answer is what the user
// replied to this run's request, and status is the one the guard goes by.
TEST_F(CalendarRoutes, AccessGuardAndStatusRoute) {
  store_->edit([](auto& s) { s.status = wendle::kCalendarNotDetermined; });
  EXPECT_EQ(call("/v1/passive/calendar", ""), std::make_pair(200, std::string(R"({"answer":null,"raw":0,"status":0})")));
  // The refusal carries the status, so the caller can tell an access not yet decided from one
  // denied.
  EXPECT_EQ(call("/v1/read/calendars", ""),
            std::make_pair(403, std::string(R"({"error":"calendar_not_authorized","status":0})")));

  // The user grants this run's request later; the system still reports 0.
  EXPECT_EQ(call("/v1/grant/calendar", ""), std::make_pair(200, std::string(R"({"requested":true})")));
  // A request that is still open changes nothing, so the answer is the same as before it.
  EXPECT_EQ(call("/v1/passive/calendar", "").second, R"({"answer":null,"raw":0,"status":0})");
  store_->answer_pending_requests(true);
  // The grant lifts status from 0 to 3 while raw stays 0, and the guard then lets the read
  // through.
  EXPECT_EQ(call("/v1/passive/calendar", "").second, R"({"answer":true,"raw":0,"status":3})");
  EXPECT_EQ(call("/v1/read/calendars", "").first, 200);

  // The grant recorded above does not lift these: it counts while the store reports 0, and another
  // status is taken as reported. The 9 stands for a number outside the named ones, which must be
  // refused as well.
  for (std::int64_t refused : std::vector<std::int64_t>{wendle::kCalendarRestricted, wendle::kCalendarDenied, wendle::kCalendarWriteOnly,
                               std::int64_t{9}}) {
    store_->edit([&](auto& s) { s.status = refused; });
    EXPECT_EQ(call("/v1/read/calendar-items", "[0,1000,null,null]"),
              std::make_pair(403, R"({"error":"calendar_not_authorized","status":)" + std::to_string(refused) + "}"));
  }
  // When the status itself cannot be read, the guard and the status route both answer 500. That is
  // kept apart from 403, which means the status was read and does not allow access.
  store_->edit([](auto& s) { s.failures["authorization_status"] = core::Error("EKEventStore class not found"); });
  EXPECT_EQ(call("/v1/read/calendars", ""),
            std::make_pair(500, std::string(R"({"detail":"EKEventStore class not found","error":"native_error"})")));
  EXPECT_EQ(call("/v1/passive/calendar", "").first, 500);

  // The refused item reads never reached the store's events.
  for (const auto& op : operations()) EXPECT_NE(op, "events_in_range");
}

// The successful answers come first because the delete among them removes E2; the error table
// after it works with E1 alone.
TEST_F(CalendarRoutes, AnswersAndErrorMapping) {
  // An empty object is as good as an empty body for a route without fields.
  EXPECT_EQ(call("/v1/read/calendars", "{}").second,
            R"({"calendars":[{"id":"work","isDefault":true,"title":"Work","writable":true},)"
            R"({"id":"holidays","isDefault":false,"title":"Holidays","writable":false}]})");
  // The short listing gives four fields per event, while the single read below gives the whole
  // item, with empty texts for what is not set.
  EXPECT_EQ(call("/v1/read/calendar-events", "[0,3600000]").second,
            R"({"events":[{"endMs":1900000,"id":"E1","startMs":1000000,"title":"Standup"},)"
            R"({"endMs":2500000,"id":"E2","startMs":2000000,"title":"Review"}]})");
  EXPECT_EQ(call("/v1/read/calendar-event", R"({"eventId":"E2"})").second,
            R"({"event":{"allDay":false,"calendar":"Work","calendarId":"work","endMs":2500000,"id":"E2",)"
            R"("location":"","notes":"","recurring":false,"startMs":2000000,"title":"Review","url":""}})");
  EXPECT_EQ(call("/v1/write/calendar-event", R"({"op":"delete","eventId":"E2"})").second,
            R"({"deleted":true,"title":"Review"})");

  // An eventId of one blank is well formed, so it is looked up and gives 404; an empty one is
  // refused as a body error. The end 1000000 equals the start of E1 and was given alone, so it is
  // refused. The read-only calendar gives an error without a mapping of its own, which becomes 500
  // with the store's text as detail.
  const std::vector<std::tuple<std::string, std::string, int, std::string>> errors = {
      {"/v1/read/calendar-event", R"({"eventId":"nope"})", 404, R"({"error":"event_not_found"})"},
      {"/v1/read/calendar-event", R"({"eventId":" "})", 404, R"({"error":"event_not_found"})"},
      {"/v1/read/calendar-items", R"({"fromMs":0,"toMs":1,"calendarId":"nope"})", 404,
       R"({"error":"calendar_not_found"})"},
      {"/v1/write/calendar-event", R"({"op":"create","calendarId":"nope","title":"t","startMs":1,"endMs":2})", 404,
       R"({"error":"calendar_not_found"})"},
      {"/v1/write/calendar-event", R"({"op":"update","eventId":"E1","endMs":1000000})", 400,
       R"({"error":"event_end_not_after_start"})"},
      // A time no calendar can hold is the caller's error too.
      {"/v1/write/calendar-event", R"({"op":"update","eventId":"E1","startMs":-9223372036854775808})", 400,
       R"({"error":"event_time_out_of_range"})"},
      {"/v1/write/calendar-event", R"({"op":"create","calendarId":"holidays","title":"t","startMs":1,"endMs":2})",
       500, R"({"detail":"That calendar may not be modified.","error":"native_error"})"},
  };
  for (const auto& [path, body, status, answer] : errors) {
    EXPECT_EQ(call(path, body), std::make_pair(status, answer)) << body;
  }
  // With neither a calendarId nor a default there is no calendar to write to, which is reported as
  // missing and not as a malformed request.
  store_->edit([](auto& s) { s.default_calendar.reset(); });
  EXPECT_EQ(call("/v1/write/calendar-event", R"({"op":"create","title":"t","startMs":1,"endMs":2})"),
            std::make_pair(404, std::string(R"({"error":"no_writable_calendar"})")));
  // The short listing sends every error to the native answer, mapped or not.
  store_->edit([](auto& s) { s.failures["events_in_range"] = core::Error(core::ErrorKind::missing, "event_not_found"); });
  EXPECT_EQ(call("/v1/read/calendar-events", "[0,1000]").first, 500);
  // The same injected error of the missing kind is mapped here, so one failure gives 500 on one
  // route and 404 on the other.
  EXPECT_EQ(call("/v1/read/calendar-items", "[0,1000,null,null]").first, 404);
}

TEST(EventPatchComparison, FieldByField) {
  wendle::EventPatch empty;
  EXPECT_TRUE(wendle::compare_event_patches(empty, empty));
  // Each patch sets one of the five fields to an empty text or to 0. A comparison that took such a
  // value for an absent one, or skipped a field, would call it equal to the empty patch.
  for (const auto& differs : {wendle::EventPatch{"", {}, {}, {}, {}}, wendle::EventPatch{{}, 0, {}, {}, {}},
                              wendle::EventPatch{{}, {}, 0, {}, {}}, wendle::EventPatch{{}, {}, {}, "", {}},
                              wendle::EventPatch{{}, {}, {}, {}, ""}}) {
    EXPECT_FALSE(wendle::compare_event_patches(differs, empty));
    EXPECT_TRUE(wendle::compare_event_patches(differs, differs));
  }
}

}  // namespace
