/*
 * Exercises a calendar store kept as a folder of .ics files, both directly and through
 * EnvAssistCalendar, which is handed the same store by a callback. Most tests share a fixture that
 * fills a temporary folder and opens one store on it; the rest build their own folder. A test
 * reads or writes through the store and then parses the file again from disk, so the answer given
 * and the bytes written are checked apart. Expected times are sums of UTC millisecond constants,
 * which keeps them independent of the store's own date arithmetic.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <libical/ical.h>

#include "calendar_file_events.h"
#include "calendar_test_home.h"
#include "env_assist_bridge/calendar/env_assist_calendar.h"
#include "env_assist_bridge/calendar/ical_folder_store.h"

namespace {

namespace fs = std::filesystem;

// Also the DTSTART of the "weekly" series, so its occurrences are written below as this value plus
// whole weeks.
constexpr std::int64_t kJan1_10h = 1'704'103'200'000;  // 2024-01-01T10:00:00Z
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kWeek = 7 * kDay;

// Fixes the name that TempHome asks for, so that the fixture can hold one as a plain
// default-constructed member.
class TempFolder : public calendar_test::TempHome {
 public:
  TempFolder() : TempHome("ical-store") {}
};

using calendar_test::read_file;
using calendar_test::write_file;

// One series, one zoned event and one all-day date, in that order; tests rely on it when they
// index the parsed file, where "weekly" is entry 0 and a newly written event becomes entry 3. The
// zone is defined in the file itself with a constant offset, so the "zoned" event needs no zone
// database.
const char* kPersonal =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nX-WR-CALNAME:Personal\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Fixed+02\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=10\r\nEXDATE:20240115T100000Z\r\nSUMMARY:Planning\r\nLOCATION:Room 4\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:zoned\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID=Fixed+02:20240102T120000\r\n"
    "DURATION:PT30M\r\nSUMMARY:Zoned\r\nURL:https://example.org/z\r\nDESCRIPTION:line one\\nline two\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:holiday\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;VALUE=DATE:20240103\r\nSUMMARY:Off\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Has neither events nor an X-WR-CALNAME, so a calendar made from it can take its title only from
// the file name.
const char* kBare = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nEND:VCALENDAR\r\n";

using calendar_test::reread;

// Holds one store on a freshly filled folder for each test; gtest builds a new fixture per test,
// so writes do not carry over.
class IcalFolderStore : public ::testing::Test {
 protected:
  // Five files, of which two must count as calendars. One of the others has the right extension
  // but no calendar in it; the last two hold valid calendar text and are to be passed over for
  // their names alone, a leading dot and a foreign extension.
  void SetUp() override {
    folder_ = temp_.path() / "calendars";
    fs::create_directories(folder_);
    write_file(folder_ / "personal.ics", kPersonal);
    write_file(folder_ / "b.ics", kBare);
    write_file(folder_ / "broken.ics", "not a calendar");
    write_file(folder_ / ".personal.ics.tmp.ics", kBare);
    write_file(folder_ / "notes.txt", kBare);
    store_ = std::make_shared<wendle::IcalFolderCalendarStore>(folder_);
  }

  // Lists the range over all calendars and keeps the starts of one id, in the order the store gave
  // them, so a comparison also checks the order.
  std::vector<std::int64_t> starts_of(const std::string& uid, std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> starts;
    auto events = store_->events_in_range(from, to, std::nullopt);
    EXPECT_TRUE(events) << events.error();
    for (const auto& e : *events) {
      if (e.item.id == uid) starts.push_back(e.item.startMs);
    }
    return starts;
  }

  // Declared first and therefore destroyed last, after the store that works inside the folder.
  TempFolder temp_;
  fs::path folder_;
  std::shared_ptr<wendle::IcalFolderCalendarStore> store_;
};

TEST_F(IcalFolderStore, CalendarsAreTheReadableIcsFiles) {
  auto calendars = store_->calendars();
  ASSERT_TRUE(calendars) << calendars.error();
  // The order is fixed too: "b" comes before "personal", although the fixture wrote them the other
  // way round.
  ASSERT_EQ(calendars->size(), 2u);
  EXPECT_EQ((*calendars)[0].id, "b");
  // Without a calendar name in the file the id serves as the title; "personal" below takes its
  // title from X-WR-CALNAME.
  EXPECT_EQ((*calendars)[0].title, "b");
  EXPECT_EQ((*calendars)[1].id, "personal");
  EXPECT_EQ((*calendars)[1].title, "Personal");
  // With no choice stored anywhere, the first writable calendar of the listing is the default.
  // That is why the answer moves to "personal" once b.ics loses its write permission.
  EXPECT_EQ(store_->default_calendar_id().value(), "b");
  if (::geteuid() != 0) {  // the superuser may write anyway
    ::chmod((folder_ / "b.ics").c_str(), 0444);
    // Listed again by the same store: a change of mode leaves the contents alone and must still be
    // noticed.
    calendars = store_->calendars();
    ASSERT_TRUE(calendars);
    EXPECT_FALSE((*calendars)[0].writable);
    EXPECT_EQ(store_->default_calendar_id().value(), "personal");
  }
}

TEST_F(IcalFolderStore, RepeatingEventsExpandWithinTheRange) {
  // COUNT=10 weekly from 1 January, the third occurrence excepted.
  EXPECT_EQ(starts_of("weekly", kJan1_10h, kJan1_10h + 3 * kWeek),
            (std::vector<std::int64_t>{kJan1_10h, kJan1_10h + kWeek}));
  // The excepted date still uses up one of the ten, so the series ends at week 9, not week 10,
  // however far the range reaches.
  EXPECT_EQ(starts_of("weekly", kJan1_10h + 8 * kWeek, kJan1_10h + 52 * kWeek),
            (std::vector<std::int64_t>{kJan1_10h + 8 * kWeek, kJan1_10h + 9 * kWeek}));
  // An occurrence running at the start of the range overlaps it.
  EXPECT_EQ(starts_of("weekly", kJan1_10h + 30 * 60'000, kJan1_10h + kHour).size(), 1u);

  // Three days from Monday 10:00 hold one event of each kind, and the indexes below depend on
  // their order by start.
  auto events = store_->events_in_range(kJan1_10h, kJan1_10h + 3 * kDay, std::string("personal"));
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  const auto& zoned = (*events)[1].item;
  EXPECT_EQ(zoned.id, "zoned");
  EXPECT_EQ(zoned.startMs, kJan1_10h + kDay);  // 12:00 at +02:00
  // The file gives a DURATION of 30 minutes and no DTEND, so the end is computed from the start.
  EXPECT_EQ(zoned.endMs, kJan1_10h + kDay + 30 * 60'000);
  EXPECT_EQ(zoned.url, "https://example.org/z");
  EXPECT_EQ(zoned.notes, "line one\nline two");
  // A property the event does not have reads as an empty text.
  EXPECT_EQ(zoned.location, "");
  EXPECT_FALSE(zoned.recurring);
  const auto& holiday = (*events)[2].item;
  EXPECT_TRUE(holiday.allDay);
  // A date without DTEND lasts one day.
  EXPECT_EQ(holiday.endMs - holiday.startMs, kDay);
  EXPECT_TRUE((*events)[0].item.recurring);
  // The item's calendar field carries the title; the id in this folder would be "personal" in
  // lower case.
  EXPECT_EQ((*events)[0].item.calendar, "Personal");
}

TEST_F(IcalFolderStore, OneOccurrenceIsChangedOrRemovedAlone) {
  // The callback hands out the fixture's own store, so starts_of and the calendar see the same
  // state after each write.
  wendle::EnvAssistCalendar calendar(
      [store = store_]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  const std::int64_t second = kJan1_10h + kWeek;
  // The patch gives a title and a start but no end. The occurrence keeps its length of one hour,
  // so moving it from 10:00 to 11:00 puts the end at 12:00, which is second + 2 * kHour.
  auto changed = calendar.change_calendar_event(
      wendle::CalendarUpdate{"weekly", second, {"Moved planning", second + kHour, std::nullopt, std::nullopt, {}}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(std::get<wendle::CalendarSaved>(*changed).item.endMs, second + 2 * kHour);

  auto file = reread(folder_ / "personal.ics");
  // The three original events and one override. The override's RECURRENCE-ID keeps the start the
  // rule gives, not the new one, since that is what ties it to the series.
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[3].uid, "weekly");
  EXPECT_EQ(file[3].recurrence_id, second);
  EXPECT_EQ(file[3].summary, "Moved planning");
  EXPECT_EQ(file[0].summary, "Planning");

  // The moved occurrence is found at its new start; the others keep theirs.
  EXPECT_EQ(calendar.read_calendar_event("weekly", second + kHour)->title, "Moved planning");
  // The start the occurrence was moved away from must no longer answer, or one occurrence could be
  // reached by two times.
  EXPECT_EQ(calendar.read_calendar_event("weekly", second).error().text(), "event_not_found");
  EXPECT_EQ(calendar.read_calendar_event("weekly", kJan1_10h + 3 * kWeek)->title, "Planning");
  // Changing it again edits the same override.
  ASSERT_TRUE(calendar.change_calendar_event(
      wendle::CalendarUpdate{"weekly", second + kHour, {std::nullopt, {}, {}, "Room 9", {}}}));
  EXPECT_EQ(reread(folder_ / "personal.ics").size(), 4u);

  // Removing the moved occurrence drops the override and excepts its date.
  auto removed = calendar.change_calendar_event(wendle::CalendarDelete{"weekly", second + kHour});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(std::get<wendle::CalendarDeleted>(*removed).title, "Moved planning");
  file = reread(folder_ / "personal.ics");
  ASSERT_EQ(file.size(), 3u);
  // The file's own exception comes first and the new one is added after it. It is the original
  // start that is excepted; excepting the moved start would let the rule produce week 1 again.
  EXPECT_EQ(file[0].exdates, (std::vector<std::int64_t>{kJan1_10h + 2 * kWeek, second}));
  // Of weeks 0 to 3, week 1 was just deleted and week 2 was excepted from the beginning. Week 4 is
  // the end of the range, which does not belong to it.
  EXPECT_EQ(starts_of("weekly", kJan1_10h, kJan1_10h + 4 * kWeek),
            (std::vector<std::int64_t>{kJan1_10h, kJan1_10h + 3 * kWeek}));

  // A single event is removed whole.
  ASSERT_TRUE(calendar.change_calendar_event(wendle::CalendarDelete{"zoned", std::nullopt}));
  EXPECT_EQ(reread(folder_ / "personal.ics").size(), 2u);
}

TEST_F(IcalFolderStore, CreatedEventsAreWrittenAndKeepTheFileMode) {
  ::chmod((folder_ / "personal.ics").c_str(), 0640);
  // The start is 1.5 seconds past the hour, and the texts are not ASCII, so both must pass through
  // the file unchanged.
  auto saved = store_->save_new_event("personal", {"Lunch", kJan1_10h + 1500, kJan1_10h + kHour, "Café", "bring ☕"});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->item.startMs, kJan1_10h + 1500);  // milliseconds are kept
  EXPECT_EQ(saved->item.location, "Café");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "personal.ics").c_str(), &st), 0);
  // A write may put a new file in the place of the old one; the 0640 set above must be carried
  // over. The mask drops the bits that tell the file type.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto file = reread(folder_ / "personal.ics");
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[3].uid, saved->item.id);
  EXPECT_EQ(file[3].summary, "Lunch");
  auto found = store_->event_with_identifier(saved->item.id);
  // Two questions at once: the lookup did not fail, and it did find an event.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->item.notes, "bring ☕");

  EXPECT_EQ(store_->save_new_event("personal", {"Bad", kJan1_10h, kJan1_10h - 1000, {}, {}}).error().text(),
            wendle::kDatesInvertedText);
  // 2^62 ms lies some 146 million years ahead, where the four-digit year of an iCalendar time
  // cannot follow. The end is one millisecond later, so the order of the dates is not what is
  // refused.
  EXPECT_EQ(store_->save_new_event("personal", {"Far", std::int64_t{1} << 62, (std::int64_t{1} << 62) + 1, {}, {}})
                .error().text(),
            wendle::kTimeOutOfRangeText);
  // An id that looks like a path names no calendar, even though personal.ics exists.
  EXPECT_EQ(store_->save_new_event("../personal", {"x", 0, 1, {}, {}}).error().text(), "calendar_not_found");
  // Three original events and "Lunch"; the refused ones left nothing behind.
  EXPECT_EQ(reread(folder_ / "personal.ics").size(), 4u);
}

TEST_F(IcalFolderStore, MillisecondsSurviveSavingAndFindTheOccurrence) {
  wendle::EnvAssistCalendar calendar(
      [store = store_]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  // An iCalendar time holds whole seconds, so the 500 and 999 ms survive only if the store keeps
  // them beside it.
  auto created = calendar.change_calendar_event(
      wendle::CalendarCreate{std::string("personal"), {"Call", kJan1_10h + 500, kJan1_10h + kHour + 999, {}, {}}});
  ASSERT_TRUE(created) << created.error();
  const auto& item = std::get<wendle::CalendarSaved>(*created).item;
  EXPECT_EQ(item.startMs, kJan1_10h + 500);
  EXPECT_EQ(item.endMs, kJan1_10h + kHour + 999);
  // Read by the time the client just used, and by identifier.
  auto read = calendar.read_calendar_event(item.id, kJan1_10h + 500);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->endMs, kJan1_10h + kHour + 999);
  // The start must match to the millisecond: the same second without its 500 ms is another time.
  EXPECT_EQ(calendar.read_calendar_event(item.id, kJan1_10h).error().text(), "event_not_found");
  EXPECT_EQ(calendar.read_calendar_event(item.id, std::nullopt)->startMs, kJan1_10h + 500);
  // Times before 1970 keep theirs too.
  auto early = store_->save_new_event("personal", {"Old", -1'250, 250, {}, {}});
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(calendar.read_calendar_event(early->item.id, -1'250)->endMs, 250);

  // One occurrence of a series moved to a start with milliseconds.
  const std::int64_t second = kJan1_10h + kWeek;
  // The moved start is 250 ms off the rule's grid. The end follows by the same amount, and the
  // delete below must still except the whole-second start that the rule gives.
  ASSERT_TRUE(calendar.change_calendar_event(
      wendle::CalendarUpdate{"weekly", second, {std::nullopt, second + 250, std::nullopt, std::nullopt, {}}}));
  EXPECT_EQ(calendar.read_calendar_event("weekly", second + 250)->endMs, second + kHour + 250);
  ASSERT_TRUE(calendar.change_calendar_event(wendle::CalendarDelete{"weekly", second + 250}));
  EXPECT_EQ(starts_of("weekly", kJan1_10h, kJan1_10h + 4 * kWeek),
            (std::vector<std::int64_t>{kJan1_10h, kJan1_10h + 3 * kWeek}));
}

TEST_F(IcalFolderStore, ADeletedOccurrenceIsGoneForEveryOperation) {
  wendle::EnvAssistCalendar calendar(
      [store = store_]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  // Parses the file afresh at each call, so it shows what was written and not what the store
  // remembers. Entry 0 is the "weekly" series.
  auto exdates = [&] { return reread(folder_ / "personal.ics")[0].exdates; };
  // The first occurrence, named by its start.
  ASSERT_TRUE(calendar.change_calendar_event(wendle::CalendarDelete{"weekly", kJan1_10h}));
  const auto after_first = exdates();
  EXPECT_EQ(after_first, (std::vector<std::int64_t>{kJan1_10h + 2 * kWeek, kJan1_10h}));
  // A second delete of the same occurrence is an error and, as the comparison two lines down
  // shows, adds no second EXDATE.
  EXPECT_EQ(calendar.change_calendar_event(wendle::CalendarDelete{"weekly", kJan1_10h}).error().text(), "event_not_found");
  EXPECT_EQ(calendar.read_calendar_event("weekly", kJan1_10h).error().text(), "event_not_found");
  EXPECT_EQ(exdates(), after_first);
  // By identifier alone the series now begins with its second occurrence.
  EXPECT_EQ(calendar.read_calendar_event("weekly", std::nullopt)->startMs, kJan1_10h + kWeek);
  auto updated = calendar.change_calendar_event(
      wendle::CalendarUpdate{"weekly", std::nullopt, {"Renamed", std::nullopt, std::nullopt, std::nullopt, {}}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(std::get<wendle::CalendarSaved>(*updated).item.startMs, kJan1_10h + kWeek);
  EXPECT_EQ(starts_of("weekly", kJan1_10h, kJan1_10h + 2 * kWeek), (std::vector<std::int64_t>{kJan1_10h + kWeek}));
  // Without a start, a delete takes the first occurrence that still stands and not the series.
  // Week 1 goes, and since week 2 is excepted in the file, the next answer is week 3.
  auto removed = calendar.change_calendar_event(wendle::CalendarDelete{"weekly", std::nullopt});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(std::get<wendle::CalendarDeleted>(*removed).title, "Renamed");
  EXPECT_EQ(calendar.read_calendar_event("weekly", std::nullopt)->startMs, kJan1_10h + 3 * kWeek);
  EXPECT_EQ(exdates(), (std::vector<std::int64_t>{kJan1_10h + 2 * kWeek, kJan1_10h, kJan1_10h + kWeek}));

  // A series whose every occurrence was deleted is not found at all.
  write_file(folder_ / "b.ics",
             "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:pair\r\n"
             "DTSTAMP:20240101T000000Z\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\n"
             "RRULE:FREQ=DAILY;COUNT=2\r\nSUMMARY:Pair\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // b.ics was replaced behind the store's back after it had been read, so the store has to notice
  // the new contents. Two deletes use up both occurrences of COUNT=2; the third finds nothing
  // left.
  ASSERT_TRUE(calendar.change_calendar_event(wendle::CalendarDelete{"pair", std::nullopt}));
  ASSERT_TRUE(calendar.change_calendar_event(wendle::CalendarDelete{"pair", std::nullopt}));
  EXPECT_EQ(calendar.change_calendar_event(wendle::CalendarDelete{"pair", std::nullopt}).error().text(), "event_not_found");
  EXPECT_EQ(calendar.read_calendar_event("pair", std::nullopt).error().text(), "event_not_found");
}

TEST_F(IcalFolderStore, TextWithANulCharacterIsRefusedNotCut) {
  const auto before = read_file(folder_ / "personal.ics");
  // The length is given because a string built from a bare literal would end at the NUL: 5
  // letters, the NUL and 9 more characters make 15.
  auto saved = store_->save_new_event("personal", {std::string("Lunch\0 with Bob", 15), kJan1_10h, kJan1_10h + kHour,
                                                   {}, {}});
  EXPECT_FALSE(saved);
  // The same for a change of an existing event, here in its location.
  auto changed = store_->save_occurrence(store_->event_with_identifier("zoned")->value(),
                                         {{}, {}, {}, std::string("a\0b", 3), {}});
  EXPECT_FALSE(changed);
  // Byte for byte, so not even a time stamp may have been touched by the refused writes.
  EXPECT_EQ(read_file(folder_ / "personal.ics"), before);
}

// Series that began long ago answer for today as for their first week.
TEST(IcalFolderRepeats, OldAndFrequentSeriesAnswerAnyRange) {
  TempFolder temp;
  const fs::path folder = temp.path() / "calendars";
  fs::create_directories(folder);
  // The uid doubles as the summary, and the length is a DURATION, which the grid below takes as a
  // plain number.
  auto vevent = [](const std::string& uid, const std::string& start, const std::string& duration,
                   const std::string& rule) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + start +
           "\r\nDURATION:" + duration + "\r\nRRULE:" + rule + "\r\nSUMMARY:" + uid + "\r\nEND:VEVENT\r\n";
  };
  // The rules differ in what makes them costly or easy to get wrong: decades of hourly or minutely
  // steps, a COUNT that still runs in 2024 (ten million steps of 20 minutes are about 380 years),
  // one that ran out on its first day, and starts before 1970.
  write_file(folder / "old.ics",
             "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" +
                 vevent("hourly", "19900115T103000Z", "PT10M", "FREQ=HOURLY") +
                 vevent("seven", "19950301T000000Z", "PT1M", "FREQ=MINUTELY;INTERVAL=7") +
                 vevent("counted", "20200101T000000Z", "PT30S", "FREQ=MINUTELY;INTERVAL=20;COUNT=10000000") +
                 vevent("spent", "20200101T000000Z", "PT30S", "FREQ=MINUTELY;COUNT=1000") +
                 vevent("every3days", "19700101T111500Z", "PT1H", "FREQ=DAILY;INTERVAL=3") +
                 vevent("mondays", "19800107T120000Z", "PT1H", "FREQ=WEEKLY;BYDAY=MO,SA") +
                 vevent("monthly", "19600131T110000Z", "PT1H", "FREQ=MONTHLY;BYMONTHDAY=1") +
                 "END:VCALENDAR\r\n");
  wendle::IcalFolderCalendarStore store(folder);
  // 2024-06-01 (a Saturday) 10:15 to 13:15 UTC.
  constexpr std::int64_t kFrom = 1'717'236'900'000;
  constexpr std::int64_t kTo = kFrom + 3 * kHour;
  constexpr std::int64_t kMinute = 60'000;
  auto events = store.events_in_range(kFrom, kTo, std::nullopt);
  ASSERT_TRUE(events) << events.error();
  // Looking up an id that had no events creates an empty list, which is what the check of "spent"
  // reads.
  std::map<std::string, std::vector<std::int64_t>> starts;
  for (const auto& e : *events) starts[e.item.id].push_back(e.item.startMs);

  // Grid arithmetic, independent of the store: the starts of a series of
  // fixed step that fall in [from - duration, to) and so overlap the range.
  auto grid = [&](std::int64_t origin, std::int64_t step, std::int64_t duration) {
    std::vector<std::int64_t> out;
    // The division rounds down, so the first candidate may end before the range and is dropped in
    // the loop. For "hourly" it is 09:30, over at 09:40; 10:30, 11:30 and 12:30 remain.
    std::int64_t k = (kFrom - duration - origin) / step;
    for (std::int64_t t = origin + k * step; t < kTo; t += step) {
      if (t + duration > kFrom) out.push_back(t);
    }
    return out;
  };
  EXPECT_EQ(starts["hourly"], grid(632'399'400'000, kHour, 10 * kMinute));
  EXPECT_EQ(starts["seven"], grid(794'016'000'000, 7 * kMinute, kMinute));
  // A start falls exactly on 10:15, the beginning of the range; steps 0 to 25 of 7 minutes reach
  // minute 175 of 180, which makes 26.
  EXPECT_EQ(starts["seven"].size(), 26u);
  EXPECT_EQ(starts["counted"], grid(1'577'836'800'000, 20 * kMinute, 30'000));
  EXPECT_TRUE(starts["spent"].empty());
  EXPECT_EQ(starts["every3days"], grid(40'500'000, 3 * kDay, kHour));
  // The series began on a Monday, and only the SA of its BYDAY reaches this range.
  EXPECT_EQ(starts["mondays"], (std::vector<std::int64_t>{kFrom - 15 * kMinute + 2 * kHour}));  // Saturday noon
  EXPECT_EQ(starts["monthly"], (std::vector<std::int64_t>{1'717'239'600'000}));  // 1 June, 11:00
}

TEST(IcalFolderAccess, AskingCreatesTheFolderWithACalendar) {
  TempFolder temp;
  // Neither "new" nor "calendars" exists, so both levels have to be made.
  wendle::IcalFolderCalendarStore store(temp.path() / "new" / "calendars");
  EXPECT_EQ(store.authorization_status().value(), wendle::kCalendarNotDetermined);
  // Empty until the callback runs, which tells "not called" apart from "called with false". It is
  // checked right after the request returns.
  std::optional<bool> granted;
  ASSERT_TRUE(store.request_access([&](bool g) { granted = g; }));
  EXPECT_EQ(granted, true);
  EXPECT_EQ(store.authorization_status().value(), wendle::kCalendarFullAccess);
  EXPECT_EQ(store.default_calendar_id().value(), "calendar");
  EXPECT_EQ(store.calendars()->at(0).title, "Calendar");
  // Rests on TempHome pointing the data folder into its own directory.
  EXPECT_EQ(wendle::default_calendar_folder(), temp.path() / "xdg-data" / "tolvane" / "calendars");
}

// A folder that cannot be made (here a file stands where a folder would go;
// a read-only home alike) is the answer, naming the folder, not a refusal.
TEST(IcalFolderAccess, AFolderThatCannotBeMadeSaysWhereAndWhy) {
  TempFolder temp;
  std::ofstream(temp.path() / "home") << "a file, not a folder";
  const fs::path folder = temp.path() / "home" / "tolvane" / "calendars";
  wendle::IcalFolderCalendarStore store(folder);
  bool answered = false;
  auto asked = store.request_access([&](bool) { answered = true; });
  ASSERT_FALSE(asked);
  // The tail is the system's text for ENOTDIR, because "home" is a regular file in the middle of
  // the path.
  EXPECT_EQ(asked.error().text(), "the calendar folder " + folder.string() + " cannot be written: Not a directory");
  EXPECT_FALSE(answered);
  EXPECT_EQ(store.authorization_status().value(), wendle::kCalendarNotDetermined);
}

}  // namespace

// A small file that once stalled the bridge: two events with one UID; the one
// that counts starts in the year 226 (Europe/Berlin), ends in January 2026 and
// repeats every minute, so every occurrence runs for some eighteen centuries.
// Each occurrence that a listing gives is found again by its start.
TEST(IcalFolderRepeats, ListedOccurrencesOfAnAncientMinutelySeriesAreFound) {
  TempFolder temp;
  const fs::path folder = temp.path() / "calendars";
  fs::create_directories(folder);
  fs::copy_file(fs::path(WENDLE_SOURCE_DIR) / "tests/fixtures/calendar/calendar-timeout.ics", folder / "work.ics");
  auto store = std::make_shared<wendle::IcalFolderCalendarStore>(folder);
  wendle::EnvAssistCalendar calendar(
      [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  // 2026-01-01 to 2026-01-15, UTC.
  constexpr std::int64_t kFrom = 1'767'225'600'000;
  // Two neighbouring weeks and a range that overlaps the first and begins in the old year, so that
  // a lookup cannot lean on one particular range.
  for (const auto& [from, to] : {std::pair{kFrom, kFrom + kWeek}, std::pair{kFrom + kWeek, kFrom + 2 * kWeek},
                                 std::pair{kFrom - 3 * kDay, kFrom + kDay}}) {
    SCOPED_TRACE(from);
    auto items = calendar.read_calendar_items(from, to, std::nullopt, wendle::kCalendarItemsMax);
    ASSERT_TRUE(items) << items.error();
    ASSERT_FALSE(items->empty());
    // The first, middle and last entries stand for the whole list; with a single item all three
    // are index 0.
    for (std::size_t i : {std::size_t{0}, items->size() / 2, items->size() - 1}) {
      const auto& listed = (*items)[i];
      SCOPED_TRACE(listed.startMs);
      // Many occurrences run at the same moment here, so the start alone must pick out the listed
      // one, with its own end.
      auto found = calendar.read_calendar_event(listed.id, listed.startMs);
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->id, listed.id);
      EXPECT_EQ(found->startMs, listed.startMs);
      EXPECT_EQ(found->endMs, listed.endMs);
      EXPECT_EQ(found->title, listed.title);
    }
  }
}
