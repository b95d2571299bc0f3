// Calendar files of the shapes other programs write, and what they must give.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "calendar_test_home.h"
#include "env_assist_calendar/env_assist_calendar.h"
#include "env_assist_calendar/ical_folder_store.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;

// Seconds of a UTC wall-clock time, in ms.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
  // Zeroing the struct also sets the seconds, which are not filled in below.
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  // timegm reads the fields as UTC whatever the local zone is; mktime would shift the expected
  // values in tests that set another zone.
  return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

using calendar_test::read_file;
using calendar_test::write_file;

// A folder of its own, with its own HOME and XDG folders, and the local zone
// set for the test (restored after it).
class Folder {
 public:
  // The home and the zone are in place before the folder is made, and before calendar() opens a
  // store that reads local times.
  explicit Folder(const char* tz = "UTC") : home_("ical-shapes"), zone_(tz) {
    folder_ = home_.path() / "calendars";
    fs::create_directories(folder_);
  }
  const fs::path& path() const { return folder_; }
  wendle::EnvAssistCalendar calendar() {
    // A new store on each call, so nothing indexed by an earlier one is carried over. A calendar
    // returned earlier keeps its own store alive through its lambda.
    store_ = std::make_shared<wendle::IcalFolderCalendarStore>(folder_);
    return wendle::EnvAssistCalendar(
        [store = store_]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  }

 private:
  // Members end in reverse order: store_ is let go first, then the zone and last the home.
  calendar_test::TempHome home_;
  calendar_test::LocalZone zone_;
  fs::path folder_;
  std::shared_ptr<wendle::IcalFolderCalendarStore> store_;
};

// The body must end with CRLF, or its last line would run into END:VCALENDAR.
std::string calendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// What a shape test compares: id, start and end. Titles and the all-day flag are not looked at.
struct Expected {
  std::string id;
  std::int64_t startMs;
  std::int64_t endMs;
  bool operator==(const Expected&) const = default;
};

// gtest uses this to print an occurrence when two lists differ; otherwise it would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << e.id << " " << e.startMs << ".." << e.endMs;
}

// One row of the table: a file, the local zone it is read in, a range with a limit, and the
// occurrences expected, in the order they must come.
struct Shape {
  const char* name;
  const char* tz;
  std::string file;
  std::int64_t fromMs;
  std::int64_t toMs;
  std::uint64_t limit;
  std::vector<Expected> occurrences;
};

// Its rules begin on 29 March 2020, so for an earlier date this definition alone gives no summer
// time.
const char* kBerlinFrom2020 =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20200329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20201025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Builds the table for the first test. Instants are written with utc(), so a row reads as the
// file's local time worked out by hand.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  // A daily all-day series: the day that ends where the range begins takes
  // no place of the limit.
  {
    Shape s{"daily all-day series, a year", "UTC",
            calendar("BEGIN:VEVENT\r\nUID:daily\r\nDTSTART;VALUE=DATE:20240101\r\nRRULE:FREQ=DAILY\r\n"
                     "SUMMARY:Daily\r\nEND:VEVENT\r\n"),
            utc(2024, 3, 1), utc(2025, 3, 1), 200, {}};
    // The 29 February occurrence ends at 1 March 00:00, where the range starts. If it took a
    // place, the limit of 200 would stop a day early; as it is, the last one is 16 September.
    for (int i = 0; i < 200; ++i) s.occurrences.push_back({"daily", utc(2024, 3, 1) + i * kDay, utc(2024, 3, 2) + i * kDay});
    out.push_back(s);
  }
  // The rule has no end, so the range and the limit must stop it. The occurrence from 04:00 to
  // 05:00 only touches the range; of those at 05:00, 06:00 and 07:00 the limit leaves the first.
  out.push_back({"limit 1 over three hourly occurrences", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:hourly\r\nDTSTART:20240301T000000Z\r\nDURATION:PT1H\r\n"
                          "RRULE:FREQ=HOURLY\r\nSUMMARY:H\r\nEND:VEVENT\r\n"),
                 utc(2024, 3, 1, 5), utc(2024, 3, 1, 8), 1, {{"hourly", utc(2024, 3, 1, 5), utc(2024, 3, 1, 6)}}});
  // Vancouver is eight hours behind UTC in December, so 12:00 is 20:00Z. Each period has its own
  // length, three hours by its end and two by PT2H, not the event's 30 minutes. The file defines
  // no such zone; the name has to be enough.
  out.push_back({"extra periods in their own zone, end and length", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:periods\r\nDTSTART:20231201T100000Z\r\nDTEND:20231201T103000Z\r\n"
                          "RDATE;VALUE=PERIOD;TZID=America/Vancouver:20231213T120000/20231213T150000\r\n"
                          "RDATE;VALUE=PERIOD;TZID=America/Vancouver:20231214T120000/PT2H\r\n"
                          "SUMMARY:P\r\nEND:VEVENT\r\n"),
                 utc(2023, 12, 1), utc(2023, 12, 20), 200,
                 {{"periods", utc(2023, 12, 1, 10), utc(2023, 12, 1, 10, 30)},
                  {"periods", utc(2023, 12, 13, 20), utc(2023, 12, 13, 23)},
                  {"periods", utc(2023, 12, 14, 20), utc(2023, 12, 14, 22)}}});
  // The older copy gives nothing at all, not even its 10:00 starts. The newer one counts 1 to 4
  // January at 11:00 and excepts the 2nd.
  out.push_back({"the copy with the highest SEQUENCE supersedes", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:twin\r\nSEQUENCE:0\r\nDTSTART:20240101T100000Z\r\nDURATION:PT1H\r\n"
                          "RRULE:FREQ=DAILY;COUNT=4\r\nSUMMARY:Old\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:twin\r\nSEQUENCE:2\r\nDTSTART:20240101T110000Z\r\nDURATION:PT1H\r\n"
                          "RRULE:FREQ=DAILY;COUNT=4\r\nEXDATE:20240102T110000Z\r\nSUMMARY:New\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200,
                 {{"twin", utc(2024, 1, 1, 11), utc(2024, 1, 1, 12)},
                  {"twin", utc(2024, 1, 3, 11), utc(2024, 1, 3, 12)},
                  {"twin", utc(2024, 1, 4, 11), utc(2024, 1, 4, 12)}}});
  // Midnight of 2 January in Berlin is 23:00Z on the 1st. Compared as an instant it would miss the
  // day it means, so the date as written is what matches: the 2nd goes and the 5th comes, sorted
  // after the 3rd.
  out.push_back({"an all-day series moved by a date-time RECURRENCE-ID", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:allday\r\nDTSTART;VALUE=DATE:20240101\r\nDTEND;VALUE=DATE:20240102\r\n"
                          "RRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:Off\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:allday\r\nRECURRENCE-ID;TZID=Europe/Berlin:20240102T000000\r\n"
                          "DTSTART;VALUE=DATE:20240105\r\nDTEND;VALUE=DATE:20240106\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200,
                 {{"allday", utc(2024, 1, 1), utc(2024, 1, 2)},
                  {"allday", utc(2024, 1, 3), utc(2024, 1, 4)},
                  {"allday", utc(2024, 1, 5), utc(2024, 1, 6)}}});
  // Written by programs that store every exception as a date-time: the day
  // is what is excepted, whatever the zone.
  out.push_back({"an all-day series with date-time EXDATEs", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:skips\r\nDTSTART;VALUE=DATE:20240101\r\nDTEND;VALUE=DATE:20240102\r\n"
                          "RRULE:FREQ=DAILY;COUNT=4\r\nEXDATE;TZID=Europe/Berlin:20240102T000000\r\n"
                          "EXDATE:20240103T000000Z\r\nSUMMARY:Off\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200,
                 {{"skips", utc(2024, 1, 1), utc(2024, 1, 2)}, {"skips", utc(2024, 1, 4), utc(2024, 1, 5)}}});
  // 10:00 in July is 08:00Z in both years. For 2016 the file's own definition has no rule yet, so
  // summer time has to come from the zone's name.
  out.push_back({"a zone name whose VTIMEZONE begins after the event", "UTC",
                 calendar(std::string(kBerlinFrom2020) +
                          "BEGIN:VEVENT\r\nUID:berlin2016\r\nDTSTART;TZID=Europe/Berlin:20160701T100000\r\n"
                          "DTEND;TZID=Europe/Berlin:20160701T110000\r\nSUMMARY:B\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:berlin2021\r\nDTSTART;TZID=Europe/Berlin:20210701T100000\r\n"
                          "DTEND;TZID=Europe/Berlin:20210701T110000\r\nSUMMARY:B\r\nEND:VEVENT\r\n"),
                 utc(2016, 1, 1), utc(2022, 1, 1), 200,
                 {{"berlin2016", utc(2016, 7, 1, 8), utc(2016, 7, 1, 9)},
                  {"berlin2021", utc(2021, 7, 1, 8), utc(2021, 7, 1, 9)}}});
  // No VTIMEZONE comes with the name, which is not an IANA one; 09:00 must still become 17:00Z,
  // eight hours later.
  out.push_back({"a Windows zone name", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:pacific\r\nDTSTART;TZID=Pacific Standard Time:20240110T090000\r\n"
                          "DTEND;TZID=Pacific Standard Time:20240110T100000\r\nSUMMARY:W\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 10), utc(2024, 1, 11), 200,
                 {{"pacific", utc(2024, 1, 10, 17), utc(2024, 1, 10, 18)}}});
  // Local time less the offset is UTC: 09:00 is 00:00Z in Tokyo and 14:00Z in New York. The range
  // opens a day early because 08:00 on 1 January in Tokyo is 23:00Z on 31 December.
  for (const auto& [tz, offset_h] : {std::pair{"Asia/Tokyo", 9}, std::pair{"America/New_York", -5}}) {
    out.push_back({"floating times and dates in the local zone", tz,
                   calendar("BEGIN:VEVENT\r\nUID:floating\r\nDTSTART:20240110T090000\r\nDTEND:20240110T100000\r\n"
                            "SUMMARY:F\r\nEND:VEVENT\r\n"
                            "BEGIN:VEVENT\r\nUID:date\r\nDTSTART;VALUE=DATE:20240112\r\nSUMMARY:D\r\nEND:VEVENT\r\n"
                            "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTART:20240101T080000\r\nDURATION:PT1H\r\n"
                            "RRULE:FREQ=WEEKLY;COUNT=2\r\nSUMMARY:R\r\nEND:VEVENT\r\n"),
                   utc(2024, 1, 1) - kDay, utc(2024, 1, 14), 200,
                   {{"weekly", utc(2024, 1, 1, 8) - offset_h * kHour, utc(2024, 1, 1, 9) - offset_h * kHour},
                    {"weekly", utc(2024, 1, 8, 8) - offset_h * kHour, utc(2024, 1, 8, 9) - offset_h * kHour},
                    {"floating", utc(2024, 1, 10, 9) - offset_h * kHour, utc(2024, 1, 10, 10) - offset_h * kHour},
                    {"date", utc(2024, 1, 12) - offset_h * kHour, utc(2024, 1, 13) - offset_h * kHour}}});
  }
  // Both top-level calendars of the file are read. An event without an end or a duration has its
  // start as its end, and is still found in the range.
  out.push_back({"a file of two calendars", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:first\r\nDTSTART:20240105T100000Z\r\nSUMMARY:1\r\nEND:VEVENT\r\n") +
                     calendar("BEGIN:VEVENT\r\nUID:second\r\nDTSTART:20240106T100000Z\r\nSUMMARY:2\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200,
                 {{"first", utc(2024, 1, 5, 10), utc(2024, 1, 5, 10)},
                  {"second", utc(2024, 1, 6, 10), utc(2024, 1, 6, 10)}}});
  return out;
}

TEST(IcalShapes, EachShapeGivesItsOccurrences) {
  for (const auto& shape : shapes()) {
    // Two rows share a name, so the zone is needed to tell which one failed.
    SCOPED_TRACE(std::string(shape.name) + " in " + shape.tz);
    // A folder for each row, ended with it, so files and local zone do not carry over to the next
    // row.
    Folder folder(shape.tz);
    write_file(folder.path() / "shape.ics", shape.file);
    auto cal = folder.calendar();
    // Title and calendar do not matter here, but the limit does: two rows hold more occurrences in
    // their range than it allows.
    auto items = cal.read_calendar_items(shape.fromMs, shape.toMs, std::nullopt, shape.limit);
    ASSERT_TRUE(items) << items.error();
    std::vector<Expected> got;
    for (const auto& item : *items) got.push_back({item.id, item.startMs, item.endMs});
    EXPECT_EQ(got, shape.occurrences);
  }
}

TEST(IcalShapes, WhatIsDroppedOrUnknownIsSaid) {
  Folder folder;
  // Three kinds of flaw in one file: a rule with an unknown frequency, an empty LOCATION, and a
  // zone name that nothing defines. The first and the last must be logged.
  write_file(folder.path() / "rules.ics",
             calendar("BEGIN:VEVENT\r\nUID:bad-rule\r\nDTSTART:20240105T100000Z\r\nRRULE:FREQ=SOMETIMES\r\n"
                      "LOCATION:\r\nSUMMARY:Once\r\nEND:VEVENT\r\n"
                      "BEGIN:VEVENT\r\nUID:nowhere\r\nDTSTART;TZID=Mars/Olympus:20240106T100000\r\n"
                      "SUMMARY:Far\r\nEND:VEVENT\r\n"));
  auto cal = folder.calendar();
  // Capturing starts after the store is made and before the first request, which is what reads the
  // file.
  testing::internal::CaptureStderr();
  auto items = cal.read_calendar_items(utc(2024, 1, 1), utc(2024, 2, 1), std::nullopt, 200);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(items) << items.error();
  // The event stays, without its rule; the unknown zone reads as UTC.
  ASSERT_EQ(items->size(), 2u);
  // Without its rule the event is a single one on 5 January.
  EXPECT_FALSE((*items)[0].recurring);
  EXPECT_EQ((*items)[1].startMs, utc(2024, 1, 6, 10));
  // The message must name the file and the event's UID, so that a user can find what was dropped.
  EXPECT_NE(log.find((folder.path() / "rules.ics").string() + ": event \"bad-rule\": dropped:"), std::string::npos)
      << log;
  EXPECT_NE(log.find("RRULE"), std::string::npos) << log;
  EXPECT_NE(log.find("unknown time zone \"Mars/Olympus\""), std::string::npos) << log;
  EXPECT_EQ(log.find("LOCATION"), std::string::npos) << log;  // an empty text is no loss
  // Said once, when the file is read, not on every request.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cal.read_calendar_items(utc(2024, 1, 1), utc(2024, 2, 1), std::nullopt, 200));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(IcalShapes, AFileTooLargeForACalendarIsSkippedAndSaid) {
  Folder folder;
  write_file(folder.path() / "small.ics", calendar(""));
  {
    // Sparse: nothing of it is ever read.
    std::ofstream big(folder.path() / "huge.ics", std::ios::binary);
    // The inner scope closes the stream, so these bytes are on disk before the file is resized.
    big << "BEGIN:VCALENDAR\r\n";
  }
  // Grows the file to 2 GiB, or 2,147,483,648 bytes. The wide type matters: 2 << 30 does not fit
  // in a 32-bit int.
  fs::resize_file(folder.path() / "huge.ics", std::uintmax_t{2} << 30);
  auto cal = folder.calendar();
  testing::internal::CaptureStderr();
  auto calendars = cal.list_calendars();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(calendars) << calendars.error();
  // The oversized file is left out, and the listing still succeeds with the other one.
  ASSERT_EQ(calendars->size(), 1u);
  EXPECT_EQ((*calendars)[0].id, "small");
  EXPECT_NE(log.find("huge.ics: larger than"), std::string::npos) << log;
}

// An invitation held by two calendars is two events with two ids.
TEST(IcalShapes, IdsNameOneEventOfOneCalendar) {
  Folder folder;
  // The same UID goes into both files, so the UID alone can't tell the two events apart.
  const std::string invite = "BEGIN:VEVENT\r\nUID:invite\r\nDTSTART:20240105T100000Z\r\nDTEND:20240105T110000Z\r\n"
                             "SUMMARY:Meeting\r\nEND:VEVENT\r\n";
  write_file(folder.path() / "home.ics",
             calendar(invite + "BEGIN:VEVENT\r\nUID:only-home\r\nDTSTART:20240106T100000Z\r\nSUMMARY:Own\r\nEND:VEVENT\r\n"));
  write_file(folder.path() / "work.ics", calendar(invite));
  auto cal = folder.calendar();
  auto items = cal.read_calendar_items(utc(2024, 1, 1), utc(2024, 2, 1), std::nullopt, 200);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  // A UID held by two calendars gets the calendar id in front. Both start at 10:00 on 5 January,
  // and home comes before work.
  EXPECT_EQ((*items)[0].id, "home/invite");
  EXPECT_EQ((*items)[1].id, "work/invite");
  EXPECT_EQ((*items)[2].id, "only-home");  // a UID no other calendar holds stays the id
  // Kept to show that a change made through the home id leaves the other file's bytes alone.
  const std::string work_before = read_file(folder.path() / "work.ics");

  auto changed = cal.change_calendar_event(
      wendle::CalendarUpdate{"home/invite", std::nullopt, {"Moved meeting", {}, {}, {}, {}}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(std::get<wendle::CalendarSaved>(*changed).item.id, "home/invite");
  EXPECT_EQ(cal.read_calendar_event("home/invite", std::nullopt)->title, "Moved meeting");
  EXPECT_EQ(cal.read_calendar_event("work/invite", std::nullopt)->title, "Meeting");
  // An event that does not repeat can also be asked for with its own start as the occurrence.
  EXPECT_EQ(cal.read_calendar_event("work/invite", utc(2024, 1, 5, 10))->calendarId, "work");
  EXPECT_EQ(read_file(folder.path() / "work.ics"), work_before);
  // The bare UID names neither alone.
  EXPECT_EQ(cal.read_calendar_event("invite", std::nullopt).error(), "event_not_found");
  // This leaves the UID in one calendar, so its id becomes the bare UID again and home/invite
  // stops working. Ids kept from before a delete may therefore have to be read again.
  ASSERT_TRUE(cal.change_calendar_event(wendle::CalendarDelete{"work/invite", std::nullopt}));
  EXPECT_EQ(cal.read_calendar_event("home/invite", std::nullopt).error(), "event_not_found");
  EXPECT_EQ(cal.read_calendar_event("invite", std::nullopt)->title, "Moved meeting");
}

// Bytes another program wrote, which a re-serialised file would change.
const std::string kOthers =
    "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\nSUMMARY:Trailing   \r\n"
    "LOCATION:\r\nDESCRIPTION:\r\nX-SOMETHING;X-P=1:odd \\, value\r\nEND:VEVENT\r\n";
// The end, 09:00, lies before the start, 10:00, as a file from elsewhere may have it.
const std::string kTarget =
    "BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20240102T100000Z\r\nDTEND:20240102T090000Z\r\nSUMMARY:Backwards\r\n"
    "END:VEVENT\r\n";
// Five days, 3 to 7 January, each at 10:00Z. The empty LOCATION matters for the check on
// X-LIC-ERROR below.
const std::string kSeries =
    "BEGIN:VEVENT\r\nUID:c\r\nDTSTART:20240103T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
    "SUMMARY:Daily\r\nLOCATION:\r\nEND:VEVENT\r\n";
// The two spaces after Mine are part of the bytes that a write must keep.
const std::string kHead = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other//EN\r\nX-WR-CALNAME:Mine  \r\n";
const std::string kTail = "END:VCALENDAR\r\n";

TEST(IcalWrites, AWriteChangesOnlyTheEventItWrites) {
  Folder folder;
  const fs::path file = folder.path() / "mine.ics";
  // The event to be changed stands in the middle, so text before it and after it can both be
  // checked.
  write_file(file, kHead + kOthers + kTarget + kSeries + kTail);
  auto cal = folder.calendar();

  // A title update of an event whose end lies before its start.
  auto renamed = cal.change_calendar_event(wendle::CalendarUpdate{"b", std::nullopt, {"Renamed", {}, {}, {}, {}}});
  ASSERT_TRUE(renamed) << renamed.error();
  std::string text = read_file(file);
  ASSERT_TRUE(text.starts_with(kHead + kOthers)) << text;
  ASSERT_TRUE(text.ends_with(kSeries + kTail)) << text;
  // Cuts out the rewritten event: it starts after the untouched head, and its length is the whole
  // text less the parts known to be unchanged.
  const std::string written = text.substr((kHead + kOthers).size(), text.size() - (kHead + kOthers + kSeries + kTail).size());
  EXPECT_NE(written.find("SUMMARY:Renamed"), std::string::npos) << written;
  // A change of title alone neither checks nor repairs the dates; the backward end stays as it
  // was.
  EXPECT_NE(written.find("DTEND:20240102T090000Z"), std::string::npos) << written;
  // Its dates still need order.
  EXPECT_EQ(cal.change_calendar_event(wendle::CalendarUpdate{"b", std::nullopt, {{}, {}, utc(2024, 1, 2, 9, 30), {}, {}}})
                .error(),
            "event_end_not_after_start");

  // A new event goes in before the calendar's end, nothing else moves.
  const std::string before_create = read_file(file);
  auto created = cal.change_calendar_event(
      wendle::CalendarCreate{std::string("mine"), {"New", utc(2024, 1, 9, 10), utc(2024, 1, 9, 11), {}, {}}});
  ASSERT_TRUE(created) << created.error();
  text = read_file(file);
  // All of the earlier text but its last line, END:VCALENDAR. The new event must follow these
  // bytes directly.
  const std::string body = before_create.substr(0, before_create.size() - kTail.size());
  ASSERT_TRUE(text.starts_with(body)) << text;
  ASSERT_TRUE(text.ends_with(kTail));
  // The search begins where the old text ended, so it can match nothing but what was inserted.
  EXPECT_NE(text.find("SUMMARY:New", body.size()), std::string::npos);

  // One occurrence of the series moved: the series keeps its bytes, the
  // override goes in before the end.
  const std::string before_move = read_file(file);
  // Names the second occurrence by its start, 4 January at 10:00Z, and gives a new title while the
  // times stay.
  ASSERT_TRUE(cal.change_calendar_event(
      wendle::CalendarUpdate{"c", utc(2024, 1, 4, 10), {"Moved", {}, {}, {}, {}}}));
  text = read_file(file);
  ASSERT_TRUE(text.starts_with(before_move.substr(0, before_move.size() - kTail.size())));
  EXPECT_NE(text.find("RECURRENCE-ID:20240104T100000Z"), std::string::npos) << text;

  // A deleted occurrence changes the series' own text alone.
  ASSERT_TRUE(cal.change_calendar_event(wendle::CalendarDelete{"c", utc(2024, 1, 5, 10)}));
  text = read_file(file);
  // The check stops before the series this time, because its text gained an EXDATE line.
  ASSERT_TRUE(text.starts_with(kHead + kOthers)) << text;
  EXPECT_NE(text.find("EXDATE:20240105T100000Z"), std::string::npos) << text;
  // libical notes a property without a value as X-LIC-ERROR when it parses. The series has an
  // empty LOCATION, so writing out the parsed event could put such a line into the file.
  EXPECT_EQ(text.find("X-LIC-ERROR"), std::string::npos) << text;

  // And the index follows every write without reading the file again.
  auto items = cal.read_calendar_items(utc(2024, 1, 1), utc(2024, 1, 10), std::nullopt, 200);
  ASSERT_TRUE(items);
  std::vector<std::string> titles;
  // Hours since 1 January 00:00Z: 34 is 2 January at 10:00 and 202 is 9 January at 10:00. The
  // deleted 5 January would be 106.
  for (const auto& i : *items) titles.push_back(i.title + "@" + std::to_string((i.startMs - utc(2024, 1, 1)) / kHour));
  // The title has lost the three spaces that still stand after it in the file.
  EXPECT_EQ(titles, (std::vector<std::string>{"Trailing@10", "Renamed@34", "Daily@58", "Moved@82", "Daily@130",
                                              "Daily@154", "New@202"}));
  // A second store starts with no index and has to read the disk, so equal counts show that the
  // first one's index still agrees with the file.
  wendle::IcalFolderCalendarStore fresh(folder.path());
  auto reread = fresh.events_in_range(utc(2024, 1, 1), utc(2024, 1, 10), std::nullopt);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->size(), items->size());
}

// A writer killed at any moment leaves one whole version of the file.
TEST(IcalWrites, AFileIsWholeAfterTheWriterIsKilled) {
  Folder folder;
  const fs::path file = folder.path() / "mine.ics";
  std::string events;
  // Many events make each write longer, which gives the kill a better chance of landing inside
  // one.
  for (int i = 0; i < 2000; ++i) {
    events += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) + "\r\nDTSTART:20240101T100000Z\r\nSUMMARY:Event " +
              std::to_string(i) + "\r\nEND:VEVENT\r\n";
  }
  write_file(file, kHead + events + kTail);
  const std::string original = read_file(file);
  // The child goes on writing until it is killed, while the parent waits for the first write to
  // show.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    wendle::IcalFolderCalendarStore store(folder.path());
    for (int round = 0;; ++round) {
      // The event is looked up anew in each round, since the save before it has changed it.
      auto event = store.event_with_identifier("e1000");
      // _exit runs no destructors in the child, whose copy of folder stands for the directory the
      // parent still uses.
      if (!event || !*event) ::_exit(1);
      (void)store.save_occurrence(**event, {"Round " + std::to_string(round), {}, {}, {}, {}});
    }
  }
  // Once the child has written once: it is then in its next write, or
  // between two.
  while (read_file(file).find("SUMMARY:Round ") == std::string::npos) {
    int status = 0;
    // With WNOHANG, 0 means the child is still running. Without this check a child that ended
    // early would leave the loop waiting for good.
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the writer ended";
    std::this_thread::yield();
  }
  ::kill(child, SIGKILL);
  // This wait blocks until the child is gone, so the file can't change while it is read below.
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string text = read_file(file);
  // The text up to e1000 and from e1001 on must equal the original. Between them any round may
  // stand, as long as it is a whole one.
  const std::size_t at = original.find("BEGIN:VEVENT\r\nUID:e1000\r\n");
  const std::size_t next = original.find("BEGIN:VEVENT\r\nUID:e1001\r\n");
  ASSERT_TRUE(text.starts_with(original.substr(0, at)));
  ASSERT_TRUE(text.ends_with(original.substr(next)));
  EXPECT_NE(text.find("SUMMARY:Round "), std::string::npos);
}

}  // namespace

namespace {

// A calendar file past the size where a new event is appended, not the
// file written again.
std::string large_calendar() {
  // The padding is a VTODO, so it adds bytes but no event to the listings. Lines of 1008 bytes are
  // added until it reaches 17 MiB, or 17,825,792 bytes.
  std::string pad = "BEGIN:VTODO\r\nUID:pad\r\n";
  const std::string line = "X-PAD:" + std::string(1000, 'x') + "\r\n";
  while (pad.size() < (17u << 20)) pad += line;
  pad += "END:VTODO\r\n";
  return kHead + kOthers + pad + kTail;
}

}  // namespace

TEST(IcalWrites, ANewEventIsAppendedToALargeFile) {
  Folder folder;
  const fs::path file = folder.path() / "mine.ics";
  const std::string original = large_calendar();
  write_file(file, original);
  auto cal = folder.calendar();
  auto created = cal.change_calendar_event(
      wendle::CalendarCreate{std::string("mine"), {"Appended", utc(2024, 1, 9, 10), utc(2024, 1, 9, 11), {}, {}}});
  ASSERT_TRUE(created) << created.error();
  const std::string text = read_file(file);
  // The original stays whole with its END:VCALENDAR, so the new event comes after the calendar's
  // end and not before it as in a small file.
  ASSERT_TRUE(text.starts_with(original));
  const std::string added = text.substr(original.size());
  // The event arrives in a calendar of its own. This works because a file with several calendars
  // is read as one.
  EXPECT_TRUE(added.starts_with("BEGIN:VCALENDAR\r\n")) << added;
  EXPECT_TRUE(added.ends_with("END:VEVENT\r\nEND:VCALENDAR\r\n")) << added;

  // A writer cut short leaves an unclosed calendar at the end: what came
  // before still reads, and the next new event after it too.
  write_file(file, text + "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:torn\r\nDTSTART:2024");
  // A new store, as the file was changed behind the first one.
  auto again = folder.calendar();
  ASSERT_TRUE(again.change_calendar_event(
      wendle::CalendarCreate{std::string("mine"), {"After the cut", utc(2024, 1, 9, 12), utc(2024, 1, 9, 13), {}, {}}}));
  // Reads from the disk, so the appended text itself has to parse after the unclosed calendar.
  wendle::IcalFolderCalendarStore fresh(folder.path());
  auto events = fresh.events_in_range(utc(2024, 1, 1), utc(2024, 1, 10), std::nullopt);
  ASSERT_TRUE(events) << events.error();
  std::vector<std::string> titles;
  for (const auto& e : *events) titles.push_back(e.item.title);
  // The torn event is left out, and it does not swallow the calendar that was appended after it.
  EXPECT_EQ(titles, (std::vector<std::string>{"Trailing", "Appended", "After the cut"}));
}

// A file whose calendar was never closed (cut short by another program).
TEST(IcalWrites, AnUnclosedCalendarIsReadAndWrittenWithoutItsEnd) {
  Folder folder;
  const fs::path file = folder.path() / "cut.ics";
  // The same parts as in the other write tests, but without kTail.
  const std::string text = kHead + kOthers + kSeries;
  write_file(file, text);
  auto cal = folder.calendar();
  auto items = cal.read_calendar_items(utc(2024, 1, 1), utc(2024, 1, 10), std::nullopt, 200);
  ASSERT_TRUE(items) << items.error();
  // One single event and five days of the series.
  EXPECT_EQ(items->size(), 6u);
  // An override would go before the calendar's end, which is not there.
  EXPECT_FALSE(cal.change_calendar_event(wendle::CalendarUpdate{"c", utc(2024, 1, 4, 10), {"Moved", {}, {}, {}, {}}}));
  // A file this small takes a new event before END:VCALENDAR, so creating one fails for the same
  // reason as the override.
  EXPECT_FALSE(cal.change_calendar_event(
      wendle::CalendarCreate{std::string("cut"), {"New", utc(2024, 1, 9, 10), utc(2024, 1, 9, 11), {}, {}}}));
  // Refused writes leave the file byte for byte as it was.
  EXPECT_EQ(read_file(file), text);
  // The event's own text is still spliced in place.
  ASSERT_TRUE(cal.change_calendar_event(wendle::CalendarUpdate{"a", std::nullopt, {"Renamed", {}, {}, {}, {}}}));
  // Replacing an event's own text needs no END:VCALENDAR, so this change goes through, and the
  // head and the series around it stay.
  EXPECT_TRUE(read_file(file).starts_with(kHead));
  EXPECT_TRUE(read_file(file).ends_with(kSeries));
}

// A read-ahead told to stop leaves the file to the next request, which reads
// it whole.
TEST(IcalReadAhead, AStoppedReadingIsDoneAgainByTheNextRequest) {
  Folder folder;
  std::string events;
  // Enough events that an index left half built would show in the count at the end.
  for (int i = 0; i < 5000; ++i) {
    events += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) + "\r\nDTSTART:20240101T100000Z\r\nSUMMARY:E\r\nEND:VEVENT\r\n";
  }
  write_file(folder.path() / "many.ics", calendar(events));
  wendle::IcalFolderCalendarStore store(folder.path());
  // The callback says stop every time it is asked.
  store.prepare([] { return true; });
  auto found = store.events_in_range(utc(2024, 1, 1), utc(2024, 1, 2), std::nullopt);
  ASSERT_TRUE(found) << found.error();
  // The events all start at 10:00 on 1 January, so a complete reading returns every one of them; a
  // partial one taken as finished would give fewer.
  EXPECT_EQ(found->size(), 5000u);
}
