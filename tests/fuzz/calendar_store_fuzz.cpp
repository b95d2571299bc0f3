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
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "env_assist_bridge/env_assist_platform.h"
#include "env_assist_calendar/ical_folder_store.h"
#include "fuzz_support.h"

namespace {

constexpr std::int64_t kFrom = 1767225600000;           // 2026-01-01T00:00:00Z
constexpr std::int64_t kHourMs = 3'600'000;             // widest span of an events read
constexpr std::int64_t kItemsSpanMs = 400LL * 86'400'000;  // widest span of an items read
constexpr std::uint64_t kItemsLimit = 200;

constexpr std::string_view kFixedCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fuzz//EN\r\nX-WR-CALNAME:Home\r\n"
    "BEGIN:VEVENT\r\nUID:fixed-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260101T003000Z\r\n"
    "DTEND:20260101T010000Z\r\nSUMMARY:Fixed\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A content line with its folds, and its name as written.
struct Line {
  std::string name;
  std::string bytes;
};

std::vector<Line> lines_of(const std::string& text) {
  std::vector<Line> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = pos;
    do {
      const std::size_t nl = text.find('\n', end);
      end = nl == std::string::npos ? text.size() : nl + 1;
    } while (end < text.size() && (text[end] == ' ' || text[end] == '\t'));
    Line line{"", text.substr(pos, end - pos)};
    for (char c : line.bytes) {
      if (c == ';' || c == ':' || c == '\r' || c == '\n') break;
      line.name.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
    }
    out.push_back(std::move(line));
    pos = end;
  }
  return out;
}

// The lines a write took away and put in (a longest common run of lines
// between the two); nothing for files too long to compare so.
struct Changed {
  bool compared = false;
  std::vector<Line> removed, added;
};

Changed changed_lines(const std::string& before, const std::string& after) {
  const auto a = lines_of(before);
  const auto b = lines_of(after);
  Changed c;
  if (a.size() > 3000 || b.size() > 3000) return c;
  c.compared = true;
  std::vector<std::vector<std::uint16_t>> common(a.size() + 1, std::vector<std::uint16_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      common[i][j] = a[i].bytes == b[j].bytes ? static_cast<std::uint16_t>(common[i + 1][j + 1] + 1)
                                              : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i].bytes == b[j].bytes) {
      ++i, ++j;
    } else if (j < b.size() && (i == a.size() || common[i][j + 1] >= common[i + 1][j])) {
      c.added.push_back(b[j++]);
    } else {
      c.removed.push_back(a[i++]);
    }
  }
  return c;
}

// The lines that are not part of a whole event among them.
std::vector<Line> outside_events(const std::vector<Line>& lines) {
  std::vector<Line> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].bytes.starts_with("BEGIN:VEVENT")) {
      int depth = 0;
      std::size_t j = i;
      for (; j < lines.size(); ++j) {
        if (lines[j].name == "BEGIN") ++depth;
        if (lines[j].name == "END" && --depth == 0) break;
      }
      if (j < lines.size() && lines[j].bytes.starts_with("END:VEVENT")) {
        i = j;
        continue;
      }
    }
    out.push_back(lines[i]);
  }
  return out;
}

bool only(const std::vector<Line>& lines, const std::set<std::string>& names) {
  return std::all_of(lines.begin(), lines.end(), [&](const Line& l) { return names.contains(l.name); });
}

// An item as a listing shows it, its id left out: a write may give the
// written event another id (one of several events of one UID is named by
// its bytes) and the others a shorter one.
std::string shown(const wendle::CalendarItem& i) {
  std::ostringstream s;
  s << i.calendarId << '|' << i.calendar << '|' << i.title << '|' << i.startMs << '|' << i.endMs << '|' << i.allDay
    << '|' << i.recurring << '|' << i.location << '|' << i.notes << '|' << i.url;
  return s.str();
}

std::multiset<std::string> shown_all(const std::vector<wendle::CalendarItem>& items) {
  std::multiset<std::string> out;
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
  write_file(folder / "home.ics", kFixedCalendar);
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
    // event (the moved occurrence) came in.
    const auto c = changed_lines(work_before, work_updated);
    FUZZ_CHECK(!c.compared || (only(c.removed, set_by_update) && only(c.added, set_by_update)) ||
               (c.removed.empty() && outside_events(c.added).empty()));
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
    // Whole events went, or the series took an exception date (and the
    // moved occurrence went).
    const auto c = changed_lines(work_updated, work_removed);
    FUZZ_CHECK(!c.compared || (only(c.added, set_by_delete) && only(outside_events(c.removed), set_by_delete)));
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
