/*
 * Checks the calendar's listings, single reads, writes and access answer against a store held in
 * memory. The fixture gives the calendar a function that returns the shared store, so a test sets
 * the data up through edit, calls the calendar, and later calls see what earlier writes left. The
 * date rules of an update are also checked apart from the store, as a table of patches over one
 * fixed event. Refusals are compared by their error text, which callers see unchanged.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "env_assist_bridge/calendar/env_assist_calendar.h"
#include "env_assist_bridge/calendar/memory_calendar_store.h"

namespace {

using wendle::CalendarItem;
using wendle::StoredEvent;

// A given series value does two things: it marks the item as recurring, and it travels beside the
// item in the stored event.
StoredEvent event(std::string id, std::int64_t start, std::int64_t end, bool all_day = false,
                  std::optional<std::int64_t> series = std::nullopt) {
  CalendarItem item;
  item.id = id;
  item.calendarId = "work";
  item.calendar = "Work";
  item.title = "title of " + id;
  item.startMs = start;
  item.endMs = end;
  item.allDay = all_day;
  item.recurring = series.has_value();
  return {item, series};
}

class CalendarOperations : public ::testing::Test {
 protected:
  CalendarOperations()
      : store_(std::make_shared<wendle::MemoryCalendarStore>()),
        calendar_([store = store_]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; }) {
    // The default calendar must be set here, because the create below names no calendar and
    // expects to land in "work".
    store_->edit([](auto& s) {
      s.calendars = {{"work", "Work", true}, {"other", "Other", true}};
      s.default_calendar = "work";
    });
  }

  // Declared before calendar_, since members are built in this order and the calendar's function
  // copies this pointer.
  std::shared_ptr<wendle::MemoryCalendarStore> store_;
  wendle::EnvAssistCalendar calendar_;
};

// The range takes its start and leaves out its end: "at-start" at 1000 is kept even with no
// length, and "at-end" at 10000 is dropped. "began-before" overlaps the range until 5000 but
// starts at 500, so it is dropped, and "all-day" is dropped although it starts at 1000.
TEST_F(CalendarOperations, ShortListingKeepsTimedEventsStartingInTheRange) {
  store_->edit([](auto& s) {
    s.events = {event("all-day", 1000, 86'401'000, true), event("began-before", 500, 5000),
                event("at-end", 10'000, 11'000), event("b", 3000, 3500), event("a", 2000, 2500),
                event("b-twin", 3000, 3100), event("at-start", 1000, 1000)};
  });
  auto events = calendar_.read_calendar_events(1000, 10'000);
  ASSERT_TRUE(events) << events.error();
  std::vector<std::string> ids;
  for (const auto& e : *events) ids.push_back(e.id);
  // Equal starts keep the store's order.
  EXPECT_EQ(ids, (std::vector<std::string>{"at-start", "a", "b", "b-twin"}));
}

TEST_F(CalendarOperations, ListingsAreCapped) {
  store_->edit([](auto& s) {
    // Stored in reverse time order: e0 starts at 3500 and e249 at 1010. Finding e249 in front
    // shows that the sort comes before the cut to 20; a cut made first would keep e0 to e19.
    for (int i = 0; i < 250; ++i) s.events.push_back(event("e" + std::to_string(i), 1000 + (250 - i) * 10, 5000));
  });
  auto events = calendar_.read_calendar_events(0, 3'600'000);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 20u);
  EXPECT_EQ(events->front().id, "e249");  // the earliest come first

  // The caller's limit holds up to 200, and a larger one is lowered without an error: 1 gives 1,
  // 200 gives 200, and 500 gives 200 of the 250 events.
  for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{200}, std::uint64_t{500}}) {
    auto items = calendar_.read_calendar_items(0, 10'000, std::nullopt, limit);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), std::min<std::uint64_t>(limit, 200));
  }
  // An unknown calendar is an error of the missing kind, while a known calendar without events
  // gives an empty list.
  auto missing = calendar_.read_calendar_items(0, 10'000, std::string("nope"), 10);
  EXPECT_EQ(missing.error().text(), "calendar_not_found");
  EXPECT_TRUE(missing.error().is(core::ErrorKind::missing));
  auto one = calendar_.read_calendar_items(0, 10'000, std::string("other"), 10);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->empty());
}

// The two occurrences share one identifier and lie a day apart, so the start time is what tells
// them apart.
TEST_F(CalendarOperations, OccurrencesAreFoundByExactStart) {
  store_->edit([](auto& s) {
    s.events = {event("series", 3'600'000, 7'200'000, false, 3'600'000),
                event("series", 90'000'000, 93'600'000, false, 90'000'000)};
  });
  auto second = calendar_.read_calendar_event("series", 90'000'000);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->startMs, 90'000'000);
  // One millisecond off on either side finds nothing: the nearest occurrence is not taken instead.
  EXPECT_EQ(calendar_.read_calendar_event("series", 90'000'001).error().text(), "event_not_found");
  EXPECT_EQ(calendar_.read_calendar_event("series", 89'999'999).error().text(), "event_not_found");
  // Without a start the answer is the earliest occurrence, here also the one stored first.
  auto first = calendar_.read_calendar_event("series", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->startMs, 3'600'000);
  EXPECT_EQ(calendar_.read_calendar_event("nope", std::nullopt).error().text(), "event_not_found");
  // At the ends of the time range the search window is cut, not wrapped.
  EXPECT_EQ(calendar_.read_calendar_event("series", std::numeric_limits<std::int64_t>::max()).error().text(),
            "event_not_found");
  EXPECT_EQ(calendar_.read_calendar_event("series", std::numeric_limits<std::int64_t>::min()).error().text(),
            "event_not_found");
}

// A patch laid over an event from S to E, with either the dates that must result or the error. The
// error text is compared just for cases without dates.
struct UpdateCase {
  const char* what;
  wendle::EventPatch patch;
  std::optional<std::pair<std::int64_t, std::int64_t>> dates;  // nullopt: refused
  std::string error = "";
};

TEST(EventFieldsForUpdate, DatesFollowTheRules) {
  // The event lasts H, one hour. Moving its start alone to S + H, 13600000, must carry the end
  // along to 17200000.
  constexpr std::int64_t S = 10'000'000, E = 13'600'000, H = 3'600'000;
  // The end rule depends on what is given. With both dates the end may equal the start, but an end
  // given alone must lie after the stored start. The two shifts at the limits must be refused
  // because moving the end, or working out the shift, would leave the 64-bit range.
  const std::vector<UpdateCase> cases = {
      {"start only keeps the duration", {{}, S + H, {}, {}, {}}, std::pair{S + H, E + H}},
      {"start earlier", {{}, S - H, {}, {}, {}}, std::pair{S - H, E - H}},
      {"start and equal end", {{}, S, S, {}, {}}, std::pair{S, S}},
      {"end before given start", {{}, S, S - 1, {}, {}}, std::nullopt, "event_end_not_after_start"},
      {"end only, after start", {{}, {}, S + 1, {}, {}}, std::pair{S, S + 1}},
      {"end only, equal to start", {{}, {}, S, {}, {}}, std::nullopt, "event_end_not_after_start"},
      {"nothing", {"t", {}, {}, {}, {}}, std::pair{S, E}},
      {"shift past the time range",
       {{}, std::numeric_limits<std::int64_t>::max(), {}, {}, {}},
       std::nullopt,
       "event_time_out_of_range"},
      {"shift below the time range",
       {{}, std::numeric_limits<std::int64_t>::min(), {}, {}, {}},
       std::nullopt,
       "event_time_out_of_range"},
  };
  for (const auto& c : cases) {
    auto out = wendle::apply_event_fields_for_update(c.patch, S, E);
    if (!c.dates) {
      EXPECT_EQ(out.error().text(), c.error) << c.what;
      EXPECT_TRUE(out.error().is(core::ErrorKind::invalid)) << c.what;
      continue;
    }
    ASSERT_TRUE(out) << c.what << ": " << out.error();
    // The result may leave a date empty when it does not change, so the stored date stands in for
    // it.
    EXPECT_EQ(out->startMs.value_or(S), c.dates->first) << c.what;
    EXPECT_EQ(out->endMs.value_or(E), c.dates->second) << c.what;
  }
}

// The steps build on each other: the event moved first is the one that the later updates and the
// delete work on.
TEST_F(CalendarOperations, WritesGoThroughTheStore) {
  store_->edit([](auto& s) { s.events = {event("E", 10'000'000, 13'600'000)}; });
  // Only the start and the location are given, so the end moves by the same 3600000, from 13600000
  // to 17200000.
  auto moved = calendar_.change_calendar_event(
      wendle::CalendarUpdate{"E", std::nullopt, {std::nullopt, 13'600'000, std::nullopt, "room", std::nullopt}});
  ASSERT_TRUE(moved) << moved.error();
  const auto& item = std::get<wendle::CalendarSaved>(*moved).item;
  EXPECT_EQ(item.startMs, 13'600'000);
  EXPECT_EQ(item.endMs, 17'200'000);
  EXPECT_EQ(item.location, "room");

  // The end equals the start saved by the move above. Against the first start, 10000000, it would
  // be accepted, so the refusal shows that the move was stored.
  auto refused = calendar_.change_calendar_event(
      wendle::CalendarUpdate{"E", std::nullopt, {std::nullopt, std::nullopt, 13'600'000, std::nullopt, std::nullopt}});
  EXPECT_EQ(refused.error().text(), "event_end_not_after_start");
  // With both dates given an event of no length is allowed, so 1 and 1 are saved as they are.
  EXPECT_EQ(std::get<wendle::CalendarSaved>(*calendar_.change_calendar_event(wendle::CalendarUpdate{
                                                "E", std::nullopt, {std::nullopt, 1, 1, std::nullopt, std::nullopt}}))
                .item.endMs,
            1);

  auto created = calendar_.change_calendar_event(wendle::CalendarCreate{std::nullopt, {"new", 5, 6, {}, "n"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(std::get<wendle::CalendarSaved>(*created).item.calendarId, "work");
  EXPECT_EQ(std::get<wendle::CalendarSaved>(*created).item.notes, "n");

  // The answer to a delete carries the title of the event that is gone, and the read after it
  // proves the removal.
  auto deleted = calendar_.change_calendar_event(wendle::CalendarDelete{"E", std::nullopt});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(std::get<wendle::CalendarDeleted>(*deleted).title, "title of E");
  EXPECT_EQ(calendar_.read_calendar_event("E", std::nullopt).error().text(), "event_not_found");

  // Failures are set under the name of a store operation, and the text must reach the caller
  // unchanged.
  store_->edit([](auto& s) { s.failures["save_new_event"] = core::Error("The calendar is full."); });
  EXPECT_EQ(calendar_.change_calendar_event(wendle::CalendarCreate{std::nullopt, {"x", 1, 2, {}, {}}}).error().text(),
            "The calendar is full.");
}

// The recorded answer is 2 while none has arrived, 0 after a refusal and 1 after a grant. Asking
// alone does not change it.
TEST_F(CalendarOperations, AccessAnswerIsRecordedWhenItArrives) {
  EXPECT_EQ(calendar_.get_calendar_request_answer(), 2);
  ASSERT_TRUE(calendar_.request_calendar_access());
  EXPECT_EQ(calendar_.get_calendar_request_answer(), 2);
  // The answer may come from any thread.
  std::thread([&] { store_->answer_pending_requests(false); }).join();
  EXPECT_EQ(calendar_.get_calendar_request_answer(), 0);
  // A second request can replace an earlier refusal, so 0 becomes 1.
  ASSERT_TRUE(calendar_.request_calendar_access());
  store_->answer_pending_requests(true);
  EXPECT_EQ(calendar_.get_calendar_request_answer(), 1);
}

TEST_F(CalendarOperations, CalendarListMarksTheDefault) {
  auto calendars = calendar_.list_calendars();
  ASSERT_TRUE(calendars);
  ASSERT_EQ(calendars->size(), 2u);
  EXPECT_TRUE((*calendars)[0].isDefault);
  EXPECT_FALSE((*calendars)[1].isDefault);
  // With no default in the store no calendar is marked; the first one does not take its place.
  store_->edit([](auto& s) { s.default_calendar.reset(); });
  calendars = calendar_.list_calendars();
  ASSERT_TRUE(calendars);
  EXPECT_FALSE((*calendars)[0].isDefault);
}

}  // namespace
