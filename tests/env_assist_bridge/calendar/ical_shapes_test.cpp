// Calendar files of the shapes other programs write, and what they must give.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calendar_rows.h"
#include "calendar_test_home.h"
#include "core/fd.h"
#include "env_assist_bridge/calendar/env_assist_calendar.h"
#include "env_assist_bridge/calendar/ical_file_index.h"
#include "env_assist_bridge/calendar/ical_folder_store.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kHour = 3'600'000;
// A day of 24 hours. Expectations across a clock change are spelled out with utc() instead, since
// a local day may have 23.
constexpr std::int64_t kDay = 86'400'000;

// Seconds of a UTC wall-clock time, in ms.
std::int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
  std::tm t{};
  // The fields of tm count years from 1900 and months from 0, so March 2024 is 124 and 2.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  // timegm reads the fields as UTC whatever the local zone is. mktime would not, and the tests
  // below run in several zones.
  return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

using calendar_test::read_file;
using calendar_test::write_file;

// A folder of its own, with its own HOME and XDG folders, and the local zone
// set for the test (restored after it).
class Folder {
 public:
  // The zone holds for as long as the object lives, so two Folders with different zones should not
  // overlap in time.
  explicit Folder(const char* tz = "UTC") : home_("ical-shapes"), zone_(tz) {
    folder_ = home_.path() / "calendars";
    fs::create_directories(folder_);
  }
  const fs::path& path() const { return folder_; }
  // Each call opens a new store, which has read nothing yet. The callback keeps its own reference,
  // so a calendar handed out earlier goes on with the store it was given.
  wendle::EnvAssistCalendar calendar() {
    store_ = std::make_shared<wendle::IcalFolderCalendarStore>(folder_);
    return wendle::EnvAssistCalendar(
        [store = store_]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  }

 private:
  calendar_test::TempHome home_;
  calendar_test::LocalZone zone_;
  fs::path folder_;
  std::shared_ptr<wendle::IcalFolderCalendarStore> store_;
};

// The body must be whole lines ending in CRLF. The three lines put before it make its first line
// number 4 of the file.
std::string calendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// An id ending in "*" stands for every id it begins; `texts` is title,
// location and notes joined by "|", left empty where they are not checked.
struct Expected {
  std::string id;
  std::int64_t startMs;
  std::int64_t endMs;
  std::string texts = "";
  // A match rather than a strict equality: an id pattern or an empty text fits many values. It
  // works with the pattern on either side, because EXPECT_EQ on vectors puts the actual items on
  // the left.
  bool operator==(const Expected& o) const {
    // "shape/twin#*" fits any id that begins with "shape/twin#". The star itself is cut off before
    // comparing.
    const bool id_fits = id.ends_with('*') ? o.id.starts_with(id.substr(0, id.size() - 1))
                         : o.id.ends_with('*')  ? id.starts_with(o.id.substr(0, o.id.size() - 1))
                                                : id == o.id;
    return id_fits && startMs == o.startMs && endMs == o.endMs && (texts.empty() || o.texts.empty() || texts == o.texts);
  }
};

// Lets gtest print readable items when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << e.id << " " << e.startMs << ".." << e.endMs << " [" << e.texts << "]";
}

// One calendar file, the local zone it is read in, one range with a limit, and the exact list of
// occurrences expected, in order. The members with defaults are for the few shapes that need more.
struct Shape {
  const char* name;
  const char* tz;
  std::string file;
  std::int64_t fromMs;
  std::int64_t toMs;
  std::uint64_t limit;
  std::vector<Expected> occurrences;
  // A second calendar beside "shape".
  std::string other_name = "";
  std::string other = "";
  // Ids that name no event to answer.
  std::vector<std::string> not_found = {};
  // Files other programs left in the folder.
  std::function<void(const fs::path&)> setup = {};
};

// An event with a title alone gives two empty fields, as in "Later||".
std::string texts_of(const wendle::CalendarItem& item) { return item.title + "|" + item.location + "|" + item.notes; }

// The first onset is in March 2020, so the definition says nothing about earlier years; the yearly
// rules carry it on from there.
const char* kBerlinFrom2020 =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20200329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20201025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  // A daily all-day series: the day that ends where the range begins takes
  // no place of the limit.
  {
    // The range has 365 days, but the limit allows 200.
    Shape s{"daily all-day series, a year", "UTC",
            calendar("BEGIN:VEVENT\r\nUID:daily\r\nDTSTART;VALUE=DATE:20240101\r\nRRULE:FREQ=DAILY\r\n"
                     "SUMMARY:Daily\r\nEND:VEVENT\r\n"),
            utc(2024, 3, 1), utc(2025, 3, 1), 200, {}};
    // Day 0 is 1 March and day 199 is 16 September. Were 29 February counted, which ends exactly
    // where the range begins, the list would stop a day earlier.
    for (int i = 0; i < 200; ++i) s.occurrences.push_back({"daily", utc(2024, 3, 1) + i * kDay, utc(2024, 3, 2) + i * kDay});
    out.push_back(s);
  }
  // The occurrence from 04:00 to 05:00 only touches the range. Giving it the single place would
  // leave the answer empty or wrong; 05:00 is the one expected.
  out.push_back({"limit 1 over three hourly occurrences", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:hourly\r\nDTSTART:20240301T000000Z\r\nDURATION:PT1H\r\n"
                          "RRULE:FREQ=HOURLY\r\nSUMMARY:H\r\nEND:VEVENT\r\n"),
                 utc(2024, 3, 1, 5), utc(2024, 3, 1, 8), 1, {{"hourly", utc(2024, 3, 1, 5), utc(2024, 3, 1, 6)}}});
  // Vancouver is eight hours behind UTC in December, so 12:00 is 20:00Z and 15:00 is 23:00Z. Each
  // period brings its own length, three and two hours, and not the half hour of the event itself.
  // Both ways of writing a period are covered, with an end and with a duration.
  out.push_back({"extra periods in their own zone, end and length", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:periods\r\nDTSTART:20231201T100000Z\r\nDTEND:20231201T103000Z\r\n"
                          "RDATE;VALUE=PERIOD;TZID=America/Vancouver:20231213T120000/20231213T150000\r\n"
                          "RDATE;VALUE=PERIOD;TZID=America/Vancouver:20231214T120000/PT2H\r\n"
                          "SUMMARY:P\r\nEND:VEVENT\r\n"),
                 utc(2023, 12, 1), utc(2023, 12, 20), 200,
                 {{"periods", utc(2023, 12, 1, 10), utc(2023, 12, 1, 10, 30)},
                  {"periods", utc(2023, 12, 13, 20), utc(2023, 12, 13, 23)},
                  {"periods", utc(2023, 12, 14, 20), utc(2023, 12, 14, 22)}}});
  // The older copy must vanish as a whole: none of its 10:00 starts may show beside the newer
  // 11:00 ones. The newer copy's EXDATE takes out 2 January, which leaves three of its four.
  out.push_back({"the copy with the highest SEQUENCE supersedes", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:twin\r\nSEQUENCE:0\r\nDTSTART:20240101T100000Z\r\nDURATION:PT1H\r\n"
                          "RRULE:FREQ=DAILY;COUNT=4\r\nSUMMARY:Old\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:twin\r\nSEQUENCE:2\r\nDTSTART:20240101T110000Z\r\nDURATION:PT1H\r\n"
                          "RRULE:FREQ=DAILY;COUNT=4\r\nEXDATE:20240102T110000Z\r\nSUMMARY:New\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200,
                 {{"twin", utc(2024, 1, 1, 11), utc(2024, 1, 1, 12)},
                  {"twin", utc(2024, 1, 3, 11), utc(2024, 1, 3, 12)},
                  {"twin", utc(2024, 1, 4, 11), utc(2024, 1, 4, 12)}}});
  // Midnight of 2 January in Berlin is 23:00Z on the 1st. Converted to UTC first, the
  // RECURRENCE-ID would replace the wrong day, so the date counts as it is written. The replaced
  // day then appears at its new place, 5 January.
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
  // In July 2016 Berlin was at +02:00, so 10:00 is 08:00Z. Extending the file's first onset
  // backwards would give its +01:00 and an answer an hour late; the zone has to be known by its
  // name for that year. The 2021 event checks that the later year comes out right as well.
  out.push_back({"a zone name whose VTIMEZONE begins after the event", "UTC",
                 calendar(std::string(kBerlinFrom2020) +
                          "BEGIN:VEVENT\r\nUID:berlin2016\r\nDTSTART;TZID=Europe/Berlin:20160701T100000\r\n"
                          "DTEND;TZID=Europe/Berlin:20160701T110000\r\nSUMMARY:B\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:berlin2021\r\nDTSTART;TZID=Europe/Berlin:20210701T100000\r\n"
                          "DTEND;TZID=Europe/Berlin:20210701T110000\r\nSUMMARY:B\r\nEND:VEVENT\r\n"),
                 utc(2016, 1, 1), utc(2022, 1, 1), 200,
                 {{"berlin2016", utc(2016, 7, 1, 8), utc(2016, 7, 1, 9)},
                  {"berlin2021", utc(2021, 7, 1, 8), utc(2021, 7, 1, 9)}}});
  // No VTIMEZONE accompanies the name, so it has to be mapped to a known zone. At eight hours
  // behind UTC, 09:00 becomes 17:00Z.
  out.push_back({"a Windows zone name", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:pacific\r\nDTSTART;TZID=Pacific Standard Time:20240110T090000\r\n"
                          "DTEND;TZID=Pacific Standard Time:20240110T100000\r\nSUMMARY:W\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 10), utc(2024, 1, 11), 200,
                 {{"pacific", utc(2024, 1, 10, 17), utc(2024, 1, 10, 18)}}});
  // One zone east and one west of UTC, so a wrong sign cannot pass in both. Subtracting the offset
  // turns local time into UTC: 09:00 is 00:00Z in Tokyo and 14:00Z in New York.
  for (const auto& [tz, offset_h] : {std::pair{"Asia/Tokyo", 9}, std::pair{"America/New_York", -5}}) {
    // The range begins a day early because 08:00 on 1 January in Tokyo is still 31 December in
    // UTC. The date without a time runs from one local midnight to the next.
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
  // Both blocks belong to the one calendar that the file stands for. With neither DTEND nor
  // DURATION, an event that has a time ends where it starts.
  out.push_back({"a file of two calendars", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:first\r\nDTSTART:20240105T100000Z\r\nSUMMARY:1\r\nEND:VEVENT\r\n") +
                     calendar("BEGIN:VEVENT\r\nUID:second\r\nDTSTART:20240106T100000Z\r\nSUMMARY:2\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200,
                 {{"first", utc(2024, 1, 5, 10), utc(2024, 1, 5, 10)},
                  {"second", utc(2024, 1, 6, 10), utc(2024, 1, 6, 10)}}});
  // The continuation line of SUMMARY is two spaces: the first marks the fold and goes, the second
  // belongs to the text, so the title ends in two spaces. The lone carriage return does not end a
  // line. In DESCRIPTION the escapes become a line break, a comma, a semicolon and one backslash.
  out.push_back({"texts as written: spaces at both ends, a carriage return, a fold in spaces, escapes", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:texts\r\nDTSTART:20240105T100000Z\r\n"
                          "SUMMARY:  Padded\rtitle \r\n  \r\nLOCATION: Room 1 \r\n"
                          "DESCRIPTION:\\n notes\\, here\\; \\\\ \r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200,
                 {{"texts", utc(2024, 1, 5, 10), utc(2024, 1, 5, 10), "  Padded\rtitle  | Room 1 |\n notes, here; \\ "}}});
  // Neither "twin" outranks the other, so both are listed under ids with a "#" part, while the
  // plain UID and the one with the calendar in front name no single event. Of the two overrides
  // the one with the later LAST-MODIFIED counts, although it comes first in the file; taking the
  // last one read would give "Earlier" at 07:00.
  out.push_back({"one UID twice, and two copies of one moved occurrence", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:twin\r\nDTSTART:20240105T100000Z\r\nSUMMARY:One\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:twin\r\nDTSTART:20240106T100000Z\r\nSUMMARY:Two\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:series\r\nDTSTART:20240101T080000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
                          "SUMMARY:S\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:series\r\nRECURRENCE-ID:20240102T080000Z\r\n"
                          "LAST-MODIFIED:20240301T000000Z\r\nDTSTART:20240102T090000Z\r\nSUMMARY:Later\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:series\r\nRECURRENCE-ID:20240102T080000Z\r\n"
                          "LAST-MODIFIED:20240201T000000Z\r\nDTSTART:20240102T070000Z\r\nSUMMARY:Earlier\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200,
                 {{"series", utc(2024, 1, 1, 8), utc(2024, 1, 1, 8)},
                  {"series", utc(2024, 1, 2, 9), utc(2024, 1, 2, 9), "Later||"},
                  {"series", utc(2024, 1, 3, 8), utc(2024, 1, 3, 8)},
                  {"shape/twin#*", utc(2024, 1, 5, 10), utc(2024, 1, 5, 10), "One||"},
                  {"shape/twin#*", utc(2024, 1, 6, 10), utc(2024, 1, 6, 10), "Two||"}},
                 "", "", {"twin", "shape/twin"}});
  // Identical events still need ids of their own, which the test checks by collecting them in a
  // set. The slash in the UID "work/x" is escaped, because "work/x" is already the id of event "x"
  // in the calendar "work". As both calendars hold an "x", the plain UID is refused too.
  out.push_back({"events without a UID, two of them the same bytes, and ids that cannot collide", "UTC",
                 calendar("BEGIN:VEVENT\r\nDTSTART:20240105T100000Z\r\nSUMMARY:A\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nDTSTART:20240105T100000Z\r\nSUMMARY:B\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nDTSTART:20240105T100000Z\r\nSUMMARY:B\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:work/x\r\nDTSTART:20240106T100000Z\r\nSUMMARY:Slash\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20240107T100000Z\r\nSUMMARY:Home x\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200,
                 {{"shape/#*", utc(2024, 1, 5, 10), utc(2024, 1, 5, 10), "A||"},
                  {"shape/#*", utc(2024, 1, 5, 10), utc(2024, 1, 5, 10), "B||"},
                  {"shape/#*", utc(2024, 1, 5, 10), utc(2024, 1, 5, 10), "B||"},
                  {"shape/work%2Fx", utc(2024, 1, 6, 10), utc(2024, 1, 6, 10), "Slash||"},
                  {"shape/x", utc(2024, 1, 7, 10), utc(2024, 1, 7, 10), "Home x||"},
                  {"work/x", utc(2024, 1, 8, 10), utc(2024, 1, 8, 10), "Work x||"}},
                 "work", calendar("BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20240108T100000Z\r\nSUMMARY:Work x\r\nEND:VEVENT\r\n"),
                 {"x", "shape/", "shape/#", "shape/x#0000000000000000"}});
  // Berlin midnight is 23:00Z before the change on 31 March 2019 and 22:00Z after it. The third
  // day therefore has 23 hours; adding 24 to its start would end it an hour into the next day.
  out.push_back({"an all-day series across a clock change ends at local midnights", "Europe/Berlin",
                 calendar("BEGIN:VEVENT\r\nUID:days\r\nDTSTART;VALUE=DATE:20190329\r\nDTEND;VALUE=DATE:20190330\r\n"
                          "RRULE:FREQ=DAILY;COUNT=4\r\nSUMMARY:D\r\nEND:VEVENT\r\n"),
                 utc(2019, 3, 28), utc(2019, 4, 5), 200,
                 {{"days", utc(2019, 3, 28, 23), utc(2019, 3, 29, 23)},
                  {"days", utc(2019, 3, 29, 23), utc(2019, 3, 30, 23)},
                  {"days", utc(2019, 3, 30, 23), utc(2019, 3, 31, 22)},
                  {"days", utc(2019, 3, 31, 22), utc(2019, 4, 1, 22)}}});
  // The 24 hourly steps of one date all mean the same day. They must be merged before the limit is
  // applied, or a limit of 2 would be used up by 1 January alone.
  out.push_back({"a series of days stepped by hours has every day once", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:hours\r\nDTSTART;VALUE=DATE:20240101\r\nRRULE:FREQ=HOURLY\r\n"
                          "SUMMARY:H\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 4), 2,
                 {{"hours", utc(2024, 1, 1), utc(2024, 1, 2)}, {"hours", utc(2024, 1, 2), utc(2024, 1, 3)}}});
  // The VTODO's end is misspelt, so nothing closes it. Read strictly, the two events that follow
  // would be its children and be lost.
  out.push_back({"a component never closed loses no later event", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:before\r\nDTSTART:20240104T100000Z\r\nSUMMARY:0\r\nEND:VEVENT\r\n"
                          "BEGIN:VTODO\r\nUID:todo\r\nSUMMARY:T\r\nEND:VTOOD\r\n"
                          "BEGIN:VEVENT\r\nUID:after1\r\nDTSTART:20240105T100000Z\r\nSUMMARY:1\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:after2\r\nDTSTART:20240106T100000Z\r\nSUMMARY:2\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200,
                 {{"before", utc(2024, 1, 4, 10), utc(2024, 1, 4, 10)},
                  {"after1", utc(2024, 1, 5, 10), utc(2024, 1, 5, 10)},
                  {"after2", utc(2024, 1, 6, 10), utc(2024, 1, 6, 10)}}});
  // The last onset in the file is the summer one of March 2020, with no rule to repeat it. Taken
  // literally, every time after it would be at +02:00 and 10:00 in January 2021 would read as
  // 08:00Z instead of 09:00Z.
  out.push_back({"a zone whose onsets stop in summer: later winters are winter", "UTC",
                 calendar("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
                          "BEGIN:STANDARD\r\nDTSTART:20191027T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
                          "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:20200329T020000\r\nTZOFFSETFROM:+0100\r\n"
                          "TZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
                          "BEGIN:VEVENT\r\nUID:in\r\nDTSTART;TZID=Europe/Berlin:20200110T100000\r\nSUMMARY:I\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:past\r\nDTSTART;TZID=Europe/Berlin:20210110T100000\r\nSUMMARY:P\r\n"
                          "END:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:summer\r\nDTSTART;TZID=Europe/Berlin:20210710T100000\r\nSUMMARY:S\r\n"
                          "END:VEVENT\r\n"),
                 utc(2020, 1, 1), utc(2022, 1, 1), 200,
                 {{"in", utc(2020, 1, 10, 9), utc(2020, 1, 10, 9)},
                  {"past", utc(2021, 1, 10, 9), utc(2021, 1, 10, 9)},
                  {"summer", utc(2021, 7, 10, 8), utc(2021, 7, 10, 8)}}});
  // Without a readable DTSTART there is nothing to place, rule or no rule, so the id must not be
  // found either. An unreadable DTEND is treated like a missing one, and the event ends at its
  // start.
  out.push_back({"no start: not answered; an end that cannot be read: the start", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:nostart\r\nDTSTART:garbage\r\nRRULE:FREQ=DAILY\r\nSUMMARY:N\r\n"
                          "END:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:noend\r\nDTSTART:20240105T100000Z\r\nDTEND:garbage\r\nSUMMARY:E\r\n"
                          "END:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200, {{"noend", utc(2024, 1, 5, 10), utc(2024, 1, 5, 10)}},
                 "", "", {"nostart"}});
  // Neither neighbour may add an event, make the listing fail or change the id "kept", which stays
  // plain as no calendar shares it.
  out.push_back({"odd files beside a calendar: a copy a killed write left, a huge file of zeros", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:kept\r\nDTSTART:20240105T100000Z\r\nSUMMARY:K\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 200, {{"kept", utc(2024, 1, 5, 10), utc(2024, 1, 5, 10)}},
                 "", "", {},
                 [](const fs::path& folder) {
                   // A leading dot and six characters after the extension, the pattern that the
                   // leftovers test below also uses.
                   write_file(folder / ".shape.ics.AbC123", calendar("BEGIN:VEVENT\r\nUID:copy\r\n"
                                                                     "DTSTART:20240105T100000Z\r\nEND:VEVENT\r\n"));
                   write_file(folder / "zeros.ics", "BEGIN:VCALENDAR\r\n");
                   // Growing the file this way fills it with zeros up to 1 GiB without writing
                   // them, so the test stays quick on file systems that support holes.
                   fs::resize_file(folder / "zeros.ics", std::uintmax_t{1} << 30);
                 }});
  return out;
}

// Runs each shape three ways: the listing against the expected list, each listed item read back
// alone, and the ids that must not answer. A new file shape is added in shapes() and needs no code
// here.
TEST(IcalShapes, EachShapeGivesItsOccurrences) {
  for (const auto& shape : shapes()) {
    // The zone is part of the trace because the floating shape appears twice under one name.
    SCOPED_TRACE(std::string(shape.name) + " in " + shape.tz);
    Folder folder(shape.tz);
    // The file name is where the "shape/" in the expected ids comes from.
    write_file(folder.path() / "shape.ics", shape.file);
    if (!shape.other_name.empty()) write_file(folder.path() / (shape.other_name + ".ics"), shape.other);
    if (shape.setup) shape.setup(folder.path());
    auto cal = folder.calendar();
    auto items = cal.read_calendar_items(shape.fromMs, shape.toMs, std::nullopt, shape.limit);
    ASSERT_TRUE(items) << items.error();
    std::vector<Expected> got;
    // The texts are filled in for every item; whether they are compared depends on the
    // expectation, which may leave them empty.
    for (const auto& item : *items) got.push_back({item.id, item.startMs, item.endMs, texts_of(item)});
    EXPECT_EQ(got, shape.occurrences);
    // Every listed item is read back on its own by its id and start: no two
    // share both. An event that does not repeat is also read by its id.
    std::set<std::pair<std::string, std::int64_t>> names;
    for (const auto& item : *items) {
      EXPECT_TRUE(names.emplace(item.id, item.startMs).second) << item.id;
      auto back = cal.read_calendar_event(item.id, item.startMs);
      ASSERT_TRUE(back) << item.id << ": " << back.error();
      // Compares the whole item, not just its times, so the listing and the single lookup cannot
      // drift apart in any field.
      EXPECT_EQ(*back, item) << item.id;
      // Narrowed to ids with a "#", which stand for events that no UID names alone. A repeating
      // event is left out because its id without a start may answer with another occurrence.
      if (!item.recurring && item.id.find('#') != std::string::npos) {
        auto alone = cal.read_calendar_event(item.id, std::nullopt);
        ASSERT_TRUE(alone) << item.id << ": " << alone.error();
        EXPECT_EQ(*alone, item) << item.id;
      }
    }
    for (const auto& id : shape.not_found) {
      auto missing = cal.read_calendar_event(id, std::nullopt);
      ASSERT_FALSE(missing) << id << " answered startMs " << missing->startMs;
      // Two answers are right here: nothing has that id, or more than one event does.
      EXPECT_TRUE(missing.error().text() == "event_not_found" || missing.error().text() == wendle::kAmbiguousEventText)
          << id << ": " << missing.error();
    }
  }
}

TEST(IcalShapes, WhatIsDroppedOrUnknownIsSaid) {
  Folder folder;
  // Two faults of different kinds: a rule with an unknown frequency, and a zone name that is
  // neither defined in the file nor known. The empty LOCATION beside the first is there to show
  // that it is not reported.
  write_file(folder.path() / "rules.ics",
             calendar("BEGIN:VEVENT\r\nUID:bad-rule\r\nDTSTART:20240105T100000Z\r\nRRULE:FREQ=SOMETIMES\r\n"
                      "LOCATION:\r\nSUMMARY:Once\r\nEND:VEVENT\r\n"
                      "BEGIN:VEVENT\r\nUID:nowhere\r\nDTSTART;TZID=Mars/Olympus:20240106T100000\r\n"
                      "SUMMARY:Far\r\nEND:VEVENT\r\n"));
  auto cal = folder.calendar();
  // Set up before the first request, because that is when the file is read and its messages are
  // written.
  testing::internal::CaptureStderr();
  auto items = cal.read_calendar_items(utc(2024, 1, 1), utc(2024, 2, 1), std::nullopt, 200);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(items) << items.error();
  // The event stays, without its rule; the unknown zone reads as UTC.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_FALSE((*items)[0].recurring);
  EXPECT_EQ((*items)[1].startMs, utc(2024, 1, 6, 10));
  // The message has to name the file and the event, so that a user can find the line that was
  // dropped.
  EXPECT_NE(log.find((folder.path() / "rules.ics").string() + ": event \"bad-rule\": dropped:"), std::string::npos)
      << log;
  EXPECT_NE(log.find("RRULE"), std::string::npos) << log;
  EXPECT_NE(log.find("unknown time zone \"Mars/Olympus\""), std::string::npos) << log;
  EXPECT_EQ(log.find("LOCATION"), std::string::npos) << log;  // an empty text is no loss
  // Said once, when the file is read, not on every request.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cal.read_calendar_items(utc(2024, 1, 1), utc(2024, 2, 1), std::nullopt, 200));
  // The second request is served from what was read before, so the messages do not come again.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(IcalShapes, AFileTooLargeForACalendarIsSkippedAndSaid) {
  Folder folder;
  // A good calendar beside the large one: the listing must succeed with it, and not fail as a
  // whole.
  write_file(folder.path() / "small.ics", calendar(""));
  {
    // Sparse: nothing of it is ever read.
    std::ofstream big(folder.path() / "huge.ics", std::ios::binary);
    // The beginning is that of a real calendar, so only the size can be the reason to skip the
    // file.
    big << "BEGIN:VCALENDAR\r\n";
  }
  // 2 GiB. The file of zeros in another test has half that size and is refused for its contents,
  // not for its length.
  fs::resize_file(folder.path() / "huge.ics", std::uintmax_t{2} << 30);
  auto cal = folder.calendar();
  testing::internal::CaptureStderr();
  auto calendars = cal.list_calendars();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(calendars) << calendars.error();
  ASSERT_EQ(calendars->size(), 1u);
  EXPECT_EQ((*calendars)[0].id, "small");
  EXPECT_NE(log.find("huge.ics: larger than"), std::string::npos) << log;
}

// An invitation held by two calendars is two events with two ids.
TEST(IcalShapes, IdsNameOneEventOfOneCalendar) {
  Folder folder;
  // The same text goes into both calendars, as happens when an invitation is filed twice.
  const std::string invite = "BEGIN:VEVENT\r\nUID:invite\r\nDTSTART:20240105T100000Z\r\nDTEND:20240105T110000Z\r\n"
                             "SUMMARY:Meeting\r\nEND:VEVENT\r\n";
  write_file(folder.path() / "home.ics",
             calendar(invite + "BEGIN:VEVENT\r\nUID:only-home\r\nDTSTART:20240106T100000Z\r\nSUMMARY:Own\r\nEND:VEVENT\r\n"));
  write_file(folder.path() / "work.ics", calendar(invite));
  auto cal = folder.calendar();
  auto items = cal.read_calendar_items(utc(2024, 1, 1), utc(2024, 2, 1), std::nullopt, 200);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  // The calendar is put in front only where a UID is held more than once.
  EXPECT_EQ((*items)[0].id, "home/invite");
  EXPECT_EQ((*items)[1].id, "work/invite");
  EXPECT_EQ((*items)[2].id, "only-home");  // a UID no other calendar holds stays the id
  // Kept to show later that a change in one calendar leaves the other file's bytes alone.
  const std::string work_before = read_file(folder.path() / "work.ics");

  // The id as listed must lead the write to home.ics alone, even though work.ics holds the same
  // UID.
  auto changed = cal.change_calendar_event(
      wendle::CalendarUpdate{"home/invite", std::nullopt, {"Moved meeting", {}, {}, {}, {}}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(std::get<wendle::CalendarSaved>(*changed).item.id, "home/invite");
  EXPECT_EQ(cal.read_calendar_event("home/invite", std::nullopt)->title, "Moved meeting");
  EXPECT_EQ(cal.read_calendar_event("work/invite", std::nullopt)->title, "Meeting");
  EXPECT_EQ(cal.read_calendar_event("work/invite", utc(2024, 1, 5, 10))->calendarId, "work");
  EXPECT_EQ(read_file(folder.path() / "work.ics"), work_before);
  // The bare UID names neither alone.
  EXPECT_EQ(cal.read_calendar_event("invite", std::nullopt).error().text(), wendle::kAmbiguousEventText);
  // Takes the event out of one calendar only, after which the plain UID is no longer ambiguous.
  ASSERT_TRUE(cal.change_calendar_event(wendle::CalendarDelete{"work/invite", std::nullopt}));
  EXPECT_EQ(cal.read_calendar_event("work/invite", std::nullopt).error().text(), "event_not_found");
  // Alone now, it is listed by its UID; the id that named its calendar
  // still names it.
  EXPECT_EQ(cal.read_calendar_event("invite", std::nullopt)->title, "Moved meeting");
  EXPECT_EQ(cal.read_calendar_event("home/invite", std::nullopt)->title, "Moved meeting");
}

// Bytes another program wrote, which a re-serialised file would change.
const std::string kOthers =
    "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240101T100000Z\r\nDTEND:20240101T110000Z\r\nSUMMARY:Trailing   \r\n"
    "LOCATION:\r\nDESCRIPTION:\r\nX-SOMETHING;X-P=1:odd \\, value\r\nEND:VEVENT\r\n";
// Ends an hour before it starts, so any check of the dates on a write that does not touch them
// would refuse it.
const std::string kTarget =
    "BEGIN:VEVENT\r\nUID:b\r\nDTSTART:20240102T100000Z\r\nDTEND:20240102T090000Z\r\nSUMMARY:Backwards\r\n"
    "END:VEVENT\r\n";
// Five days from 3 January. Its empty LOCATION is a property that a library round trip tends to
// alter.
const std::string kSeries =
    "BEGIN:VEVENT\r\nUID:c\r\nDTSTART:20240103T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
    "SUMMARY:Daily\r\nLOCATION:\r\nEND:VEVENT\r\n";
// The spaces after the calendar name are part of the bytes to be kept.
const std::string kHead = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other//EN\r\nX-WR-CALNAME:Mine  \r\n";
const std::string kTail = "END:VCALENDAR\r\n";

TEST(IcalWrites, AWriteChangesOnlyTheEventItWrites) {
  Folder folder;
  const fs::path file = folder.path() / "mine.ics";
  // The parts are joined in a known order, so each check can name what must stand before and after
  // the event that was written.
  write_file(file, kHead + kOthers + kTarget + kSeries + kTail);
  auto cal = folder.calendar();

  // A title update of an event whose end lies before its start.
  auto renamed = cal.change_calendar_event(wendle::CalendarUpdate{"b", std::nullopt, {"Renamed", {}, {}, {}, {}}});
  ASSERT_TRUE(renamed) << renamed.error();
  std::string text = read_file(file);
  ASSERT_TRUE(text.starts_with(kHead + kOthers)) << text;
  ASSERT_TRUE(text.ends_with(kSeries + kTail)) << text;
  // Cuts out what now stands between the untouched parts: it starts after the head and the first
  // event, and its length is the file's less all the other parts.
  const std::string written = text.substr((kHead + kOthers).size(), text.size() - (kHead + kOthers + kSeries + kTail).size());
  EXPECT_NE(written.find("SUMMARY:Renamed"), std::string::npos) << written;
  // The backwards end stays, since a patch with only a title is no reason to judge the dates.
  EXPECT_NE(written.find("DTEND:20240102T090000Z"), std::string::npos) << written;
  // Its dates still need order.
  EXPECT_EQ(cal.change_calendar_event(wendle::CalendarUpdate{"b", std::nullopt, {{}, {}, utc(2024, 1, 2, 9, 30), {}, {}}})
                .error().text(),
            "event_end_not_after_start");

  // A new event goes in before the calendar's end, nothing else moves.
  const std::string before_create = read_file(file);
  auto created = cal.change_calendar_event(
      wendle::CalendarCreate{std::string("mine"), {"New", utc(2024, 1, 9, 10), utc(2024, 1, 9, 11), {}, {}}});
  ASSERT_TRUE(created) << created.error();
  text = read_file(file);
  // The file without its closing line: the new event must follow exactly this, with the closing
  // line after it.
  const std::string body = before_create.substr(0, before_create.size() - kTail.size());
  ASSERT_TRUE(text.starts_with(body)) << text;
  ASSERT_TRUE(text.ends_with(kTail));
  // Searched from the end of the old body, so that only the inserted part can match.
  EXPECT_NE(text.find("SUMMARY:New", body.size()), std::string::npos);

  // One occurrence of the series moved: the series keeps its bytes, the
  // override goes in before the end.
  const std::string before_move = read_file(file);
  // The patch holds a title alone, so despite its name this occurrence stays at 10:00 and only
  // gets an override.
  ASSERT_TRUE(cal.change_calendar_event(
      wendle::CalendarUpdate{"c", utc(2024, 1, 4, 10), {"Moved", {}, {}, {}, {}}}));
  text = read_file(file);
  ASSERT_TRUE(text.starts_with(before_move.substr(0, before_move.size() - kTail.size())));
  // Names the start that the rule gives, in UTC like the series' own DTSTART.
  EXPECT_NE(text.find("RECURRENCE-ID:20240104T100000Z"), std::string::npos) << text;

  // A deleted occurrence changes the series' own text alone.
  ASSERT_TRUE(cal.change_calendar_event(wendle::CalendarDelete{"c", utc(2024, 1, 5, 10)}));
  text = read_file(file);
  ASSERT_TRUE(text.starts_with(kHead + kOthers)) << text;
  EXPECT_NE(text.find("EXDATE:20240105T100000Z"), std::string::npos) << text;
  // libical marks a property it cannot parse with X-LIC-ERROR, and one with an empty value, like
  // this series' LOCATION, counts as such. The marks must not reach the file.
  EXPECT_EQ(text.find("X-LIC-ERROR"), std::string::npos) << text;

  // And the index follows every write without reading the file again.
  auto items = cal.read_calendar_items(utc(2024, 1, 1), utc(2024, 1, 10), std::nullopt, 200);
  ASSERT_TRUE(items);
  std::vector<std::string> titles;
  // Hours since 1 January make the list easy to read: the event on the 2nd at 10:00 is 24 + 10 =
  // 34.
  for (const auto& i : *items) titles.push_back(i.title + "@" + std::to_string((i.startMs - utc(2024, 1, 1)) / kHour));
  // The series runs from the 3rd to the 7th. The 4th appears as "Moved" at 82, and 106 is absent
  // because the 5th was deleted.
  EXPECT_EQ(titles, (std::vector<std::string>{"Trailing   @10", "Renamed@34", "Daily@58", "Moved@82", "Daily@130",
                                              "Daily@154", "New@202"}));
  // A second store knows only the file, so an equal count shows that the first one's updated index
  // agrees with what is on disk.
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
  // Two thousand events make each write long enough for the kill to have a real chance of landing
  // inside one.
  for (int i = 0; i < 2000; ++i) {
    events += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) + "\r\nDTSTART:20240101T100000Z\r\nSUMMARY:Event " +
              std::to_string(i) + "\r\nEND:VEVENT\r\n";
  }
  write_file(file, kHead + events + kTail);
  const std::string original = read_file(file);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens its own store after the fork and rewrites one event in the middle of the
    // file until it is killed.
    wendle::IcalFolderCalendarStore store(folder.path());
    for (int round = 0;; ++round) {
      auto event = store.event_with_identifier("e1000");
      // Leaves without running destructors or exit handlers; a normal return would let the child
      // tear down the folder and finish the test run that belong to the parent.
      if (!event || !*event) ::_exit(1);
      (void)store.save_occurrence(**event, {"Round " + std::to_string(round), {}, {}, {}, {}});
    }
  }
  // Once the child has written once: it is then in its next write, or
  // between two.
  while (read_file(file).find("SUMMARY:Round ") == std::string::npos) {
    int status = 0;
    // With WNOHANG, 0 means that the child is still running. Without this check a child that gave
    // up early would leave the loop waiting for good.
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the writer ended";
    std::this_thread::yield();
  }
  ::kill(child, SIGKILL);
  // Reaps the child and, more importantly, makes sure it is gone before the file is examined.
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string text = read_file(file);
  // The two offsets enclose the event being rewritten. What lies before and after it must be there
  // to the last byte, which a file cut short or half replaced would not satisfy.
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
  // The padding is a single VTODO, so the file grows without gaining an event that would show up
  // in the listings.
  std::string pad = "BEGIN:VTODO\r\nUID:pad\r\n";
  // Each line has 1008 bytes, so about 17,700 of them pass the 17 MiB at which the loop stops.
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
  // The whole old file, its END:VCALENDAR included, is the prefix: nothing was inserted and
  // nothing rewritten.
  ASSERT_TRUE(text.starts_with(original));
  const std::string added = text.substr(original.size());
  // As the old calendar is already closed, the addition has to be a complete calendar of its own,
  // which works because a file may hold several.
  EXPECT_TRUE(added.starts_with("BEGIN:VCALENDAR\r\n")) << added;
  EXPECT_TRUE(added.ends_with("END:VEVENT\r\nEND:VCALENDAR\r\n")) << added;

  // A writer cut short leaves an unclosed calendar at the end: what came
  // before still reads, and the next new event after it too.
  write_file(file, text + "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:torn\r\nDTSTART:2024");
  // A new store, so the damaged file is read from its bytes and not answered from the earlier
  // index.
  auto again = folder.calendar();
  ASSERT_TRUE(again.change_calendar_event(
      wendle::CalendarCreate{std::string("mine"), {"After the cut", utc(2024, 1, 9, 12), utc(2024, 1, 9, 13), {}, {}}}));
  wendle::IcalFolderCalendarStore fresh(folder.path());
  auto events = fresh.events_in_range(utc(2024, 1, 1), utc(2024, 1, 10), std::nullopt);
  ASSERT_TRUE(events) << events.error();
  std::vector<std::string> titles;
  for (const auto& e : *events) titles.push_back(e.item.title);
  // The torn event is missing, its start being cut off after the year, yet it must not swallow the
  // calendar appended behind it.
  EXPECT_EQ(titles, (std::vector<std::string>{"Trailing   ", "Appended", "After the cut"}));
}

// A file whose calendar was never closed (cut short by another program).
TEST(IcalWrites, AnUnclosedCalendarIsReadAndWrittenWithoutItsEnd) {
  Folder folder;
  const fs::path file = folder.path() / "cut.ics";
  // The closing line is left out on purpose; the last event itself is complete.
  const std::string text = kHead + kOthers + kSeries;
  write_file(file, text);
  auto cal = folder.calendar();
  auto items = cal.read_calendar_items(utc(2024, 1, 1), utc(2024, 1, 10), std::nullopt, 200);
  ASSERT_TRUE(items) << items.error();
  // One single event and the five days of the series.
  EXPECT_EQ(items->size(), 6u);
  // An override would go before the calendar's end, which is not there.
  EXPECT_FALSE(cal.change_calendar_event(wendle::CalendarUpdate{"c", utc(2024, 1, 4, 10), {"Moved", {}, {}, {}, {}}}));
  // A new event is refused for the same reason: the place where it would go is missing.
  EXPECT_FALSE(cal.change_calendar_event(
      wendle::CalendarCreate{std::string("cut"), {"New", utc(2024, 1, 9, 10), utc(2024, 1, 9, 11), {}, {}}}));
  EXPECT_EQ(read_file(file), text);
  // The event's own text is still spliced in place.
  ASSERT_TRUE(cal.change_calendar_event(wendle::CalendarUpdate{"a", std::nullopt, {"Renamed", {}, {}, {}, {}}}));
  // Only the event between these two parts may differ. The missing closing line is not added
  // either, since the file must still end with the series.
  EXPECT_TRUE(read_file(file).starts_with(kHead));
  EXPECT_TRUE(read_file(file).ends_with(kSeries));
}

// A read-ahead told to stop leaves the file to the next request, which reads
// it whole.
TEST(IcalReadAhead, AStoppedReadingIsDoneAgainByTheNextRequest) {
  Folder folder;
  std::string events;
  // Enough events that the reading asks whether to stop before it is through.
  for (int i = 0; i < 5000; ++i) {
    events += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) + "\r\nDTSTART:20240101T100000Z\r\nSUMMARY:E\r\nEND:VEVENT\r\n";
  }
  write_file(folder.path() / "many.ics", calendar(events));
  wendle::IcalFolderCalendarStore store(folder.path());
  // The callback says stop from the first time it is asked, so the read-ahead cannot finish the
  // file.
  store.prepare([] { return true; });
  auto found = store.events_in_range(utc(2024, 1, 1), utc(2024, 1, 2), std::nullopt);
  ASSERT_TRUE(found) << found.error();
  // All 5000, so no half-built index was left behind and taken for the whole.
  EXPECT_EQ(found->size(), 5000u);
}

// The stop is told apart from a file that is no calendar by its kind, and
// its text stays what a log line shows.
TEST(IcalReadAhead, AReadingToldToStopFailsAsStopped) {
  Folder folder;
  std::string events;
  for (int i = 0; i < 5000; ++i) {
    events += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) + "\r\nDTSTART:20240101T100000Z\r\nSUMMARY:E\r\nEND:VEVENT\r\n";
  }
  write_file(folder.path() / "many.ics", calendar(events));
  std::vector<std::string> logged;
  auto log = [&logged](const std::string& line) { logged.push_back(line); };
  // Loads the index directly, without a store around it, so the error itself can be looked at.
  auto stopped = wendle::ical::FileIndex::load(folder.path() / "many.ics", log, [] { return true; });
  ASSERT_FALSE(stopped);
  // Both kind and text are compared: callers go by the kind, and the text is what gets logged.
  EXPECT_EQ(stopped.error(), core::Error(core::ErrorKind::stopped, "reading stopped"));
  // The same file with a callback that lets it run must load, which shows that the stop was the
  // only reason for the failure above.
  auto whole = wendle::ical::FileIndex::load(folder.path() / "many.ics", log, [] { return false; });
  ASSERT_TRUE(whole) << whole.error();
  // No calendar at all is a failure of another kind.
  write_file(folder.path() / "none.ics", "hello");
  // The callback would stop this reading too, yet "hello" has to be reported as no calendar;
  // otherwise a bad file would look like one worth reading again.
  auto none = wendle::ical::FileIndex::load(folder.path() / "none.ics", log, [] { return true; });
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().is(core::ErrorKind::stopped)) << none.error();
}

namespace {

using calendar_test::FileLine;

// What a write took away and put in, line by line (a longest common run).
struct LineChanges {
  std::vector<FileLine> removed;
  std::vector<FileLine> added;
};

// Compares the two texts as lists of lines. A line whose value changed counts twice, once as
// removed and once as added, which is why names such as SUMMARY often stand in both sets of a
// shape. The result holds copies, so it outlives the two local lists.
LineChanges line_changes(const std::string& before, const std::string& after) {
  const auto a = calendar_test::file_lines(before);
  const auto b = calendar_test::file_lines(after);
  LineChanges changes;
  for (const auto& [op, line] : calendar_test::differences(a, b)) {
    if (op > 0) changes.added.push_back(*line);
    if (op < 0) changes.removed.push_back(*line);
  }
  return changes;
}

// One write against a file of one shape. The item written is named the way
// a caller names it: from the listing (by its place in it) or by an id.
struct WriteShape {
  // An entry needs both permission and proof: the sets say which lines may change, while `kept`
  // and `after` say what must be there in the end.
  const char* name;
  const char* tz;
  std::string file;
  std::int64_t fromMs, toMs;
  int target;  // the listed item written; -1: a new event
  enum class Op { update, remove, create } op;
  bool occurrence;  // named by its start too
  // The fields are title, start, end, location and notes; an empty one leaves that part of the
  // event as it is.
  wendle::EventPatch patch;
  // Names of the lines the write may take away and put in ("*": any, as
  // for a whole event).
  std::set<std::string> removed;
  std::set<std::string> added;
  std::vector<std::string> kept;  // bytes the file still holds after
  // Reading in a different zone shows whether a time was stored as floating, zoned or a plain
  // date, since these shift differently.
  const char* reread_tz;          // the zone the file is read again in
  std::vector<std::pair<std::string, std::int64_t>> after;  // title and start of each item then
  std::string answer = "";  // texts of the saved item ("" unchecked)
  std::string error = "";   // the write's error; the file stays as it was
  std::string id = "";      // names the item instead of the listing
};

// The colon stands on a line of its own without the leading space that a fold requires, so strict
// unfolding does not join it to the name. A writer that parses and prints the property again would
// change or lose it.
const std::string kExchangeAttendee =
    "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=\"A\"\r\n:\r\n  MAILTO:a@example.org\r\n";

std::vector<WriteShape> write_shapes() {
  using Op = WriteShape::Op;
  const std::string exchange = calendar(
      "BEGIN:VEVENT\r\nUID:ex\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240105T100000Z\r\nDTEND:20240105T110000Z\r\n" +
      kExchangeAttendee + "SUMMARY:Old\r\nEND:VEVENT\r\n");
  // Collects what a rewrite tends to disturb: trailing spaces, empty texts, a folded line, rule
  // parts in an unusual order, the odd attendee and a nested alarm. The rule gives 1, 3, 8 and 10
  // January.
  const std::string series = calendar(
      "BEGIN:VEVENT\r\nUID:s\r\nDTSTAMP:20240101T000000Z\r\nLAST-MODIFIED:20240101T000000Z\r\nSEQUENCE:2\r\n"
      "DTSTART:20240101T100000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;WKST=MO;BYDAY=MO,WE;COUNT=4\r\n"
      "SUMMARY:Trailing   \r\nLOCATION:\r\nDESCRIPTION:\r\nX-LONG:" + std::string(70, 'x') + "\r\n " +
      std::string(20, 'y') + "\r\n" + kExchangeAttendee +
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Soon\r\nEND:VALARM\r\nEND:VEVENT\r\n");
  // Equal UIDs with nothing to rank them, so both stay events of their own.
  const std::string twins = calendar(
      "BEGIN:VEVENT\r\nUID:twin\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240105T100000Z\r\nSUMMARY:One\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:twin\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240106T100000Z\r\nSUMMARY:Two\r\nEND:VEVENT\r\n");
  const std::string no_uid = calendar(
      "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240105T100000Z\r\nSUMMARY:A\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240105T100000Z\r\nSUMMARY:B\r\nEND:VEVENT\r\n");
  // Takes the DTSTART line and the one that gives the length, each ending in CRLF, so that one
  // series can be written as floating, zoned or all-day.
  auto daily = [](const std::string& start) {
    return calendar("BEGIN:VEVENT\r\nUID:d\r\nDTSTAMP:20240101T000000Z\r\n" + start +
                    "RRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:D\r\nEND:VEVENT\r\n");
  };
  std::vector<WriteShape> out;
  // Only the title and the stamp may differ; a changed ATTENDEE line would show up as a removed
  // line outside the set.
  out.push_back({"a retitle keeps the attendee whose line breaks before its value", "UTC", exchange, utc(2024, 1, 1),
                 utc(2024, 1, 10), 0, Op::update, false, {"New", {}, {}, {}, {}}, {"SUMMARY", "DTSTAMP"},
                 {"SUMMARY", "DTSTAMP"}, {kExchangeAttendee}, "UTC", {{"New", utc(2024, 1, 5, 10)}}});
  // Item 1 is Wednesday 3 January. EXDATE may only be added, as the series had none, and SEQUENCE
  // goes from 2 to 3. The rule and its COUNT stay, so the series still ends on the 10th.
  out.push_back({"deleting one occurrence changes the series' exceptions and stamps alone", "UTC", series,
                 utc(2024, 1, 1), utc(2024, 1, 12), 1, Op::remove, true, {}, {"DTSTAMP", "LAST-MODIFIED", "SEQUENCE"},
                 {"EXDATE", "DTSTAMP", "LAST-MODIFIED", "SEQUENCE"},
                 {"SUMMARY:Trailing   \r\nLOCATION:\r\nDESCRIPTION:\r\n", "RRULE:FREQ=WEEKLY;WKST=MO;BYDAY=MO,WE;COUNT=4\r\n",
                  "EXDATE:20240103T100000Z\r\n", "SEQUENCE:3\r\n", kExchangeAttendee},
                 "UTC",
                 {{"Trailing   ", utc(2024, 1, 1, 10)}, {"Trailing   ", utc(2024, 1, 8, 10)},
                  {"Trailing   ", utc(2024, 1, 10, 10)}}});
  // The set of removable lines is empty: the series may not lose a byte. The override is a copy
  // with its own start. Since the length is a DURATION, the copied line still holds and the end
  // moves along from 13:00 at the latest start to match, with no DTEND written.
  out.push_back({"moving one occurrence copies the series' lines as they are", "UTC", series, utc(2024, 1, 1),
                 utc(2024, 1, 12), 1, Op::update, true, {{}, utc(2024, 1, 3, 12), {}, {}, {}}, {}, {"*"},
                 {"RECURRENCE-ID:20240103T100000Z\r\nDTSTAMP:", "DTSTART:20240103T120000Z\r\nDURATION:PT1H\r\n",
                  "SUMMARY:Trailing   \r\nLOCATION:\r\nDESCRIPTION:\r\nX-LONG:", "BEGIN:VALARM\r\n", kExchangeAttendee},
                 "UTC",
                 {{"Trailing   ", utc(2024, 1, 1, 10)}, {"Trailing   ", utc(2024, 1, 3, 12)},
                  {"Trailing   ", utc(2024, 1, 8, 10)}, {"Trailing   ", utc(2024, 1, 10, 10)}}});
  // The event has no DTSTAMP, so one may be added but none removed. The answer has to carry the
  // spaces at the ends of all three texts, the untouched ones included.
  out.push_back({"an update of the location alone keeps the other texts and answers them as written", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:t\r\nDTSTART:20240105T100000Z\r\nSUMMARY:  Padded  \r\n"
                          "DESCRIPTION: notes \r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 0, Op::update, false, {{}, {}, {}, std::string(" Room 2 "), {}}, {},
                 {"LOCATION", "DTSTAMP"}, {"SUMMARY:  Padded  \r\n", "DESCRIPTION: notes \r\n", "LOCATION: Room 2 \r\n"},
                 "UTC", {{"  Padded  ", utc(2024, 1, 5, 10)}}, "  Padded  | Room 2 | notes "});
  // Carriage returns, a location of spaces only and characters that need escaping must come back
  // both in the answer and from the file.
  out.push_back({"a new event answers its texts as sent", "UTC", calendar(""), utc(2024, 1, 1), utc(2024, 1, 10), -1,
                 Op::create, false,
                 {std::string(" Lunch\r "), utc(2024, 1, 5, 12), utc(2024, 1, 5, 13), std::string("  "),
                  std::string("a\r\nb, c; \\")},
                 {}, {"*"}, {}, "UTC", {{" Lunch\r ", utc(2024, 1, 5, 12)}}, " Lunch\r |  |a\r\nb, c; \\"});
  // The second item is named by its listed id, which tells the two apart where the UID cannot;
  // "One" must stay.
  out.push_back({"an update of one of two events of one UID changes that one", "UTC", twins, utc(2024, 1, 1),
                 utc(2024, 1, 10), 1, Op::update, false, {"Second", {}, {}, {}, {}}, {"SUMMARY", "DTSTAMP"},
                 {"SUMMARY", "DTSTAMP"}, {"SUMMARY:One\r\n"}, "UTC",
                 {{"One", utc(2024, 1, 5, 10)}, {"Second", utc(2024, 1, 6, 10)}}});
  // Nothing may be added, so the remaining event is not stamped or rewritten because its twin
  // went.
  out.push_back({"a delete of one of two events of one UID removes that one", "UTC", twins, utc(2024, 1, 1),
                 utc(2024, 1, 10), 0, Op::remove, false, {}, {"*"}, {}, {"SUMMARY:Two\r\n"}, "UTC",
                 {{"Two", utc(2024, 1, 6, 10)}}});
  // The target only has to be a valid place in the listing here, because the explicit id takes
  // over from it.
  out.push_back({"the UID alone of two events is refused and changes nothing", "UTC", twins, utc(2024, 1, 1),
                 utc(2024, 1, 10), 0, Op::update, false, {"Which", {}, {}, {}, {}}, {}, {}, {}, "UTC",
                 {{"One", utc(2024, 1, 5, 10)}, {"Two", utc(2024, 1, 6, 10)}}, "", wendle::kAmbiguousEventText, "twin"});
  // UID is not among the names that may be added: the write must not give the event one on the
  // side.
  out.push_back({"an event without a UID is changed by its id", "UTC", no_uid, utc(2024, 1, 1), utc(2024, 1, 10), 1,
                 Op::update, false, {"Bee", {}, {}, {}, {}}, {"SUMMARY", "DTSTAMP"}, {"SUMMARY", "DTSTAMP"},
                 {"SUMMARY:A\r\n"}, "UTC", {{"A", utc(2024, 1, 5, 10)}, {"Bee", utc(2024, 1, 5, 10)}}});
  // Both events start at the same time and differ only in their titles, so the id alone decides
  // which one goes.
  out.push_back({"an event without a UID is deleted by its id", "UTC", no_uid, utc(2024, 1, 1), utc(2024, 1, 10), 0,
                 Op::remove, false, {}, {"*"}, {}, {"SUMMARY:B\r\n"}, "UTC", {{"B", utc(2024, 1, 5, 10)}}});
  // Three kinds of series, each with one occurrence moved and one deleted, because an override and
  // an exception have to name the occurrence in the same form as the series' start.
  for (const auto op : {Op::update, Op::remove}) {
    const bool move = op == Op::update;
    // 09:00 floating is 00:00Z in Tokyo. The move to 15:00Z is 10:00 in New York, stored as
    // floating 10:00, and therefore 01:00Z when read in Tokyo. An exception stored in UTC would no
    // longer meet the shifted series, and the deleted day would come back.
    const auto floating_after = move ? std::vector<std::pair<std::string, std::int64_t>>{{"D", utc(2024, 1, 1, 0)},
                                                                                      {"Moved", utc(2024, 1, 2, 1)},
                                                                                      {"D", utc(2024, 1, 3, 0)}}
                                     : std::vector<std::pair<std::string, std::int64_t>>{{"D", utc(2024, 1, 1, 0)},
                                                                                      {"D", utc(2024, 1, 3, 0)}};
    // Written in New York, read again in Tokyo: the floating series and
    // its exceptions float together.
    out.push_back({move ? "a moved occurrence of a floating series is named by a floating time"
                        : "a deleted occurrence of a floating series is excepted by a floating time",
                   "America/New_York", daily("DTSTART:20240101T090000\r\nDURATION:PT1H\r\n"), utc(2024, 1, 1),
                   utc(2024, 1, 5), 1, op, true,
                   move ? wendle::EventPatch{"Moved", utc(2024, 1, 2, 15), {}, {}, {}} : wendle::EventPatch{},
                   {"DTSTAMP"}, move ? std::set<std::string>{"*"} : std::set<std::string>{"EXDATE", "DTSTAMP"},
                   {move ? "RECURRENCE-ID:20240102T090000\r\n" : "EXDATE:20240102T090000\r\n"}, "Asia/Tokyo",
                   floating_after});
    // 09:00 in Berlin is 08:00Z in winter, and the move to 09:00Z is written as 10:00 local time.
    // Reading in Tokyo must change nothing, since the zone is named in the file.
    out.push_back({move ? "a moved occurrence of a zoned series is named in its zone"
                        : "a deleted occurrence of a zoned series is excepted in its zone",
                   "UTC", daily("DTSTART;TZID=Europe/Berlin:20240101T090000\r\nDURATION:PT1H\r\n"), utc(2024, 1, 1),
                   utc(2024, 1, 5), 1, op, true,
                   move ? wendle::EventPatch{"Moved", utc(2024, 1, 2, 9), {}, {}, {}} : wendle::EventPatch{},
                   {"DTSTAMP"}, move ? std::set<std::string>{"*"} : std::set<std::string>{"EXDATE", "DTSTAMP"},
                   {move ? "RECURRENCE-ID;TZID=Europe/Berlin:20240102T090000\r\nDTSTAMP"
                         : "EXDATE;TZID=Europe/Berlin:20240102T090000\r\n",
                    move ? "DTSTART;TZID=Europe/Berlin:20240102T100000\r\n" : "RRULE"},
                   "Asia/Tokyo",
                   move ? std::vector<std::pair<std::string, std::int64_t>>{{"D", utc(2024, 1, 1, 8)},
                                                                            {"Moved", utc(2024, 1, 2, 9)},
                                                                            {"D", utc(2024, 1, 3, 8)}}
                        : std::vector<std::pair<std::string, std::int64_t>>{{"D", utc(2024, 1, 1, 8)},
                                                                            {"D", utc(2024, 1, 3, 8)}}});
    // In Berlin the day of 2 January begins at 23:00Z on the 1st, so a date taken from the UTC
    // time would be one too early. The range starts on 31 December for the same reason. Read in
    // New York, each day begins at 05:00Z.
    out.push_back({move ? "a moved occurrence of an all-day series is named by its date"
                        : "a deleted occurrence of an all-day series is excepted by its date",
                   "Europe/Berlin", daily("DTSTART;VALUE=DATE:20240101\r\nDTEND;VALUE=DATE:20240102\r\n"),
                   utc(2023, 12, 31), utc(2024, 1, 5), 1, op, true,
                   move ? wendle::EventPatch{"Moved", {}, {}, {}, {}} : wendle::EventPatch{}, {"DTSTAMP"},
                   move ? std::set<std::string>{"*"} : std::set<std::string>{"EXDATE", "DTSTAMP"},
                   {move ? "RECURRENCE-ID;VALUE=DATE:20240102\r\n" : "EXDATE;VALUE=DATE:20240102\r\n"},
                   "America/New_York",
                   move ? std::vector<std::pair<std::string, std::int64_t>>{{"D", utc(2024, 1, 1, 5)},
                                                                            {"Moved", utc(2024, 1, 2, 5)},
                                                                            {"D", utc(2024, 1, 3, 5)}}
                        : std::vector<std::pair<std::string, std::int64_t>>{{"D", utc(2024, 1, 1, 5)},
                                                                            {"D", utc(2024, 1, 3, 5)}}});
  }
  // The filed occurrence refers to 1 January, which the single event on the 5th does not have, so
  // it is not part of that event and must not be removed with it.
  out.push_back({"deleting an event keeps an occurrence filed under its UID, listed on its own", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:o\r\nDTSTART:20240105T100000Z\r\nSUMMARY:Single\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:o\r\nRECURRENCE-ID:20240101T100000Z\r\nDTSTART:20240106T100000Z\r\n"
                          "SUMMARY:Filed\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 0, Op::remove, false, {}, {"*"}, {}, {"SUMMARY:Filed\r\n"}, "UTC",
                 {{"Filed", utc(2024, 1, 6, 10)}}});
  // Only the copy with the later stamp is listed, and it is the one named. Were the older copy
  // left in the file, it would take the other's place and show up at 07:00. The exception names
  // 08:00, the start by the rule.
  out.push_back({"deleting a moved occurrence removes the older copy of it too", "UTC",
                 calendar("BEGIN:VEVENT\r\nUID:m\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240101T080000Z\r\n"
                          "RRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:S\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:m\r\nRECURRENCE-ID:20240102T080000Z\r\nDTSTAMP:20240301T000000Z\r\n"
                          "DTSTART:20240102T090000Z\r\nSUMMARY:Later\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nUID:m\r\nRECURRENCE-ID:20240102T080000Z\r\nDTSTAMP:20240201T000000Z\r\n"
                          "DTSTART:20240102T070000Z\r\nSUMMARY:Earlier\r\nEND:VEVENT\r\n"),
                 utc(2024, 1, 1), utc(2024, 1, 10), 1, Op::remove, true, {}, {"*"}, {"EXDATE", "DTSTAMP"},
                 {"EXDATE:20240102T080000Z\r\n"}, "UTC", {{"S", utc(2024, 1, 1, 8)}, {"S", utc(2024, 1, 3, 8)}}});
  // The smallest and largest values there are, which would also overflow if one were subtracted
  // from the other. The error must be about the time given, and the empty calendar stays as it
  // was.
  out.push_back({"a new event at times no calendar holds is the caller's error", "UTC", calendar(""), utc(2024, 1, 1),
                 utc(2024, 1, 10), -1, Op::create, false,
                 {"Far", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), {}, {}},
                 {}, {}, {}, "UTC", {}, "", "event_time_out_of_range"});
  return out;
}

// Each shape goes through a listing, one write, a comparison of the bytes and a second reading in
// a new folder. Listing first matters, because several of the ids are known only from it.
TEST(IcalShapes, EachWriteChangesWhatItNamesAlone) {
  for (const auto& shape : write_shapes()) {
    SCOPED_TRACE(shape.name);
    // Held in an optional so that it can be destroyed in the middle of the loop, together with the
    // zone it set.
    std::optional<Folder> folder(std::in_place, shape.tz);
    const fs::path dir = folder->path();
    const fs::path file = dir / "shape.ics";
    write_file(file, shape.file);
    auto cal = folder->calendar();
    auto items = cal.read_calendar_items(shape.fromMs, shape.toMs, std::nullopt, 200);
    ASSERT_TRUE(items) << items.error();
    // Starts as a failure, so a path that wrote nothing could not pass for a success.
    core::Result<wendle::CalendarWriteOutcome> outcome = core::fail("not written");
    if (shape.op == WriteShape::Op::create) {
      outcome = cal.change_calendar_event(wendle::CalendarCreate{std::string("shape"), shape.patch});
    } else {
      ASSERT_LT(static_cast<std::size_t>(shape.target), items->size());
      const auto& item = (*items)[static_cast<std::size_t>(shape.target)];
      const std::string id = shape.id.empty() ? item.id : shape.id;
      // Passing no start asks for the event as a whole, or for the first occurrence left of a
      // series.
      const auto at = shape.occurrence ? std::optional<std::int64_t>(item.startMs) : std::nullopt;
      if (shape.op == WriteShape::Op::update) {
        outcome = cal.change_calendar_event(wendle::CalendarUpdate{id, at, shape.patch});
      } else {
        outcome = cal.change_calendar_event(wendle::CalendarDelete{id, at});
      }
    }
    const std::string after = read_file(file);
    if (!shape.error.empty()) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), shape.error);
      // A refused write must leave the file exactly as it was, not merely equal in meaning.
      EXPECT_EQ(after, shape.file);
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      if (!shape.answer.empty()) {
        EXPECT_EQ(texts_of(std::get<wendle::CalendarSaved>(*outcome).item), shape.answer);
      }
      const auto changes = line_changes(shape.file, after);
      for (const auto& line : changes.removed) {
        // Names what changed, not how; the values are covered by the bytes in `kept` and by the
        // second reading.
        EXPECT_TRUE(shape.removed.contains("*") || shape.removed.contains(line.name)) << "removed: " << line.bytes;
      }
      for (const auto& line : changes.added) {
        EXPECT_TRUE(shape.added.contains("*") || shape.added.contains(line.name)) << "added: " << line.bytes;
      }
      for (const auto& bytes : shape.kept) EXPECT_NE(after.find(bytes), std::string::npos) << bytes << "\n" << after;
    }
    // The file read again from its bytes, in another zone where asked.
    folder.reset();
    // Made only after the first folder is gone. If that one were destroyed later, restoring its
    // zone would undo the one set here.
    Folder again(shape.reread_tz);
    write_file(again.path() / "shape.ics", after);
    // Widened by a day on either side, because floating times move with the zone: New York to
    // Tokyo is 14 hours.
    auto reread = again.calendar().read_calendar_items(shape.fromMs - kDay, shape.toMs + kDay, std::nullopt, 200);
    ASSERT_TRUE(reread) << reread.error();
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& item : *reread) got.emplace_back(item.title, item.startMs);
    // The order counts as well as the contents, and the file is printed on failure since it shows
    // the cause.
    EXPECT_EQ(got, shape.after) << after;
  }
}

// A killed write's copy goes at the next start, unless a write holds it;
// what only looks like one stays.
TEST(IcalLeftovers, CopiesAKilledWriteLeftGoAtTheNextStart) {
  Folder folder;
  const fs::path dir = folder.path();
  write_file(dir / "mine.ics", calendar(""));
  // The first two fit the pattern of a leftover copy, one of them for a calendar that no longer
  // exists, and must go. The third fits too but will be locked. The rest each miss one point:
  // eight characters instead of six, another extension, no leading dot.
  for (const char* name : {".mine.ics.Ab12Cd", ".gone.ics.xyzXYZ", ".mine.ics.held01", ".mine.ics.tooLong7",
                           ".mine.txt.Ab12Cd", "mine.ics.Ab12Cd"}) {
    write_file(dir / name, "x");
  }
  // An flock belongs to the opened file and not to the process, so the store's own attempt to lock
  // the same path conflicts even within this one process. The descriptor keeps the lock until the
  // test ends.
  core::UniqueFd held(::open((dir / ".mine.ics.held01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  wendle::IcalFolderCalendarStore store(dir);
  testing::internal::CaptureStderr();
  // An empty callback: this run is never told to stop.
  store.prepare({});
  const std::string log = testing::internal::GetCapturedStderr();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"mine.ics", ".mine.ics.held01", ".mine.ics.tooLong7", ".mine.txt.Ab12Cd",
                                         "mine.ics.Ab12Cd"}));
  EXPECT_NE(log.find(".mine.ics.Ab12Cd: removed"), std::string::npos) << log;
}

TEST(IcalFolderShapes, AFolderThatIsNoFolderSaysWhatItIs) {
  calendar_test::TempHome home("ical-odd-folder");
  const fs::path file = home.path() / "file";
  const fs::path fifo = home.path() / "fifo";
  write_file(file, "x");
  // Opening a pipe that has no writer blocks, so a store that opened the path to find out what it
  // is would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [path, kind] : {std::pair{file, "a file"}, std::pair{fifo, "a named pipe"}}) {
    wendle::IcalFolderCalendarStore store(path);
    auto status = store.authorization_status();
    // A failure, unlike a folder that does not exist yet, which is answered as "not determined"
    // and can still be made.
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().text().find(path.string() + " is " + kind), std::string::npos) << status.error();
    bool answered = false;
    auto asked = store.request_access([&](bool) { answered = true; });
    ASSERT_FALSE(asked);
    EXPECT_FALSE(answered);
    // Asking for access must give the same reason as the status, without calling back.
    EXPECT_EQ(asked.error(), status.error());
  }
}

TEST(IcalShapes, ANeverClosedComponentIsSaidOnceWithItsLine) {
  Folder folder;
  // Two components lack their end here, the VTODO and later the VJOURNAL, each followed by an
  // event that must still be read.
  write_file(folder.path() / "cut.ics",
             calendar("BEGIN:VTODO\r\nUID:todo\r\nEND:VTOOD\r\nBEGIN:VEVENT\r\nUID:e\r\nDTSTART:20240105T100000Z\r\n"
                      "END:VEVENT\r\nBEGIN:VJOURNAL\r\nBEGIN:VEVENT\r\nUID:f\r\nDTSTART:20240106T100000Z\r\nEND:VEVENT\r\n"));
  auto cal = folder.calendar();
  testing::internal::CaptureStderr();
  auto items = cal.read_calendar_items(utc(2024, 1, 1), utc(2024, 1, 10), std::nullopt, 200);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(items->size(), 2u);
  EXPECT_NE(log.find("cut.ics: line 4: VTODO is never closed"), std::string::npos) << log;
  EXPECT_EQ(log.find("VJOURNAL"), std::string::npos) << log;  // once a file
}

TEST(IcalShapes, AFileOfZerosIsRefusedByItsFirstBytes) {
  Folder folder;
  write_file(folder.path() / "zeros.ics", "BEGIN:VCALENDAR\r\n");
  // 1 GiB of zeros after one good line. Reading it all would be slow, so the verdict has to come
  // from the first 64 KiB.
  fs::resize_file(folder.path() / "zeros.ics", std::uintmax_t{1} << 30);
  auto cal = folder.calendar();
  testing::internal::CaptureStderr();
  auto calendars = cal.list_calendars();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(calendars) << calendars.error();
  // A folder without a usable calendar is an empty answer and not an error.
  EXPECT_TRUE(calendars->empty());
  EXPECT_NE(log.find("zeros.ics: holds no calendar: its first 65536 bytes are no calendar text"), std::string::npos)
      << log;
}

}  // namespace
