// Reading a calendar file: its lines are scanned once for the components
// directly inside each VCALENDAR (a block never closed is dropped), the
// zones are read, each event is handed to parse_event, and the records are
// settled and listed.
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/file_replace.h"
#include "env_assist_bridge/calendar/ical_file_index.h"
#include "env_assist_bridge/calendar/ical_index_parts.h"

namespace wendle::ical {

namespace fs = std::filesystem;

namespace {

// How much of a file is looked at before it is read whole.
constexpr std::size_t kCalendarHeadBytes = 64 * 1024;

bool starts_with_ci(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  }
  return true;
}

std::string upper_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string calendar_title(icalcomponent* root) {
  for (icalproperty* p = icalcomponent_get_first_property(root, ICAL_X_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(root, ICAL_X_PROPERTY)) {
    const char* name = icalproperty_get_x_name(p);
    const char* value = icalproperty_get_x(p);
    if (name != nullptr && std::strcmp(name, "X-WR-CALNAME") == 0 && value != nullptr && *value != '\0') return value;
  }
  return "";
}

}  // namespace

core::Result<std::unique_ptr<FileIndex>> FileIndex::load(const fs::path& path,
                                                         std::function<void(const std::string&)> log,
                                                         const std::function<bool()>& stop_requested) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return core::fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCalendarFileBytes) {
    return core::fail("larger than {} bytes, not read", kMaxCalendarFileBytes);
  }
  // What is no calendar text (a file of zeros, say) is told by its first
  // bytes, not read whole first.
  {
    auto head = core::read_regular_file(path, kCalendarHeadBytes);
    if (!head) return core::fail("cannot be read");
    std::string upper(*head);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head->find('\0') != std::string::npos || upper.find("BEGIN:VCALENDAR") == std::string::npos) {
      return core::fail("holds no calendar: its first {} bytes are no calendar text", head->size());
    }
  }
  auto text = core::read_regular_file(path, kMaxCalendarFileBytes + 1);
  if (!text) return core::fail("cannot be read");
  if (text->size() > kMaxCalendarFileBytes) return core::fail("larger than {} bytes, not read", kMaxCalendarFileBytes);

  std::unique_ptr<FileIndex> index(new FileIndex());
  index->path_ = path;
  index->log_ = std::move(log);
  index->text_ = std::move(*text);
  if (const auto nl = index->text_.find('\n'); nl != std::string::npos && (nl == 0 || index->text_[nl - 1] != '\r')) {
    index->eol_ = "\n";
  }
  // Room for new events appended to the file's end.
  index->text_.reserve(index->text_.size() + index->text_.size() / 16);
  index->zones_ = std::make_unique<ZoneBook>([index = index.get()](const std::string& what) {
    if (index->log_) index->log_(what);
  });
  const std::string& t = index->text_;

  // The lines that open and close components; blocks are the components
  // directly inside a VCALENDAR. A block that is never closed is dropped.
  struct Block {
    std::uint64_t begin, end;
    bool event;
  };
  std::vector<Block> blocks;
  std::vector<std::string> stack;
  std::string header;
  std::uint64_t block_begin = 0;
  std::size_t block_line = 0;
  std::size_t line_number = 0;
  bool said_unclosed = false;
  int calendars = 0;
  for (std::size_t pos = 0; pos < t.size();) {
    ++line_number;
    const std::size_t eol = t.find('\n', pos);
    const std::size_t next = eol == std::string::npos ? t.size() : eol + 1;
    std::string_view line(t.data() + pos, (eol == std::string::npos ? t.size() : eol) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with_ci(line, "BEGIN:")) {
      const std::string name = upper_name(line.substr(6));
      // A calendar begins afresh after one that was never closed (a write
      // cut short); what that one left open is dropped.
      if (name == "VCALENDAR") stack.clear();
      // A component of the calendar's own begins inside another that was
      // never closed (its end misspelt): that one is dropped, not the rest.
      if (stack.size() > 1 && stack[0] == "VCALENDAR" &&
          (name == "VEVENT" || name == "VTODO" || name == "VJOURNAL" || name == "VFREEBUSY" || name == "VTIMEZONE" ||
           name == "VAVAILABILITY")) {
        if (!said_unclosed && index->log_) {
          index->log_(fmt::format("{}: line {}: {} is never closed; dropped, read on from line {}", path.string(),
                                  block_line, stack[1], line_number));
        }
        said_unclosed = true;
        stack.resize(1);
      }
      if (stack.size() == 1 && stack[0] == "VCALENDAR") {
        block_begin = pos;
        block_line = line_number;
      }
      if (stack.empty() && name == "VCALENDAR") ++calendars;
      stack.push_back(name);
    } else if (starts_with_ci(line, "END:")) {
      const std::string name = upper_name(line.substr(4));
      auto found = std::find(stack.rbegin(), stack.rend(), name);
      if (found != stack.rend()) {
        const std::size_t depth = static_cast<std::size_t>(stack.rend() - found);  // 1 for the outermost
        const bool whole = depth == stack.size();
        if (depth == 2 && whole && stack[0] == "VCALENDAR" && (name == "VEVENT" || name == "VTIMEZONE")) {
          blocks.push_back({block_begin, next, name == "VEVENT"});
        }
        if (depth == 1 && stack[0] == "VCALENDAR") index->calendar_ends_.push_back(pos);
        stack.resize(depth - 1);
      }
    } else if (stack.size() == 1 && stack[0] == "VCALENDAR" && header.size() < 65536) {
      header.append(line);
      header.append("\r\n");
    }
    pos = next;
  }
  if (calendars == 0) return core::fail("holds no calendar");

  if (Component head{icalparser_parse_string(("BEGIN:VCALENDAR\r\n" + header + "END:VCALENDAR\r\n").c_str())}) {
    if (icalcomponent_isa(head.get()) == ICAL_VCALENDAR_COMPONENT) index->title_ = calendar_title(head.get());
  }
  for (const auto& b : blocks) {
    if (b.event) continue;
    Component zone(icalparser_parse_string(t.substr(b.begin, b.end - b.begin).c_str()));
    if (zone && icalcomponent_isa(zone.get()) == ICAL_VTIMEZONE_COMPONENT) index->zones_->add(std::move(zone));
  }
  std::size_t parsed = 0;
  for (const auto& b : blocks) {
    if (!b.event) continue;
    // A large file takes seconds; the shell's quit need not wait for it.
    if (++parsed % 4096 == 0 && stop_requested && stop_requested()) return core::fail(core::ErrorKind::stopped, kStoppedText);
    index->parse_event(b.begin, b.end - b.begin, false);
  }

  auto& records = index->records_;
  auto& by_uid = index->by_uid_;
  by_uid.resize(records.size());
  for (std::uint32_t i = 0; i < records.size(); ++i) by_uid[i] = i;
  std::sort(by_uid.begin(), by_uid.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = records[a].uid.compare(records[b].uid);
    return c != 0 ? c < 0 : records[a].offset < records[b].offset;
  });
  for (std::size_t i = 0; i < by_uid.size();) {
    std::size_t j = i + 1;
    while (j < by_uid.size() && records[by_uid[j]].uid == records[by_uid[i]].uid) ++j;
    index->settle(records[by_uid[i]].uid);
    i = j;
  }
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    Record& r = records[i];
    if (!r.live || r.start == kMissingDateMs) continue;
    r.listed = true;
    if (r.kind == Record::Kind::master) {
      index->masters_.push_back(i);
    } else if (r.end != kMissingDateMs && r.end - r.start <= kShortMs) {
      index->timed_.push_back(i);
    } else {
      index->long_.push_back(i);
    }
  }
  std::sort(index->timed_.begin(), index->timed_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return records[a].start != records[b].start ? records[a].start < records[b].start
                                                : records[a].offset < records[b].offset;
  });
  // What the parser held for each event is freed; give it back rather than
  // keep the peak of the reading.
  ::malloc_trim(0);
  return index;
}

}  // namespace wendle::ical
