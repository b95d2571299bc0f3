/*
 * Runs a calendar store over a folder of .ics files and checks both what it returns and what it
 * leaves on disk. The fixture writes five sample files into a temporary folder and then opens the
 * store; tests call it directly, or through EnvAssistCalendar when one occurrence is to be changed
 * or removed. After a write, reread() parses the file with libical alone, so the check does not
 * hang on the store's own reading. Expected times are offsets from kJan1_10h, the first start of
 * the weekly series in kPersonal.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <libical/ical.h>

#include "env_assist_calendar/env_assist_calendar.h"
#include "env_assist_calendar/ical_folder_store.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kJan1_10h = 1'704'103'200'000;  // 2024-01-01T10:00:00Z
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kWeek = 7 * kDay;

// A directory of its own for one test, with HOME and the XDG folders pointed below it. The
// variables belong to the whole process, so two of these alive at once would share the settings of
// the later one.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a literal.
    std::string pattern = (fs::temp_directory_path() / "ical-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", (path_ / "home").c_str(), 1);
    ::setenv("KEELWORK_DATA_DIR", (path_ / "data").c_str(), 1);
    ::setenv("KEELWORK_WEB_PORT", "0", 1);
    ::setenv("XDG_DATA_HOME", (path_ / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path_ / "xdg-config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (path_ / "xdg-cache").c_str(), 1);
  }
  ~TempFolder() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode keeps the CRLF line ends as given. The stream is a temporary, closed at the end of
// the statement, so the file is complete when the function returns.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tests index these events in file order: weekly, zoned, holiday. The weekly rule counts ten
// starts from 1 January and its EXDATE takes out the third, 15 January; zoned starts at 12:00 at
// +02:00, which is 10:00Z; holiday has no end.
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

// It has no X-WR-CALNAME, so a calendar made from it takes its title from the file name.
const char* kBare = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nEND:VCALENDAR\r\n";

// Every VEVENT of a calendar file, as libical reads it back.
struct FileEvent {
  std::string uid;
  std::string summary;
  std::int64_t recurrence_id = 0;  // 0: none
  std::vector<std::int64_t> exdates;
};

// A time without a zone is read as UTC. The cast comes before the multiplication, so the
// milliseconds are worked out in 64 bits.
std::int64_t ms_of(icaltimetype t) {
  return static_cast<std::int64_t>(icaltime_as_timet_with_zone(t, t.zone ? t.zone : icaltimezone_get_utc_timezone())) *
         1000;
}

// Returns the events in file order, which the tests index. Text that libical can't parse fails the
// test and gives an empty list, so a size check in the caller stops before indexing.
std::vector<FileEvent> reread(const fs::path& path) {
  std::vector<FileEvent> out;
  icalcomponent* root = icalparser_parse_string(read_file(path).c_str());
  EXPECT_NE(root, nullptr);
  if (root == nullptr) return out;
  for (icalcomponent* e = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); e != nullptr;
       e = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
    FileEvent f;
    f.uid = icalcomponent_get_uid(e);
    // libical returns null for an event without a SUMMARY, and a std::string can't be built from
    // null.
    f.summary = icalcomponent_get_summary(e) ? icalcomponent_get_summary(e) : "";
    if (icalproperty* r = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY)) {
      f.recurrence_id = ms_of(icalproperty_get_recurrenceid(r));
    }
    for (icalproperty* x = icalcomponent_get_first_property(e, ICAL_EXDATE_PROPERTY); x != nullptr;
         x = icalcomponent_get_next_property(e, ICAL_EXDATE_PROPERTY)) {
      f.exdates.push_back(ms_of(icalproperty_get_exdate(x)));
    }
    out.push_back(f);
  }
  // Freeing the root frees its events and their strings as well, which is why FileEvent holds
  // copies.
  icalcomponent_free(root);
  return out;
}

class IcalFolderStore : public ::testing::Test {
 protected:
  // Two of the five files are calendars to be listed. The other three must be passed over: text
  // that is not a calendar, a name with a leading dot although it ends in .ics, and calendar text
  // under another extension.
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

  // Gives the starts of one event's occurrences in the order the store returns them, over all
  // calendars, as no calendar id is passed.
  std::vector<std::int64_t> starts_of(const std::string& uid, std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> starts;
    auto events = store_->events_in_range(from, to, std::nullopt);
    EXPECT_TRUE(events) << events.error();
    for (const auto& e : *events) {
      if (e.item.id == uid) starts.push_back(e.item.startMs);
    }
    return starts;
  }

  // Declared first and so destroyed last: the fixture lets go of its store before the folder is
  // removed.
  TempFolder temp_;
  fs::path folder_;
  std::shared_ptr<wendle::IcalFolderCalendarStore> store_;
};

TEST_F(IcalFolderStore, CalendarsAreTheReadableIcsFiles) {
  auto calendars = store_->calendars();
  ASSERT_TRUE(calendars) << calendars.error();
  ASSERT_EQ(calendars->size(), 2u);
  // Calendars come ordered by id, which is the file name without .ics.
  EXPECT_EQ((*calendars)[0].id, "b");
  EXPECT_EQ((*calendars)[0].title, "b");
  EXPECT_EQ((*calendars)[1].id, "personal");
  EXPECT_EQ((*calendars)[1].title, "Personal");
  // The default is the first calendar here, and moves to the next one below when the first can't
  // be written.
  EXPECT_EQ(store_->default_calendar_id().value(), "b");
  if (::geteuid() != 0) {  // the superuser may write anyway
    ::chmod((folder_ / "b.ics").c_str(), 0444);
    // The same store is asked again, so whether a file is writable must be looked up anew and not
    // remembered from the first listing.
    calendars = store_->calendars();
    ASSERT_TRUE(calendars);
    EXPECT_FALSE((*calendars)[0].writable);
    EXPECT_EQ(store_->default_calendar_id().value(), "personal");
  }
}

// The end of a range is exclusive: the first range stops at three weeks, exactly where the 22
// January occurrence starts, and that one is not returned.
TEST_F(IcalFolderStore, RepeatingEventsExpandWithinTheRange) {
  // COUNT=10 weekly from 1 January, the third occurrence excepted.
  EXPECT_EQ(starts_of("weekly", kJan1_10h, kJan1_10h + 3 * kWeek),
            (std::vector<std::int64_t>{kJan1_10h, kJan1_10h + kWeek}));
  // An excepted date still counts towards COUNT=10, so the last start is nine weeks after the
  // first and nothing follows it, however far the range goes.
  EXPECT_EQ(starts_of("weekly", kJan1_10h + 8 * kWeek, kJan1_10h + 52 * kWeek),
            (std::vector<std::int64_t>{kJan1_10h + 8 * kWeek, kJan1_10h + 9 * kWeek}));
  // An occurrence running at the start of the range overlaps it.
  EXPECT_EQ(starts_of("weekly", kJan1_10h + 30 * 60'000, kJan1_10h + kHour).size(), 1u);

  auto events = store_->events_in_range(kJan1_10h, kJan1_10h + 3 * kDay, std::string("personal"));
  ASSERT_TRUE(events);
  // Ordered by start: weekly on 1 January at 10:00, zoned on 2 January at 10:00Z, then holiday on
  // 3 January.
  ASSERT_EQ(events->size(), 3u);
  const auto& zoned = (*events)[1].item;
  EXPECT_EQ(zoned.id, "zoned");
  EXPECT_EQ(zoned.startMs, kJan1_10h + kDay);  // 12:00 at +02:00
  EXPECT_EQ(zoned.endMs, kJan1_10h + kDay + 30 * 60'000);
  EXPECT_EQ(zoned.url, "https://example.org/z");
  EXPECT_EQ(zoned.notes, "line one\nline two");
  EXPECT_EQ(zoned.location, "");
  EXPECT_FALSE(zoned.recurring);
  const auto& holiday = (*events)[2].item;
  EXPECT_TRUE(holiday.allDay);
  // A date without DTEND or DURATION lasts one day.
  EXPECT_EQ(holiday.endMs - holiday.startMs, kDay);
  EXPECT_TRUE((*events)[0].item.recurring);
  // This field carries the calendar's title, not its id, which is "personal".
  EXPECT_EQ((*events)[0].item.calendar, "Personal");
}

TEST_F(IcalFolderStore, OneOccurrenceIsChangedOrRemovedAlone) {
  wendle::EnvAssistCalendar calendar(
      [store = store_]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  const std::int64_t second = kJan1_10h + kWeek;
  // The end is left out, so the occurrence keeps its length of one hour: a start moved from 10:00
  // to 11:00 gives an end at 12:00.
  auto changed = calendar.change_calendar_event(
      wendle::CalendarUpdate{"weekly", second, {"Moved planning", second + kHour, std::nullopt, std::nullopt, {}}});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(std::get<wendle::CalendarSaved>(*changed).item.endMs, second + 2 * kHour);

  auto file = reread(folder_ / "personal.ics");
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[3].uid, "weekly");
  // The override names the start the rule gives, 8 January 10:00, and not its new start at 11:00;
  // that is how it is matched to the series.
  EXPECT_EQ(file[3].recurrence_id, second);
  EXPECT_EQ(file[3].summary, "Moved planning");
  EXPECT_EQ(file[0].summary, "Planning");

  // The moved occurrence is found at its new start; the others keep theirs.
  EXPECT_EQ(calendar.read_calendar_event("weekly", second + kHour)->title, "Moved planning");
  // Once moved, an occurrence is no longer addressed by its old start.
  EXPECT_EQ(calendar.read_calendar_event("weekly", second).error(), "event_not_found");
  EXPECT_EQ(calendar.read_calendar_event("weekly", kJan1_10h + 3 * kWeek)->title, "Planning");
  // Changing it again edits the same override.
  ASSERT_TRUE(calendar.change_calendar_event(
      wendle::CalendarUpdate{"weekly", second + kHour, {std::nullopt, {}, {}, "Room 9", {}}}));
  // A second override for the same date would make this five.
  EXPECT_EQ(reread(folder_ / "personal.ics").size(), 4u);

  // Removing the moved occurrence drops the override and excepts its date.
  auto removed = calendar.change_calendar_event(wendle::CalendarDelete{"weekly", second + kHour});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(std::get<wendle::CalendarDeleted>(*removed).title, "Moved planning");
  file = reread(folder_ / "personal.ics");
  ASSERT_EQ(file.size(), 3u);
  // The excepted date is the rule's own start, not the moved one; with the moved time the rule
  // would bring the 10:00 occurrence back.
  EXPECT_EQ(file[0].exdates, (std::vector<std::int64_t>{kJan1_10h + 2 * kWeek, second}));
  EXPECT_EQ(starts_of("weekly", kJan1_10h, kJan1_10h + 4 * kWeek),
            (std::vector<std::int64_t>{kJan1_10h, kJan1_10h + 3 * kWeek}));

  // A single event is removed whole.
  ASSERT_TRUE(calendar.change_calendar_event(wendle::CalendarDelete{"zoned", std::nullopt}));
  // Weekly and holiday are left.
  EXPECT_EQ(reread(folder_ / "personal.ics").size(), 2u);
}

TEST_F(IcalFolderStore, CreatedEventsAreWrittenAndKeepTheFileMode) {
  ::chmod((folder_ / "personal.ics").c_str(), 0640);
  auto saved = store_->save_new_event("personal", {"Lunch", kJan1_10h + 1500, kJan1_10h + kHour, "Café", "bring ☕"});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->item.startMs, kJan1_10h + 1000);  // whole seconds
  EXPECT_EQ(saved->item.location, "Café");
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "personal.ics").c_str(), &st), 0);
  // The mask drops the file type bits. A write must carry over the permissions set above, even if
  // it puts a new file in place of the old one.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto file = reread(folder_ / "personal.ics");
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[3].uid, saved->item.id);
  EXPECT_EQ(file[3].summary, "Lunch");
  auto found = store_->event_with_identifier(saved->item.id);
  // Two checks, because a lookup can fail, or succeed and find no event.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->item.notes, "bring ☕");

  EXPECT_EQ(store_->save_new_event("personal", {"Bad", kJan1_10h, kJan1_10h - 1000, {}, {}}).error(),
            wendle::kDatesInvertedText);
  // The end lies one millisecond after the start, so the order check passes and the range check is
  // what refuses it.
  EXPECT_EQ(store_->save_new_event("personal", {"Far", std::int64_t{1} << 62, (std::int64_t{1} << 62) + 1, {}, {}})
                .error(),
            "The event date is out of range.");
  // An id that spells a path out of the folder names no calendar, although personal.ics exists.
  EXPECT_EQ(store_->save_new_event("../personal", {"x", 0, 1, {}, {}}).error(), "calendar_not_found");
  // Three events from the fixture and one saved here: the refused saves have written nothing.
  EXPECT_EQ(reread(folder_ / "personal.ics").size(), 4u);
}

TEST(IcalFolderAccess, AskingCreatesTheFolderWithACalendar) {
  TempFolder temp;
  wendle::IcalFolderCalendarStore store(temp.path() / "new" / "calendars");
  EXPECT_EQ(store.authorization_status().value(), wendle::kCalendarNotDetermined);
  // Left empty at first, so a callback that never ran differs from one that refused. It must have
  // run by the time request_access returns.
  std::optional<bool> granted;
  ASSERT_TRUE(store.request_access([&](bool g) { granted = g; }));
  EXPECT_EQ(granted, true);
  EXPECT_EQ(store.authorization_status().value(), wendle::kCalendarFullAccess);
  EXPECT_EQ(store.default_calendar_id().value(), "calendar");
  EXPECT_EQ(store.calendars()->at(0).title, "Calendar");
  // This follows the XDG_DATA_HOME that TempFolder set, and has nothing to do with the folder
  // given to the store above.
  EXPECT_EQ(wendle::default_calendar_folder(), temp.path() / "xdg-data" / "tolvane" / "calendars");
}

}  // namespace
