// The iCalendar folder store over a small folder: the input is one ".ics"
// file beside a fixed, well-formed one. It is read the way the bridge's
// calendar routes read it, with the widest spans and the largest limit they
// allow; one listed occurrence is changed and then removed, and each write
// must change what it names and nothing else: the other calendar keeps its
// bytes, the file's lines change only where the write sets them (or by a
// whole event), every other listed item stays as it was, and a refused
// write leaves the files as they were.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "env_assist_bridge/calendar/ical_folder_store.h"
#include "env_assist_bridge/env_assist_platform.h"
#include "fuzz_support.h"
#include "tests/env_assist_bridge/calendar/calendar_rows.h"
#include "tests/env_assist_bridge/calendar/calendar_test_home.h"

namespace {

constexpr std::int64_t kFrom = 1767225600000;           // 2026-01-01T00:00:00Z
constexpr std::int64_t kHourMs = 3'600'000;             // widest span of an events read
constexpr std::int64_t kItemsSpanMs = 400LL * 86'400'000;  // widest span of an items read
constexpr std::uint64_t kItemsLimit = 200;

constexpr std::string_view kFixedCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fuzz//EN\r\nX-WR-CALNAME:Home\r\n"
    "BEGIN:VEVENT\r\nUID:fixed-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260101T003000Z\r\n"
    "DTEND:20260101T010000Z\r\nSUMMARY:Fixed\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

using calendar_test::differences;
using calendar_test::FileLine;
using calendar_test::read_file;
using calendar_test::write_file;

// A file as its events (each from its BEGIN:VEVENT line to the first
// END:VEVENT after it) and the lines between them.
struct Unit {
  bool event;
  std::string bytes;
  std::vector<FileLine> lines;
};

std::vector<Unit> units_of(const std::string& text) {
  std::vector<Unit> out;
  const auto lines = calendar_test::file_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].bytes.starts_with("BEGIN:VEVENT")) {
      std::size_t j = i + 1;
      while (j < lines.size() && !lines[j].bytes.starts_with("END:VEVENT") && !lines[j].bytes.starts_with("BEGIN:VEVENT")) ++j;
      if (j < lines.size() && lines[j].bytes.starts_with("END:VEVENT")) {
        Unit u{true, "", {lines.begin() + static_cast<std::ptrdiff_t>(i), lines.begin() + static_cast<std::ptrdiff_t>(j + 1)}};
        for (const auto& l : u.lines) u.bytes += l.bytes;
        out.push_back(std::move(u));
        i = j;
        continue;
      }
    }
    out.push_back({false, lines[i].bytes, {lines[i]}});
  }
  return out;
}

// What a write did to a file: events that came or went whole, events whose
// lines changed (with the names of those lines), and whether anything else
// changed.
struct Changed {
  bool compared = false;
  int events_added = 0;
  int events_removed = 0;
  int events_changed = 0;
  std::set<std::string> changed_names;
  bool other = false;
};

Changed changes_of(const std::string& before, const std::string& after) {
  Changed c;
  const auto a = units_of(before);
  const auto b = units_of(after);
  if (a.size() > 3000 || b.size() > 3000) return c;
  // Where events are not told apart by their lines (one begun inside
  // another, an end without a beginning), a splice can make other bytes
  // an event: only the listing says what changed then.
  auto delimited = [](const std::vector<Unit>& units) {
    return std::none_of(units.begin(), units.end(), [](const Unit& u) {
      return !u.event && (u.bytes.starts_with("BEGIN:VEVENT") || u.bytes.starts_with("END:VEVENT"));
    });
  };
  if (!delimited(a) || !delimited(b)) return c;
  c.compared = true;
  const auto diff = differences(a, b);
  for (std::size_t k = 0; k < diff.size(); ++k) {
    const auto [op, unit] = diff[k];
    if (op == 0) continue;
    if (!unit->event) {
      c.other = true;
      continue;
    }
    // An event taken out and one put in at its place: the same event with
    // some lines changed.
    if (k + 1 < diff.size() && diff[k + 1].first == -op && diff[k + 1].second->event) {
      ++c.events_changed;
      const Unit* gone = op == -1 ? unit : diff[k + 1].second;
      const Unit* come = op == -1 ? diff[k + 1].second : unit;
      for (const auto& [line_op, line] : differences(gone->lines, come->lines)) {
        if (line_op == 0) continue;
        std::string name = line->name;
        for (auto& ch : name) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        c.changed_names.insert(std::move(name));
      }
      ++k;
      continue;
    }
    if (op == 1) ++c.events_added;
    if (op == -1) ++c.events_removed;
  }
  return c;
}

bool within(const std::set<std::string>& names, const std::set<std::string>& allowed) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return allowed.contains(n); });
}

// An item as a listing shows it, its id left out: a write may give the
// written event another id (one of several events of one UID is named by
// its bytes) and the others a shorter one.
nlohmann::json shown(const wendle::CalendarItem& i) {
  auto row = calendar_test::item_row(i);
  row.erase(row.begin());
  return row;
}

std::multiset<nlohmann::json> shown_all(const std::vector<wendle::CalendarItem>& items) {
  std::multiset<nlohmann::json> out;
  for (const auto& i : items) out.insert(shown(i));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = fuzz::run_folder() / "calendars";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  const std::string input(reinterpret_cast<const char*>(data), size);
  write_file(folder / "home.ics", std::string(kFixedCalendar));
  write_file(folder / "work.ics", input);

  auto store = std::make_shared<wendle::IcalFolderCalendarStore>(folder);
  wendle::EnvAssistPlatform platform(std::make_shared<platform::sim::PermissionProbesSim>(),
                                     [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });

  (void)platform.list_calendars();
  (void)platform.read_calendar_events(kFrom, kFrom + kHourMs);
  auto list = [&] { return platform.read_calendar_items(kFrom, kFrom + kItemsSpanMs, std::nullopt, kItemsLimit); };
  auto items = list();
  if (!items) return 0;
  FUZZ_CHECK(items->size() <= kItemsLimit);
  const auto target = std::find_if(items->begin(), items->end(), [](const auto& i) { return i.calendarId == "work"; });
  if (target == items->end()) return 0;
  const wendle::CalendarItem item = *target;
  // The occurrence is named by its start, also where it is an event alone:
  // then the named item is the listed one.
  (void)platform.read_calendar_event(item.id, item.startMs);

  // What every write of an event may set in its own lines.
  const std::set<std::string> set_by_update = {"SUMMARY", "DTSTART", "DTEND", "DURATION", "DTSTAMP", "LAST-MODIFIED",
                                               "SEQUENCE"};
  const std::set<std::string> set_by_delete = {"EXDATE", "DTSTAMP", "LAST-MODIFIED", "SEQUENCE"};
  // A listing cut at its limit may show other items after any change.
  const bool whole_listing = items->size() < kItemsLimit;

  const std::string work_before = read_file(folder / "work.ics");
  wendle::CalendarUpdate update{item.id, item.startMs, {}};
  update.patch.title = "Moved";
  update.patch.startMs = kFrom + kHourMs;
  update.patch.endMs = kFrom + 2 * kHourMs;
  auto updated = platform.change_calendar_event(update);
  FUZZ_CHECK(read_file(folder / "home.ics") == kFixedCalendar);
  const std::string work_updated = read_file(folder / "work.ics");
  if (!updated) {
    FUZZ_CHECK(work_updated == work_before);
    return 0;
  }
  const auto saved = std::get<wendle::CalendarSaved>(*updated).item;
  FUZZ_CHECK(saved.title == "Moved" && saved.startMs == kFrom + kHourMs && saved.endMs == kFrom + 2 * kHourMs);
  {
    // The event's own lines changed where the patch sets them, or a whole
    // event (the moved occurrence) came in; nothing else.
    const auto c = changes_of(work_before, work_updated);
    FUZZ_CHECK(!c.compared || (!c.other && c.events_removed == 0 &&
                               ((c.events_changed == 1 && c.events_added == 0 && within(c.changed_names, set_by_update)) ||
                                (c.events_changed == 0 && c.events_added == 1))));
  }
  auto after_update = list();
  FUZZ_CHECK(after_update.has_value());
  if (whole_listing && after_update->size() < kItemsLimit) {
    auto expected = shown_all(*items);
    expected.erase(expected.find(shown(item)));
    expected.insert(shown(saved));
    FUZZ_CHECK(shown_all(*after_update) == expected);
  }

  auto removed = platform.change_calendar_event(wendle::CalendarDelete{saved.id, saved.startMs});
  FUZZ_CHECK(read_file(folder / "home.ics") == kFixedCalendar);
  const std::string work_removed = read_file(folder / "work.ics");
  if (!removed) {
    FUZZ_CHECK(work_removed == work_updated);
    return 0;
  }
  FUZZ_CHECK(std::get<wendle::CalendarDeleted>(*removed).title == "Moved");
  {
    // Whole events went (the event, the moved occurrence, the copies it
    // superseded), or a series took an exception date; nothing else.
    const auto c = changes_of(work_updated, work_removed);
    FUZZ_CHECK(!c.compared ||
               (!c.other && c.events_added == 0 && c.events_removed + c.events_changed >= 1 &&
                within(c.changed_names, set_by_delete)));
  }
  auto after_remove = list();
  FUZZ_CHECK(after_remove.has_value());
  if (whole_listing && after_update->size() < kItemsLimit && after_remove->size() < kItemsLimit) {
    auto expected = shown_all(*after_update);
    expected.erase(expected.find(shown(saved)));
    FUZZ_CHECK(shown_all(*after_remove) == expected);
  }
  return 0;
}
