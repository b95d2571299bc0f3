#include "env_assist_calendar/ical_file_index.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>

#include "core/crypto.h"
#include "core/file_replace.h"
#include "env_assist_calendar/ical_lines.h"

namespace wendle::ical {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinMs = std::numeric_limits<std::int64_t>::min();
// Years 1902 to 9999: what iCalendar times convert to and from reliably.
constexpr std::int64_t kEarliestMs = -2'145'916'800'000;
constexpr std::int64_t kLatestMs = 253'402'300'799'000;
// Events no longer than this are found by a search on their start; longer
// ones are few and looked at on every question.
constexpr std::int64_t kShortMs = 7 * kDayMs;
// Steps one rule may take for one question; the walk starts next to the asked
// range, so only rules whose filters almost never match come near it.
constexpr long kMaxRuleSteps = 2'000'000;
// Starts one series gives one question at most, whatever the range: the
// bridge answers with a few hundred, and a walk keeps no more than these.
constexpr std::size_t kMaxSeriesStarts = 10'000;
// The years around now whose starts each series keeps from the file's first
// reading, and how many it keeps at most.
constexpr std::int64_t kKnownYearsMs = 20LL * 366 * 86'400'000;
constexpr std::size_t kKnownStartsMax = 16'384;
// How much of a file is looked at before it is read whole.
constexpr std::size_t kCalendarHeadBytes = 64 * 1024;
// From this size on, writing the whole file again costs more than a user
// should wait for one new event.
constexpr std::uint64_t kAppendAboveBytes = 16u << 20;
// iCalendar times have whole seconds; the milliseconds ride in this parameter
// of the time property (other programs ignore it and read the second).
constexpr const char* kMillisecondsParameter = "X-TOLVANE-MS";

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? kMinMs : kMaxMs;
  return out;
}

std::int64_t floor_seconds(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  if (ms % 1000 != 0 && ms < 0) --s;
  return s;
}

std::int64_t milliseconds_of(icalproperty* p) {
  for (icalparameter* x = icalproperty_get_first_parameter(p, ICAL_X_PARAMETER); x != nullptr;
       x = icalproperty_get_next_parameter(p, ICAL_X_PARAMETER)) {
    const char* name = icalparameter_get_xname(x);
    const char* value = icalparameter_get_xvalue(x);
    if (name == nullptr || value == nullptr || std::strcmp(name, kMillisecondsParameter) != 0) continue;
    std::int64_t ms = 0;
    for (const char* c = value; *c != '\0'; ++c) {
      if (*c < '0' || *c > '9' || ms > 999) return 0;
      ms = ms * 10 + (*c - '0');
    }
    return ms <= 999 ? ms : 0;
  }
  return 0;
}

icaltimetype value_time(icalproperty* p) {
  switch (icalproperty_isa(p)) {
    case ICAL_DTSTART_PROPERTY: return icalproperty_get_dtstart(p);
    case ICAL_DTEND_PROPERTY: return icalproperty_get_dtend(p);
    case ICAL_RECURRENCEID_PROPERTY: return icalproperty_get_recurrenceid(p);
    case ICAL_EXDATE_PROPERTY: return icalproperty_get_exdate(p);
    case ICAL_RDATE_PROPERTY: return icalproperty_get_rdate(p).time;
    default: return icaltime_null_time();
  }
}

// The time of one time property in ms, with its milliseconds.
std::int64_t property_ms(icalproperty* p, ZoneBook& zones) {
  const icaltimetype value = value_time(p);
  if (icaltime_is_null_time(value)) return kMissingDateMs;
  return fields_ms(value, property_zone(p, value, zones)) + milliseconds_of(p);
}

bool holds_nul(const std::optional<std::string>& text) { return text && text->find('\0') != std::string::npos; }

bool is_local_midnight(std::int64_t ms) {
  if (ms % 1000 != 0) return false;
  const icaltimetype t = local_fields(floor_seconds(ms), false);
  return t.hour == 0 && t.minute == 0 && t.second == 0;
}

bool in_range(std::int64_t ms) { return ms >= kEarliestMs && ms <= kLatestMs; }

// How a time property is written: UTC, floating, with a zone, or a date.
struct TimeForm {
  enum class Kind { utc, floating, zone, date } kind = Kind::utc;
  std::string tzid;  // as written
  ZoneRef where;
};

// The form of an unfolded time line (DTSTART, DTEND...); UTC when it has
// none that can be read.
TimeForm form_of(const std::optional<std::string>& line, ZoneBook& zones) {
  TimeForm form;
  if (!line) return form;
  icalproperty* p = icalproperty_new_from_string(line->c_str());
  if (p == nullptr) return form;
  const icaltimetype value = value_time(p);
  if (!icaltime_is_null_time(value)) {
    if (value.is_date) {
      form.kind = TimeForm::Kind::date;
    } else {
      form.where = property_zone(p, value, zones);
      if (form.where.kind == ZoneRef::Kind::local) form.kind = TimeForm::Kind::floating;
      if (form.where.kind == ZoneRef::Kind::zone || form.where.kind == ZoneRef::Kind::unknown) {
        form.kind = TimeForm::Kind::zone;
        // The name as the zone was looked up by, which is how it is read.
        icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
        const char* name = tzid != nullptr ? icalparameter_get_tzid(tzid) : nullptr;
        form.tzid = name != nullptr ? name : "";
        if (form.tzid.empty()) form.kind = TimeForm::Kind::utc;
      }
    }
  }
  icalproperty_free(p);
  return form;
}

std::string digits(int value, int width) {
  std::string s = std::to_string(value);
  return std::string(s.size() < static_cast<std::size_t>(width) ? width - s.size() : 0, '0') + s;
}

std::string fields_text(const icaltimetype& t, bool utc) {
  std::string out = digits(t.year, 4) + digits(t.month, 2) + digits(t.day, 2);
  if (t.is_date) return out;
  out += "T" + digits(t.hour, 2) + digits(t.minute, 2) + digits(t.second, 2);
  if (utc) out += "Z";
  return out;
}

std::string utc_text(std::int64_t seconds) {
  return fields_text(icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0, icaltimezone_get_utc_timezone()),
                     true);
}

// The unfolded line `name` at `ms`, written in `form`; a form that cannot
// hold the time exactly (a local time skipped by a clock change) gives UTC.
core::Result<std::string> time_line(std::string_view name, std::int64_t ms, TimeForm form, ZoneBook* zones) {
  if (!in_range(ms)) return core::fail(core::ErrorKind::invalid, kTimeOutOfRangeText);
  const std::int64_t seconds = floor_seconds(ms);
  const std::int64_t fraction = ms - seconds * 1000;
  icaltimetype fields = icaltime_null_time();
  if (form.kind == TimeForm::Kind::date) {
    fields = local_fields(seconds, true);
    return fmt::format("{};VALUE=DATE:{}", name, fields_text(fields, false));
  }
  if (form.kind == TimeForm::Kind::floating) {
    fields = local_fields(seconds, false);
    if (local_seconds(fields) != seconds) form.kind = TimeForm::Kind::utc;
  } else if (form.kind == TimeForm::Kind::zone) {
    fields = ms_fields(seconds * 1000, form.where, false);
    if (fields_ms(fields, form.where) != seconds * 1000) form.kind = TimeForm::Kind::utc;
  }
  // A name a quote cannot carry is not written in it.
  if (form.kind == TimeForm::Kind::zone && form.tzid.find_first_of("\"\r\n") != std::string::npos) {
    form.kind = TimeForm::Kind::utc;
  }
  std::string params;
  if (form.kind == TimeForm::Kind::zone) {
    const bool quote = form.tzid.find_first_of(";:,") != std::string::npos;
    params = quote ? ";TZID=\"" + form.tzid + "\"" : ";TZID=" + form.tzid;
  }
  if (fraction != 0) params += fmt::format(";{}={}", kMillisecondsParameter, fraction);
  const std::string value = form.kind == TimeForm::Kind::utc ? utc_text(seconds) : fields_text(fields, false);
  std::string line = fmt::format("{}{}:{}", name, params, value);
  if (form.kind == TimeForm::Kind::utc || zones == nullptr) return line;
  // Written so only where it reads back as the same moment.
  std::int64_t read = kMissingDateMs;
  if (icalproperty* p = icalproperty_new_from_string(line.c_str())) {
    read = property_ms(p, *zones);
    icalproperty_free(p);
  }
  if (read == ms) return line;
  form.kind = TimeForm::Kind::utc;
  return time_line(name, ms, form, nullptr);
}

std::string duration_text(std::int64_t ms, bool days) {
  if (days) return fmt::format("P{}D", ms / kDayMs);
  char* raw = icaldurationtype_as_ical_string_r(icaldurationtype_from_int(static_cast<int>(ms / 1000)));
  std::string out = raw != nullptr ? raw : "PT0S";
  std::free(raw);
  return out;
}

struct Forms {
  TimeForm start;
  TimeForm end;
};

Forms forms_of(const ComponentLines& lines, ZoneBook& zones) {
  Forms f;
  f.start = form_of(lines.first("DTSTART"), zones);
  f.end = lines.has("DTEND") ? form_of(lines.first("DTEND"), zones) : f.start;
  return f;
}

// Sets what the patch gives, each in its own line, in the order title,
// start, end, location, notes; every other line stays. `fresh_dates` writes
// the dates even where they stay (an occurrence made an event of its own).
// Answers whether the dates changed.
core::Result<bool> apply_patch(ComponentLines& lines, const CalendarItem& current, const EventPatch& patch,
                               const Forms& forms, ZoneBook& zones, bool fresh_dates = false) {
  // The text would be cut at the NUL on its way into the file.
  if (holds_nul(patch.title) || holds_nul(patch.location) || holds_nul(patch.notes)) {
    return core::fail("A calendar text cannot hold the character U+0000.");
  }
  if ((patch.startMs && !in_range(*patch.startMs)) || (patch.endMs && !in_range(*patch.endMs))) {
    return core::fail(core::ErrorKind::invalid, kTimeOutOfRangeText);
  }
  const bool dates = patch.startMs || patch.endMs || fresh_dates;
  const std::int64_t start = patch.startMs.value_or(current.startMs);
  const std::int64_t end = patch.endMs.value_or(current.endMs);
  if (dates) {
    if (start == kMissingDateMs) return core::fail("The event has no start date.");
    if (end == kMissingDateMs) return core::fail("The event has no end date.");
    if (end < start) return core::fail(kDatesInvertedText);
  }
  // An all-day event stays one while its times stay on whole (local) days.
  const bool all_day = current.allDay && is_local_midnight(start) && is_local_midnight(end);
  if (patch.title) lines.set("SUMMARY", "SUMMARY:" + escape_text(*patch.title));
  bool changed = false;
  if (dates) {
    TimeForm start_form = forms.start;
    TimeForm end_form = forms.end;
    const bool was_dates = start_form.kind == TimeForm::Kind::date;
    if (all_day) start_form.kind = end_form.kind = TimeForm::Kind::date;
    if (!all_day && start_form.kind == TimeForm::Kind::date) start_form.kind = TimeForm::Kind::utc;
    if (!all_day && end_form.kind == TimeForm::Kind::date) end_form.kind = TimeForm::Kind::utc;
    const bool kind_changed = was_dates != all_day;
    const bool start_changed = fresh_dates || kind_changed || start != current.startMs;
    const bool end_changed = fresh_dates || kind_changed || end != current.endMs;
    changed = start != current.startMs || end != current.endMs || kind_changed;
    if (start_changed) {
      auto line = time_line("DTSTART", start, start_form, &zones);
      WENDLE_TRY(line);
      lines.set("DTSTART", *line);
    }
    const bool whole = all_day ? (end - start) % kDayMs == 0 : (end - start) % 1000 == 0;
    if (lines.has("DTEND") || (lines.has("DURATION") && !whole)) {
      if (end_changed) {
        auto line = time_line("DTEND", end, end_form, &zones);
        WENDLE_TRY(line);
        lines.remove("DURATION");
        if (lines.has("DTEND")) {
          lines.set("DTEND", *line);
        } else {
          lines.add(*line, {"DTSTART"});
        }
      }
    } else if (lines.has("DURATION")) {
      if (end - start != current.endMs - current.startMs || kind_changed) {
        lines.set("DURATION", "DURATION:" + duration_text(end - start, all_day));
      }
    } else if (end != start + (all_day ? kDayMs : 0) || current.startMs == kMissingDateMs) {
      auto line = time_line("DTEND", end, end_form, &zones);
      WENDLE_TRY(line);
      lines.add(*line, {"DTSTART"});
    }
  }
  if (patch.location) lines.set("LOCATION", "LOCATION:" + escape_text(*patch.location));
  if (patch.notes) lines.set("DESCRIPTION", "DESCRIPTION:" + escape_text(*patch.notes));
  return changed;
}

// What every write of an event updates, as the format asks: its stamp, its
// last change where it keeps one, and after a change of its times its
// revision where it keeps one. `keep_sequence`: a raised revision would
// hide a copy of the same revision.
void stamp_write(ComponentLines& lines, bool significant, bool keep_sequence) {
  const std::string now = utc_text(static_cast<std::int64_t>(std::time(nullptr)));
  lines.set("DTSTAMP", "DTSTAMP:" + now);
  if (lines.has("LAST-MODIFIED")) lines.set("LAST-MODIFIED", "LAST-MODIFIED:" + now);
  if (!significant || keep_sequence) return;
  const auto line = lines.first("SEQUENCE");
  if (!line) return;
  const auto value = line_value(*line);
  long long sequence = 0;
  if (value) {
    const std::string v(*value);
    char* stop = nullptr;
    sequence = std::strtoll(v.c_str(), &stop, 10);
    if (stop == v.c_str() || sequence < 0 || sequence >= std::numeric_limits<std::int32_t>::max()) return;
  }
  lines.set("SEQUENCE", fmt::format("SEQUENCE:{}", sequence + 1));
}

// The text of one own text property as written, unescaped.
std::string raw_text(std::string_view event, const std::vector<ContentLine>& lines, std::string_view name,
                     bool unescape = true) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    // The component ends at its first own END line, for a reader.
    if (i > 0 && l.depth == 0 && l.name == "END") break;
    if (l.depth != 0 || l.name != name) continue;
    const std::string unfolded = unfold(event.substr(l.begin, l.end - l.begin));
    const auto value = line_value(unfolded);
    if (!value) return "";
    return unescape ? unescape_text(*value) : std::string(*value);
  }
  return "";
}

// The stamp of a copy of an event: when it was last changed, else when it
// was written.
std::int64_t stamp_of(icalcomponent* event) {
  icalproperty* p = icalcomponent_get_first_property(event, ICAL_LASTMODIFIED_PROPERTY);
  icaltimetype t = p != nullptr ? icalproperty_get_lastmodified(p) : icaltime_null_time();
  if (icaltime_is_null_time(t)) {
    p = icalcomponent_get_first_property(event, ICAL_DTSTAMP_PROPERTY);
    t = p != nullptr ? icalproperty_get_dtstamp(p) : icaltime_null_time();
  }
  return icaltime_is_null_time(t) ? kMissingDateMs : utc_seconds(t) * 1000;
}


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

// The first step of a rule of fixed step, in field seconds; 0 for months and
// years.
std::int64_t fixed_step_seconds(const icalrecurrencetype& rule) {
  const std::int64_t interval = rule.interval > 0 ? rule.interval : 1;
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: return interval;
    case ICAL_MINUTELY_RECURRENCE: return 60 * interval;
    case ICAL_HOURLY_RECURRENCE: return 3600 * interval;
    case ICAL_DAILY_RECURRENCE: return 86400 * interval;
    case ICAL_WEEKLY_RECURRENCE: return 604800 * interval;
    default: return 0;
  }
}

bool has_by_parts(const icalrecurrencetype& rule) {
  const short* parts[] = {rule.by_second, rule.by_minute, rule.by_hour,     rule.by_day,      rule.by_month_day,
                          rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos};
  for (const short* part : parts) {
    if (part[0] != ICAL_RECURRENCE_ARRAY_MAX) return true;
  }
  return false;
}

icaltimetype advanced(icaltimetype t, std::int64_t seconds) {
  icaltime_adjust(&t, static_cast<int>(seconds / 86400), 0, 0, static_cast<int>(seconds % 86400));
  return t;
}

}  // namespace

struct FileIndex::Series {
  icaltimetype dtstart{};  // as the rule iterator takes it
  ZoneRef where;
  std::int64_t first = kMissingDateMs;  // DTSTART, with its milliseconds
  std::int64_t fraction = 0;
  std::int64_t duration = 0;
  // For a series of whole days, how many each occurrence lasts: it ends at
  // a local midnight, also across a clock change (-1: a timed series).
  std::int64_t days = -1;
  std::int64_t longest = 0;  // of every occurrence, extra periods included
  std::int64_t earliest = kMaxMs;
  std::int64_t latest = kMaxMs;  // the last start, when known
  std::vector<icalrecurrencetype> rules;
  std::set<std::int64_t> exdates;
  std::vector<std::pair<std::int64_t, std::int64_t>> rdates;  // start, end
  std::set<std::int64_t> overridden;
  // Every start the rules give in [known_from, known_until), ascending,
  // walked once when the file is read: most questions fall in these years.
  std::vector<std::int64_t> known;
  std::int64_t known_from = 0;
  std::int64_t known_until = 0;
};

namespace {

// Where the occurrence of a series that starts at `ms` ends.
std::int64_t occurrence_end(const FileIndex::Series& s, std::int64_t ms) {
  if (s.days >= 0 && ms >= kEarliestMs && ms <= kLatestMs) {
    icaltimetype day = local_fields(floor_seconds(ms), true);
    icaltime_adjust(&day, static_cast<int>(std::min<std::int64_t>(s.days, 3'000'000)), 0, 0, 0);
    return local_seconds(day) * 1000;
  }
  std::int64_t end = 0;
  return __builtin_add_overflow(ms, s.duration, &end) ? kMaxMs : end;
}

}  // namespace

struct FileIndex::Record {
  enum class Kind : std::uint8_t { single, master, moved, gone };
  std::string uid, title, location, notes, url;
  std::int64_t start = kMissingDateMs;
  std::int64_t end = kMissingDateMs;
  std::int64_t rid = kMissingDateMs;       // RECURRENCE-ID as written
  std::int64_t rid_date = kMissingDateMs;  // the local midnight of its date
  std::int64_t series_start = kMissingDateMs;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::int64_t stamp = kMissingDateMs;  // LAST-MODIFIED, else DTSTAMP
  std::uint64_t tag = 0;                // of its bytes, for a copy that needs one
  std::int32_t sequence = 0;
  Kind kind = Kind::single;
  bool all_day = false;
  bool has_rule = false;
  bool rid_is_date = false;
  bool recurring = false;
  bool live = true;
  bool listed = false;
  bool tagged = false;      // one of several copies of its UID, or without one
  bool tag_shared = false;  // another copy has the same bytes
  std::unique_ptr<Series> series;
};

EarliestBound::EarliestBound(std::size_t earliest) : earliest_(earliest <= kMaxSeriesStarts ? earliest : 0) {}

void EarliestBound::add(std::int64_t start) {
  if (earliest_ == 0) return;
  if (heap_.size() < earliest_) {
    heap_.push_back(start);
    std::push_heap(heap_.begin(), heap_.end());
  } else if (start < heap_.front()) {
    std::pop_heap(heap_.begin(), heap_.end());
    heap_.back() = start;
    std::push_heap(heap_.begin(), heap_.end());
  }
}

std::int64_t EarliestBound::until(std::int64_t toMs) const {
  if (earliest_ == 0 || heap_.size() < earliest_ || heap_.front() == kMaxMs) return toMs;
  return std::min(toMs, heap_.front() + 1);
}

FileIndex::FileIndex() = default;
FileIndex::~FileIndex() = default;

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

void FileIndex::parse_event(std::uint64_t offset, std::uint64_t length, bool quiet) {
  const std::string text = text_.substr(offset, length);
  Component event(icalparser_parse_string(text.c_str()));
  if (!event || icalcomponent_isa(event.get()) != ICAL_VEVENT_COMPONENT) {
    if (log_ && !quiet) log_(fmt::format("{}: the event at byte {} cannot be read; dropped", path_.string(), offset));
    return;
  }
  Record r;
  r.offset = offset;
  r.length = static_cast<std::uint32_t>(length);
  // Texts as the file has them: the parser trims them.
  const auto lines = split_content_lines(text);
  r.uid = raw_text(text, lines, "UID");
  r.title = raw_text(text, lines, "SUMMARY");
  r.location = raw_text(text, lines, "LOCATION");
  r.notes = raw_text(text, lines, "DESCRIPTION");
  r.url = raw_text(text, lines, "URL", /*unescape=*/false);
  r.sequence = icalcomponent_get_sequence(event.get());
  r.stamp = stamp_of(event.get());
  if (log_ && !quiet) {
    for (icalproperty* p = icalcomponent_get_first_property(event.get(), ICAL_XLICERROR_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(event.get(), ICAL_XLICERROR_PROPERTY)) {
      const char* what = icalproperty_get_xlicerror(p);
      // An empty text property reads as no text, as it says.
      if (what == nullptr || std::strncmp(what, "No value for ", 13) == 0) continue;
      log_(fmt::format("{}: event \"{}\": dropped: {}", path_.string(), r.uid, what));
    }
  }

  icalproperty* dtstart = icalcomponent_get_first_property(event.get(), ICAL_DTSTART_PROPERTY);
  const icaltimetype start_value = dtstart != nullptr ? icalproperty_get_dtstart(dtstart) : icaltime_null_time();
  const ZoneRef start_zone = dtstart != nullptr ? property_zone(dtstart, start_value, *zones_) : ZoneRef{};
  r.all_day = !icaltime_is_null_time(start_value) && start_value.is_date;
  r.start = dtstart != nullptr ? property_ms(dtstart, *zones_) : kMissingDateMs;
  if (icalproperty* dtend = icalcomponent_get_first_property(event.get(), ICAL_DTEND_PROPERTY);
      dtend != nullptr && property_ms(dtend, *zones_) != kMissingDateMs) {
    r.end = property_ms(dtend, *zones_);
  } else if (icalproperty* d = icalcomponent_get_first_property(event.get(), ICAL_DURATION_PROPERTY);
             d != nullptr && r.start != kMissingDateMs) {
    r.end = r.start + static_cast<std::int64_t>(icaldurationtype_as_int(icalproperty_get_duration(d))) * 1000;
  } else if (r.start != kMissingDateMs) {
    r.end = r.start + (r.all_day ? kDayMs : 0);
  }
  r.has_rule = icalcomponent_get_first_property(event.get(), ICAL_RRULE_PROPERTY) != nullptr;
  const bool has_rdate = icalcomponent_get_first_property(event.get(), ICAL_RDATE_PROPERTY) != nullptr;

  // Without a UID an occurrence names no series: it is an event of its own.
  icalproperty* rid = r.uid.empty() ? nullptr : icalcomponent_get_first_property(event.get(), ICAL_RECURRENCEID_PROPERTY);
  if (rid != nullptr) {
    r.kind = Record::Kind::moved;
    r.rid = property_ms(rid, *zones_);
    // Without a start of its own the occurrence keeps the one it replaces.
    if (r.start == kMissingDateMs) r.start = r.end = r.rid;
    const icaltimetype value = icalproperty_get_recurrenceid(rid);
    r.rid_is_date = value.is_date;
    if (!icaltime_is_null_time(value)) {
      icaltimetype date = value;
      date.is_date = 1;
      r.rid_date = local_seconds(date) * 1000;
    }
  } else if (r.has_rule || has_rdate) {
    r.kind = Record::Kind::master;
    if (r.start != kMissingDateMs && r.end != kMissingDateMs) {
      auto s = std::make_unique<Series>();
      s->dtstart = start_value;
      s->where = start_zone;
      s->dtstart.zone = start_zone.kind == ZoneRef::Kind::zone  ? start_zone.zone
                        : start_zone.kind == ZoneRef::Kind::utc ? icaltimezone_get_utc_timezone()
                                                                : nullptr;
      s->first = r.start;
      s->fraction = r.start - fields_ms(start_value, start_zone);
      s->duration = r.end - r.start;
      s->longest = std::max<std::int64_t>(s->duration, 0);
      if (start_value.is_date) {
        s->days = std::max<std::int64_t>((s->duration + kDayMs / 2) / kDayMs, 0);
        // A day of a clock change is an hour longer.
        s->longest += 2 * 3'600'000;
      }
      s->earliest = r.start;
      std::int64_t latest = r.start;
      bool open = false;
      for (icalproperty* p = icalcomponent_get_first_property(event.get(), ICAL_RRULE_PROPERTY); p != nullptr;
           p = icalcomponent_get_next_property(event.get(), ICAL_RRULE_PROPERTY)) {
        const icalrecurrencetype rule = icalproperty_get_rrule(p);
        s->rules.push_back(rule);
        if (!icaltime_is_null_time(rule.until)) {
          // UNTIL is read as the start is; a day of slack covers either way.
          latest = std::max(latest, sat_sub(fields_ms(rule.until, s->where), -2 * kDayMs));
        } else {
          open = true;  // counted or endless: walked to find out
        }
      }
      for (icalproperty* p = icalcomponent_get_first_property(event.get(), ICAL_EXDATE_PROPERTY); p != nullptr;
           p = icalcomponent_get_next_property(event.get(), ICAL_EXDATE_PROPERTY)) {
        // An all-day series is excepted by the day, as its moved days are:
        // some programs write the day as a date-time in their own zone.
        const icaltimetype value = icalproperty_get_exdate(p);
        if (r.all_day && !icaltime_is_null_time(value) && !value.is_date) {
          icaltimetype date = value;
          date.is_date = 1;
          s->exdates.insert(local_seconds(date) * 1000);
        } else {
          s->exdates.insert(property_ms(p, *zones_));
        }
      }
      for (icalproperty* p = icalcomponent_get_first_property(event.get(), ICAL_RDATE_PROPERTY); p != nullptr;
           p = icalcomponent_get_next_property(event.get(), ICAL_RDATE_PROPERTY)) {
        const icaldatetimeperiodtype value = icalproperty_get_rdate(p);
        std::int64_t at = kMissingDateMs;
        std::int64_t until = kMissingDateMs;
        if (!icaltime_is_null_time(value.time)) {
          at = property_ms(p, *zones_);
          if (at != kMissingDateMs) until = occurrence_end(*s, at);
        } else if (!icaltime_is_null_time(value.period.start)) {
          // A period keeps its own zone, end or length.
          at = fields_ms(value.period.start, property_zone(p, value.period.start, *zones_));
          if (!icaltime_is_null_time(value.period.end)) {
            until = fields_ms(value.period.end, property_zone(p, value.period.end, *zones_));
          } else {
            until = at + static_cast<std::int64_t>(icaldurationtype_as_int(value.period.duration)) * 1000;
          }
        }
        if (at == kMissingDateMs || until == kMissingDateMs) continue;
        s->rdates.emplace_back(at, until);
        s->longest = std::max(s->longest, until - at);
        s->earliest = std::min(s->earliest, at);
        latest = std::max(latest, at);
      }
      s->latest = open ? kMaxMs : latest;
      know_starts(*s);
      r.series = std::move(s);
    }
  }
  records_.push_back(std::move(r));
}


std::vector<std::uint32_t> FileIndex::slots_of(const std::string& uid) const {
  auto first = std::lower_bound(by_uid_.begin(), by_uid_.end(), uid,
                                [&](std::uint32_t slot, const std::string& u) { return records_[slot].uid < u; });
  std::vector<std::uint32_t> out;
  for (auto it = first; it != by_uid_.end() && records_[*it].uid == uid; ++it) out.push_back(*it);
  return out;  // in file order
}

bool FileIndex::holds_uid(const std::string& uid) const {
  auto first = std::lower_bound(by_uid_.begin(), by_uid_.end(), uid,
                                [&](std::uint32_t slot, const std::string& u) { return records_[slot].uid < u; });
  for (auto it = first; it != by_uid_.end() && records_[*it].uid == uid; ++it) {
    if (records_[*it].live) return true;
  }
  return false;
}

// Of the copies of one event, the ones with the highest SEQUENCE count:
// several such copies (a merged file) are each an event of their own, told
// apart by a tag of their bytes, as events without a UID are. Of the copies
// of one moved occurrence one counts: the highest SEQUENCE, then the latest
// stamp, then the last in the file. Overrides of an all-day series that
// name their occurrence by a time are matched by its date.
void FileIndex::settle(const std::string& uid) {
  const auto slots = slots_of(uid);
  auto tag = [&](Record& r) {
    if (r.tagged) return;
    const auto digest = core::sha256(std::string_view(text_).substr(r.offset, r.length));
    std::uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = h << 8 | digest[static_cast<std::size_t>(i)];
    r.tag = h;
    r.tagged = true;
  };
  auto share_tags = [&]() {
    std::map<std::uint64_t, int> seen;
    for (auto slot : slots) {
      if (records_[slot].live && records_[slot].tagged) ++seen[records_[slot].tag];
    }
    for (auto slot : slots) {
      Record& r = records_[slot];
      r.tag_shared = r.live && r.tagged && seen[r.tag] > 1;
    }
  };
  if (uid.empty()) {
    for (auto slot : slots) {
      Record& r = records_[slot];
      r.live = r.kind != Record::Kind::gone;
      if (r.live) tag(r);
    }
    share_tags();
    return;
  }
  std::int32_t newest = std::numeric_limits<std::int32_t>::min();
  for (auto slot : slots) {
    const Record& r = records_[slot];
    if (r.kind == Record::Kind::single || r.kind == Record::Kind::master) newest = std::max(newest, r.sequence);
  }
  bool ruled = false;
  const Record* master = nullptr;
  std::size_t copies = 0;
  for (auto slot : slots) {
    Record& r = records_[slot];
    if (r.kind != Record::Kind::single && r.kind != Record::Kind::master) continue;
    r.live = r.sequence == newest;
    if (!r.live) continue;
    ++copies;
    ruled = ruled || r.has_rule;
    if (master == nullptr) master = &r;
  }
  for (auto slot : slots) {
    Record& r = records_[slot];
    if (r.kind != Record::Kind::single && r.kind != Record::Kind::master) continue;
    if (r.live && copies > 1) {
      tag(r);
    } else {
      r.tagged = false;
    }
  }
  share_tags();
  const bool all_day_series = master != nullptr && master->kind == Record::Kind::master && master->all_day;
  // The copy that counts for each moved occurrence.
  std::map<std::int64_t, std::uint32_t> chosen;
  for (auto slot : slots) {
    Record& r = records_[slot];
    if (r.kind != Record::Kind::moved) continue;
    r.series_start = all_day_series && !r.rid_is_date && r.rid_date != kMissingDateMs ? r.rid_date : r.rid;
    r.recurring = ruled;
    r.live = false;
    auto [it, fresh] = chosen.emplace(r.series_start, slot);
    if (fresh) continue;
    const Record& held = records_[it->second];
    // Later in the file wins a tie: `slots` is in file order.
    if (r.sequence > held.sequence || (r.sequence == held.sequence && r.stamp >= held.stamp)) it->second = slot;
  }
  std::set<std::int64_t> overridden;
  for (const auto& [series_start, slot] : chosen) {
    records_[slot].live = true;
    overridden.insert(series_start);
  }
  for (auto slot : slots) {
    Record& r = records_[slot];
    if (r.kind == Record::Kind::master && r.series) r.series->overridden = overridden;
  }
}

std::string FileIndex::tag_of(std::uint32_t slot) const {
  const Record& r = records_[slot];
  if (!r.tagged || !r.live) return "";
  std::string tag = fmt::format("{:016x}", r.tag);
  if (!r.tag_shared) return tag;
  int ordinal = 1;
  for (auto other : slots_of(r.uid)) {
    if (other == slot) break;
    const Record& o = records_[other];
    if (o.live && o.tagged && o.tag == r.tag) ++ordinal;
  }
  return ordinal > 1 ? fmt::format("{}.{}", tag, ordinal) : tag;
}

namespace {

template <typename Less>
void insert_sorted(std::vector<std::uint32_t>& list, std::uint32_t slot, Less less) {
  list.insert(std::lower_bound(list.begin(), list.end(), slot, less), slot);
}

}  // namespace

void FileIndex::list(std::uint32_t slot) {
  Record& r = records_[slot];
  if (r.listed || !r.live || r.kind == Record::Kind::gone || r.start == kMissingDateMs) return;
  r.listed = true;
  if (r.kind == Record::Kind::master) {
    masters_.push_back(slot);
  } else if (r.end != kMissingDateMs && r.end - r.start <= kShortMs) {
    insert_sorted(timed_, slot, [&](std::uint32_t a, std::uint32_t b) {
      return records_[a].start != records_[b].start ? records_[a].start < records_[b].start
                                                    : records_[a].offset < records_[b].offset;
    });
  } else {
    long_.push_back(slot);
  }
}

void FileIndex::unlist(std::uint32_t slot) {
  Record& r = records_[slot];
  if (!r.listed) return;
  r.listed = false;
  auto drop = [slot](std::vector<std::uint32_t>& list) { std::erase(list, slot); };
  if (r.kind == Record::Kind::master) {
    drop(masters_);
  } else if (r.end != kMissingDateMs && r.end - r.start <= kShortMs) {
    auto it = std::lower_bound(timed_.begin(), timed_.end(), slot, [&](std::uint32_t a, std::uint32_t b) {
      return records_[a].start != records_[b].start ? records_[a].start < records_[b].start
                                                    : records_[a].offset < records_[b].offset;
    });
    if (it != timed_.end() && *it == slot) timed_.erase(it);
  } else {
    drop(long_);
  }
}

namespace {

// A start for the rule iterator on the rule's own grid a little before
// `targetMs`, so that a series that began decades ago is not walked from its
// first date. Moving the start by whole steps keeps every later occurrence:
// the weekday, the day of the month and the month the rule takes from its
// start stay the same. Without such a start, the series' own start.
icaltimetype anchor_near(const FileIndex::Series& s, const icalrecurrencetype& rule, std::int64_t targetMs) {
  const icaltimetype& dtstart = s.dtstart;
  if (targetMs <= fields_ms(dtstart, s.where) || targetMs > kLatestMs) return dtstart;
  const icaltimetype target = ms_fields(targetMs, s.where, dtstart.is_date);
  const std::int64_t interval = rule.interval > 0 ? rule.interval : 1;
  icaltimetype anchor = dtstart;
  if (const std::int64_t step = fixed_step_seconds(rule); step > 0) {
    if (dtstart.is_date && step % 86400 != 0) return dtstart;
    // One step more, and two hours more, than needed: a daylight-saving
    // change moves the fields against real time by at most that much.
    const std::int64_t steps = (utc_seconds(target) - utc_seconds(dtstart)) / step - 1 - (7200 + step - 1) / step;
    if (steps <= 0) return dtstart;
    anchor = advanced(dtstart, steps * step);
  } else if (rule.freq == ICAL_MONTHLY_RECURRENCE && dtstart.day <= 28) {
    const std::int64_t months = (target.year - dtstart.year) * 12 + (target.month - dtstart.month);
    const std::int64_t steps = months / interval - 1;
    if (steps <= 0) return dtstart;
    const std::int64_t month = dtstart.month - 1 + steps * interval;
    anchor.year = static_cast<int>(dtstart.year + month / 12);
    anchor.month = static_cast<int>(month % 12 + 1);
  } else if (rule.freq == ICAL_YEARLY_RECURRENCE && !(dtstart.month == 2 && dtstart.day == 29)) {
    const std::int64_t steps = (target.year - dtstart.year) / interval - 1;
    if (steps <= 0) return dtstart;
    anchor.year = static_cast<int>(dtstart.year + steps * interval);
  } else {
    return dtstart;
  }
  anchor.zone = dtstart.zone;
  return anchor;
}

}  // namespace

// Series starts of a repeating event in [fromMs, untilMs) that `wanted`
// keeps, without its exception dates and moved occurrences, ascending, at
// most `limit`; `ends` receives the end of each.
std::vector<std::int64_t> FileIndex::series_starts_of(const Series& s, std::int64_t fromMs, std::int64_t untilMs,
                                                      std::size_t limit,
                                                      const std::function<bool(std::int64_t, std::int64_t)>& wanted,
                                                      std::vector<std::int64_t>* ends, bool skip_moved) const {
  return walk_series(s, fromMs, untilMs, std::min(limit, kMaxSeriesStarts), wanted, ends, skip_moved);
}

std::vector<std::int64_t> FileIndex::walk_series(const Series& s, std::int64_t fromMs, std::int64_t untilMs,
                                                 std::size_t limit,
                                                 const std::function<bool(std::int64_t, std::int64_t)>& wanted,
                                                 std::vector<std::int64_t>* ends, bool skip_moved) {
  if (limit == 0) return {};
  std::map<std::int64_t, std::int64_t> starts;
  auto excluded = [&](std::int64_t ms) {
    return s.exdates.contains(ms) || (skip_moved && s.overridden.contains(ms));
  };
  auto take = [&](std::int64_t ms, std::int64_t end) {
    if (ms < fromMs || ms >= untilMs || excluded(ms) || !wanted(ms, end)) return false;
    // A start given twice counts once towards the limit.
    if (!starts.emplace(ms, end).second) return false;
    if (starts.size() > limit) starts.erase(std::prev(starts.end()));
    return true;
  };
  auto end_of = [&](std::int64_t ms) { return occurrence_end(s, ms); };
  take(s.first, end_of(s.first));
  if (!s.known.empty() && fromMs >= s.known_from && untilMs <= s.known_until) {
    // The walk done when the file was read.
    std::size_t taken = 0;
    for (auto it = std::lower_bound(s.known.begin(), s.known.end(), fromMs); it != s.known.end() && *it < untilMs; ++it) {
      if (take(*it, end_of(*it)) && ++taken >= limit) break;
    }
  } else {
    walk_rules(s, fromMs, untilMs, limit, excluded, take, end_of);
  }
  for (const auto& [at, until] : s.rdates) take(at, until);
  std::vector<std::int64_t> out;
  out.reserve(starts.size());
  for (const auto& [at, until] : starts) {
    out.push_back(at);
    if (ends != nullptr) ends->push_back(until);
  }
  return out;
}

template <typename Excluded, typename Take, typename EndOf>
void FileIndex::walk_rules(const Series& s, std::int64_t fromMs, std::int64_t untilMs, std::size_t limit,
                           const Excluded& excluded, const Take& take, const EndOf& end_of) {
  for (icalrecurrencetype rule : s.rules) {
    std::int64_t lastMs = kMaxMs;
    icaltimetype begin = s.dtstart;
    // A series of days stepped by less than a day has every day: the rule
    // iterator would give each day once for each step in it.
    if (s.dtstart.is_date && rule.count <= 0 && !has_by_parts(rule) && fixed_step_seconds(rule) > 0 &&
        fixed_step_seconds(rule) < 86400) {
      rule.freq = ICAL_DAILY_RECURRENCE;
      rule.interval = 1;
    }
    if (rule.count > 0) {
      // A counted rule is walked from its start unless its end is known;
      // then it is an open rule that stops there.
      const std::int64_t step = fixed_step_seconds(rule);
      if (step != 0 && !has_by_parts(rule) && !(s.dtstart.is_date && step % 86400 != 0)) {
        std::int64_t span = 0;
        // Past the last representable time the rule has no end worth knowing.
        if (__builtin_mul_overflow(static_cast<std::int64_t>(rule.count - 1), step, &span) ||
            span > (kLatestMs - fields_ms(s.dtstart, s.where)) / 1000 - 2 * 86400) {
          lastMs = kLatestMs;
        } else {
          icaltimetype last = advanced(s.dtstart, span);
          last.zone = s.dtstart.zone;
          lastMs = fields_ms(last, s.where) + s.fraction;
        }
        rule.count = 0;
      }
    }
    if (rule.count == 0) begin = anchor_near(s, rule, fromMs);
    std::size_t taken_here = 0;
    if (const std::int64_t step = fixed_step_seconds(rule);
        rule.count == 0 && step > 0 && !has_by_parts(rule) && icaltime_is_null_time(rule.until) &&
        !(begin.is_date && step % 86400 != 0)) {
      // Every step of a rule without filters is an occurrence: the fields
      // are stepped here rather than by the rule iterator, which costs
      // microseconds a step.
      icaltimetype at = begin;
      for (long k = 0; k < kMaxRuleSteps; ++k, at = advanced(at, step)) {
        at.zone = begin.zone;
        if (at.year > 9999) break;
        const std::int64_t ms = fields_ms(at, s.where) + s.fraction;
        if (ms >= untilMs || ms > lastMs) break;
        if (ms < fromMs || excluded(ms)) continue;
        if (take(ms, end_of(ms)) && ++taken_here >= limit) break;
      }
      continue;
    }
    icalrecur_iterator* it = icalrecur_iterator_new(rule, begin);
    if (it == nullptr) continue;
    for (long step = 0; step < kMaxRuleSteps; ++step) {
      icaltimetype next = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(next)) break;
      const std::int64_t ms = fields_ms(next, s.where) + s.fraction;
      if (ms >= untilMs || ms > lastMs) break;
      if (ms < fromMs || excluded(ms)) continue;
      // The rule's later starts come after all of these.
      if (take(ms, end_of(ms)) && ++taken_here >= limit) break;
    }
    icalrecur_iterator_free(it);
  }
}

// Walks the rules once over the years around now, unless they give more
// starts there than are worth keeping (a series every few minutes).
void FileIndex::know_starts(Series& s) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
  const std::int64_t from = sat_sub(now, kKnownYearsMs);
  const std::int64_t until = std::min(sat_sub(now, -kKnownYearsMs), kLatestMs);
  for (const auto& rule : s.rules) {
    // An endless rule of fixed step is known to give too many at once.
    const std::int64_t step = fixed_step_seconds(rule);
    if (step > 0 && !has_by_parts(rule) && rule.count <= 0 && icaltime_is_null_time(rule.until) &&
        (until - from) / 1000 / step > static_cast<std::int64_t>(kKnownStartsMax)) {
      return;
    }
  }
  std::vector<std::int64_t> known;
  auto never = [](std::int64_t) { return false; };
  auto take = [&](std::int64_t ms, std::int64_t) {
    if (ms < from || ms >= until) return false;
    known.push_back(ms);
    return true;
  };
  auto end_of = [](std::int64_t ms) { return ms; };
  take(s.first, s.first);
  walk_rules(s, from, until, kKnownStartsMax + 1, never, take, end_of);
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  if (known.size() > kKnownStartsMax) return;
  known.shrink_to_fit();
  s.known = std::move(known);
  s.known_from = from;
  s.known_until = until;
}

void FileIndex::collect(std::int64_t fromMs, std::int64_t toMs, const OccurrenceLimit& limit, EarliestBound& bound,
                        std::vector<Occurrence>& out) const {
  auto wanted_at = [&](std::int64_t start, std::int64_t end) {
    if (limit.starting_only) return start >= fromMs && start < toMs;
    return start < toMs && (end > fromMs || start >= fromMs);
  };
  auto wanted = [&](const Record& r) { return !(limit.timed_only && r.all_day) && wanted_at(r.start, r.end); };
  auto push = [&](std::uint32_t slot, const Record& r) {
    out.push_back({slot, r.start, r.end, r.all_day, r.kind == Record::Kind::moved ? r.recurring : false,
                   r.kind == Record::Kind::moved ? std::optional<std::int64_t>(r.series_start) : std::nullopt,
                   r.offset});
    bound.add(r.start);
  };
  const std::int64_t lowest = limit.starting_only ? fromMs : sat_sub(fromMs, kShortMs);
  auto first = std::lower_bound(timed_.begin(), timed_.end(), lowest,
                                [&](std::uint32_t slot, std::int64_t at) { return records_[slot].start < at; });
  for (auto it = first; it != timed_.end(); ++it) {
    const Record& r = records_[*it];
    if (r.start >= bound.until(toMs)) break;
    if (wanted(r)) push(*it, r);
  }
  for (auto slot : long_) {
    if (wanted(records_[slot])) push(slot, records_[slot]);
  }
  const std::function<bool(std::int64_t, std::int64_t)> wanted_occurrence = wanted_at;
  for (auto slot : masters_) {
    const Record& r = records_[slot];
    if (!r.series || (limit.timed_only && r.all_day)) continue;
    const Series& s = *r.series;
    // Occurrences that began before the range and still run overlap it.
    const std::int64_t from = limit.starting_only ? fromMs : sat_sub(fromMs, s.longest);
    const std::int64_t until = bound.until(toMs);
    if (s.earliest >= until || (s.latest != kMaxMs && s.latest < from)) continue;
    std::vector<std::int64_t> ends;
    const auto starts = series_starts_of(s, from, until, limit.earliest, wanted_occurrence, &ends);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      out.push_back({slot, starts[i], ends[i], r.all_day, r.has_rule, starts[i], r.offset});
      bound.add(starts[i]);
    }
  }
}

StoredEvent FileIndex::occurrence(const Occurrence& o, const StoredCalendar& calendar) const {
  const Record& r = records_[o.slot];
  StoredEvent e;
  e.item.id = r.uid;
  e.item.calendarId = calendar.id;
  e.item.calendar = calendar.title;
  e.item.title = r.title;
  e.item.startMs = o.startMs;
  e.item.endMs = o.endMs;
  e.item.allDay = o.allDay;
  e.item.recurring = o.recurring;
  e.item.location = r.location;
  e.item.notes = r.notes;
  e.item.url = r.url;
  e.seriesStartMs = o.seriesStartMs;
  e.uid = r.uid;
  e.tag = tag_of(o.slot);
  return e;
}

FileIndex::Named FileIndex::find_master(const std::string& uid, const std::string& tag) const {
  Named named;
  if (uid.empty() && tag.empty()) return named;  // events without a UID are named by their tag alone
  for (auto slot : slots_of(uid)) {
    const Record& r = records_[slot];
    if (!r.live || (r.kind != Record::Kind::single && r.kind != Record::Kind::master)) continue;
    if (!tag.empty() && tag_of(slot) != tag) continue;
    if (named.count++ == 0) named.slot = slot;
  }
  return named;
}

std::optional<std::uint32_t> FileIndex::find_override(const std::string& uid, std::int64_t series_start) const {
  if (uid.empty()) return std::nullopt;
  for (auto slot : slots_of(uid)) {
    const Record& r = records_[slot];
    if (r.live && r.kind == Record::Kind::moved && r.series_start == series_start) return slot;
  }
  return std::nullopt;
}

bool FileIndex::gives(std::uint32_t slot, std::int64_t series_start) const {
  const Record& r = records_[slot];
  if (r.kind != Record::Kind::master || !r.series) return r.start == series_start;
  auto always = [](std::int64_t, std::int64_t) { return true; };
  return !series_starts_of(*r.series, series_start, sat_sub(series_start, -1), 1, always, nullptr, false).empty();
}

core::Result<std::optional<StoredEvent>> FileIndex::event_with_uid(const std::string& uid, const std::string& tag,
                                                                   const StoredCalendar& calendar) const {
  const auto named = find_master(uid, tag);
  if (named.count > 1) return core::fail(kAmbiguousEventText);
  if (!named.slot) return std::optional<StoredEvent>();
  const std::uint32_t master = *named.slot;
  const Record& r = records_[master];
  // An event without a start has no place in time to answer.
  if (r.start == kMissingDateMs) return std::optional<StoredEvent>();
  Occurrence own{master, r.start, r.end, r.all_day, r.has_rule, std::nullopt, r.offset};
  if (r.kind != Record::Kind::master) return std::optional<StoredEvent>(occurrence(own, calendar));
  if (!r.series) return std::optional<StoredEvent>(occurrence(own, calendar));
  // The series begins with its first occurrence that was not deleted; when
  // none is left, the event is gone.
  const Series& s = *r.series;
  auto always = [](std::int64_t, std::int64_t) { return true; };
  // Moved occurrences still count here: the first one is reported moved.
  std::vector<std::int64_t> ends;
  const auto first = series_starts_of(s, kMinMs, kMaxMs, 1, always, &ends, false);
  if (first.empty()) return std::optional<StoredEvent>();
  StoredEvent event =
      occurrence({master, first.front(), ends.front(), r.all_day, r.has_rule, first.front(), r.offset}, calendar);
  if (auto moved = find_override(uid, first.front())) {
    const Record& m = records_[*moved];
    return std::optional<StoredEvent>(
        occurrence({*moved, m.start, m.end, m.all_day, r.has_rule, first.front(), m.offset}, calendar));
  }
  return std::optional<StoredEvent>(std::move(event));
}

std::uint64_t FileIndex::calendar_end_after(std::uint64_t offset) const {
  auto it = std::upper_bound(calendar_ends_.begin(), calendar_ends_.end(), offset);
  return it != calendar_ends_.end() ? *it : calendar_ends_.back();
}

// Writes the file with `edits` spliced into its bytes (every other byte
// stays), then re-indexes the events of `uid` alone. `new_offsets` receives
// where each inserted text now begins.
core::Status FileIndex::apply(const std::string& uid, std::vector<Edit> edits, const Writer& write,
                              std::vector<std::uint64_t>* new_offsets) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
  std::string text;
  std::size_t size = text_.size();
  for (const auto& e : edits) size = size - e.removed + e.inserted.size();
  // Room for the new events appended later, without copying the file's
  // bytes each time.
  text.reserve(size + size / 16);
  std::uint64_t at = 0;
  for (const auto& e : edits) {
    text.append(text_, at, e.offset - at);
    text.append(e.inserted);
    at = e.offset + e.removed;
  }
  text.append(text_, at, std::string::npos);
  if (auto written = write(text); !written) return written;

  const auto group = slots_of(uid);
  for (auto slot : group) unlist(slot);
  auto shift = [&](std::uint64_t offset) {
    std::int64_t delta = 0;
    for (const auto& e : edits) {
      if (e.offset + e.removed <= offset) delta += static_cast<std::int64_t>(e.inserted.size()) - static_cast<std::int64_t>(e.removed);
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(offset) + delta);
  };
  // The slots of removed text go; the rest move with the bytes before them.
  std::vector<std::uint32_t> gone;
  for (auto slot : group) {
    for (const auto& e : edits) {
      if (e.removed > 0 && records_[slot].offset == e.offset) gone.push_back(slot);
    }
  }
  for (auto slot : gone) {
    records_[slot].kind = Record::Kind::gone;
    records_[slot].live = false;
    records_[slot].series.reset();
    std::erase(by_uid_, slot);
  }
  const std::uint64_t first_edit = edits.front().offset;
  for (auto& r : records_) {
    if (r.kind != Record::Kind::gone && r.offset >= first_edit) r.offset = shift(r.offset);
  }
  for (auto& end : calendar_ends_) end = shift(end);
  text_ = std::move(text);

  std::int64_t delta = 0;
  for (const auto& e : edits) {
    if (!e.inserted.empty()) {
      const std::uint64_t offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(e.offset) + delta);
      if (new_offsets != nullptr) new_offsets->push_back(offset);
      const std::size_t before = records_.size();
      parse_event(offset, e.inserted.size(), true);
      if (records_.size() > before) {
        const auto slot = static_cast<std::uint32_t>(records_.size() - 1);
        insert_sorted(by_uid_, slot, [&](std::uint32_t a, std::uint32_t b) {
          const int c = records_[a].uid.compare(records_[b].uid);
          return c != 0 ? c < 0 : records_[a].offset < records_[b].offset;
        });
      }
    }
    delta += static_cast<std::int64_t>(e.inserted.size()) - static_cast<std::int64_t>(e.removed);
  }
  settle(uid);
  for (auto slot : slots_of(uid)) list(slot);
  return core::ok();
}

std::string FileIndex::event_bytes(std::uint32_t slot) const {
  const Record& r = records_[slot];
  return text_.substr(r.offset, r.length);
}

std::size_t FileIndex::live_copies(const std::string& uid) const {
  if (uid.empty()) return 1;
  std::size_t copies = 0;
  for (auto slot : slots_of(uid)) {
    const Record& r = records_[slot];
    if (r.live && (r.kind == Record::Kind::single || r.kind == Record::Kind::master)) ++copies;
  }
  return copies;
}

core::Result<StoredEvent> FileIndex::create(const std::string& uid, const EventPatch& patch,
                                            const StoredCalendar& calendar, const Writer& write, const Writer& append) {
  if (calendar_ends_.empty()) return core::fail("Failed to write calendar {}: its calendar is not closed", path_.string());
  ComponentLines lines("BEGIN:VEVENT" + eol_ + "UID:" + escape_text(uid) + eol_ + "END:VEVENT" + eol_);
  WENDLE_TRY(apply_patch(lines, CalendarItem{}, patch, Forms{}, *zones_));
  stamp_write(lines, false, false);
  auto text = std::optional<std::string>(lines.text());
  if (append && text_.size() >= kAppendAboveBytes) {
    // A large file is not written again for one new event: the event is
    // added at its end as a calendar object of its own (a file may hold
    // several), in one write.
    const std::string lead = !text_.empty() && text_.back() != '\n' ? eol_ : "";
    const std::string head = "BEGIN:VCALENDAR" + eol_ + "VERSION:2.0" + eol_ + "PRODID:-//Tolvane//keelwork-wendle//EN" + eol_;
    const std::string block = lead + head + *text + "END:VCALENDAR" + eol_;
    WENDLE_TRY(append(block));
    const std::uint64_t event_at = text_.size() + lead.size() + head.size();
    if (text_.capacity() < text_.size() + block.size()) text_.reserve(text_.size() + block.size() + text_.size() / 16);
    text_ += block;
    calendar_ends_.push_back(event_at + text->size());
    const std::size_t before = records_.size();
    parse_event(event_at, text->size(), true);
    if (records_.size() == before) {
      return core::fail("Failed to read calendar {}: the new event cannot be read back", path_.string());
    }
    const auto slot = static_cast<std::uint32_t>(records_.size() - 1);
    insert_sorted(by_uid_, slot, [&](std::uint32_t a, std::uint32_t b) {
      const int c = records_[a].uid.compare(records_[b].uid);
      return c != 0 ? c < 0 : records_[a].offset < records_[b].offset;
    });
    settle(uid);
    list(slot);
    const Record& r = records_[slot];
    return occurrence({slot, r.start, r.end, r.all_day, false, std::nullopt, r.offset}, calendar);
  }
  std::vector<std::uint64_t> offsets;
  if (auto status = apply(uid, {{calendar_ends_.back(), 0, std::move(*text)}}, write, &offsets); !status) {
    return std::unexpected(status.error());
  }
  for (auto slot : slots_of(uid)) {
    const Record& r = records_[slot];
    if (r.offset == offsets.front()) {
      return occurrence({slot, r.start, r.end, r.all_day, false, std::nullopt, r.offset}, calendar);
    }
  }
  return core::fail("Failed to read calendar {}: the new event cannot be read back", path_.string());
}

core::Result<StoredEvent> FileIndex::update(const StoredEvent& occurrence_, const EventPatch& patch,
                                            const StoredCalendar& calendar, const Writer& write) {
  const std::string& uid = occurrence_.uid;
  const auto named = find_master(uid, occurrence_.tag);
  const std::size_t copies = live_copies(uid);
  Edit edit{0, 0, {}};
  std::optional<ComponentLines> lines;
  CalendarItem current;
  bool fresh_dates = false;
  bool keep_sequence = false;
  std::optional<std::uint32_t> moved;
  if (occurrence_.seriesStartMs) moved = find_override(uid, *occurrence_.seriesStartMs);
  if (moved) {
    const Record& r = records_[*moved];
    lines.emplace(event_bytes(*moved));
    edit = {r.offset, r.length, {}};
    current = occurrence({*moved, r.start, r.end, r.all_day, false, std::nullopt, r.offset}, calendar).item;
  } else {
    if (named.count > 1) return core::fail(kAmbiguousEventText);
    if (!named.slot) return core::fail("The event does not belong to this store.");
    const std::uint32_t master = *named.slot;
    const Record& r = records_[master];
    lines.emplace(event_bytes(master));
    if (occurrence_.seriesStartMs && r.kind == Record::Kind::master) {
      const std::int64_t series_start = *occurrence_.seriesStartMs;
      if (uid.empty()) return core::fail("One occurrence of a series without a UID cannot be changed alone.");
      // An override is bound by the UID to every copy of it: it may not
      // take an occurrence of another copy too.
      for (auto other : slots_of(uid)) {
        const Record& o = records_[other];
        if (other != master && o.live && (o.kind == Record::Kind::single || o.kind == Record::Kind::master) &&
            gives(other, series_start)) {
          return core::fail(kAmbiguousEventText);
        }
      }
      // A changed occurrence of a series becomes an override of its own,
      // a copy of the series' lines without its rules.
      const Forms forms = forms_of(*lines, *zones_);
      auto rid = time_line("RECURRENCE-ID", series_start, forms.start, zones_.get());
      WENDLE_TRY(rid);
      for (auto name : {"RRULE", "RDATE", "EXDATE", "EXRULE", "RECURRENCE-ID"}) lines->remove(name);
      lines->add(*rid, {"UID"});
      // The override goes in before the end of the master's calendar.
      if (calendar_ends_.empty()) {
        return core::fail("Failed to write calendar {}: its calendar is not closed", path_.string());
      }
      edit = {calendar_end_after(r.offset), 0, {}};
      current = occurrence_.item;
      fresh_dates = true;
    } else {
      edit = {r.offset, r.length, {}};
      current = occurrence({master, r.start, r.end, r.all_day, false, std::nullopt, r.offset}, calendar).item;
      keep_sequence = copies > 1;
    }
  }
  const Forms forms = forms_of(*lines, *zones_);
  auto significant = apply_patch(*lines, current, patch, forms, *zones_, fresh_dates);
  WENDLE_TRY(significant);
  stamp_write(*lines, *significant, keep_sequence);
  edit.inserted = lines->text();
  const bool recurring = named.slot && records_[*named.slot].has_rule;
  std::vector<std::uint64_t> offsets;
  WENDLE_TRY(apply(uid, {std::move(edit)}, write, &offsets));
  for (auto slot : slots_of(uid)) {
    const Record& r = records_[slot];
    if (r.offset != offsets.front()) continue;
    StoredEvent saved = occurrence({slot, r.start, r.end, r.all_day, recurring || r.recurring, std::nullopt, r.offset},
                                   calendar);
    saved.seriesStartMs = occurrence_.seriesStartMs;
    return saved;
  }
  return core::fail("Failed to read calendar {}: the changed event cannot be read back", path_.string());
}

core::Status FileIndex::remove(const StoredEvent& occurrence_, const Writer& write) {
  const std::string& uid = occurrence_.uid;
  const auto named = find_master(uid, occurrence_.tag);
  std::vector<Edit> edits;
  if (occurrence_.seriesStartMs) {
    const std::int64_t series_start = *occurrence_.seriesStartMs;
    // The moved occurrence goes with the older copies of it that it
    // superseded, which would otherwise count again.
    if (!uid.empty()) {
      for (auto slot : slots_of(uid)) {
        const Record& r = records_[slot];
        if (r.kind == Record::Kind::moved && r.series_start == series_start) edits.push_back({r.offset, r.length, {}});
      }
    }
    // The occurrence goes from the series that gives it: the named copy,
    // or for a moved one every copy it stood for.
    std::vector<std::uint32_t> masters;
    if (!occurrence_.tag.empty()) {
      if (named.slot) masters.push_back(*named.slot);
    } else {
      for (auto slot : slots_of(uid)) {
        const Record& r = records_[slot];
        if (r.live && r.kind == Record::Kind::master) masters.push_back(slot);
      }
    }
    const std::size_t copies = live_copies(uid);
    for (auto slot : masters) {
      const Record& m = records_[slot];
      if (!m.series || m.series->exdates.contains(series_start) || !gives(slot, series_start)) continue;
      ComponentLines lines(event_bytes(slot));
      auto exdate = time_line("EXDATE", series_start, forms_of(lines, *zones_).start, zones_.get());
      WENDLE_TRY(exdate);
      lines.add(*exdate, {"EXDATE", "RDATE", "RRULE"});
      stamp_write(lines, true, copies > 1);
      edits.push_back({m.offset, m.length, lines.text()});
    }
    if (edits.empty()) {
      if (masters.empty()) return core::fail("The event does not belong to this store.");
      return core::ok();
    }
  } else {
    if (named.count > 1) return core::fail(kAmbiguousEventText);
    if (!named.slot) return core::fail("The event does not belong to this store.");
    // The event goes, and with the last copy of its UID the older copies
    // it superseded, which would otherwise count again. Occurrences filed
    // under its UID are listed as events of their own and stay.
    edits.push_back({records_[*named.slot].offset, records_[*named.slot].length, {}});
    if (!uid.empty() && live_copies(uid) == 1) {
      for (auto slot : slots_of(uid)) {
        const Record& r = records_[slot];
        if (slot != *named.slot && !r.live && (r.kind == Record::Kind::single || r.kind == Record::Kind::master)) {
          edits.push_back({r.offset, r.length, {}});
        }
      }
    }
  }
  return apply(uid, std::move(edits), write, nullptr);
}

std::size_t FileIndex::index_bytes() const {
  std::size_t bytes = records_.capacity() * sizeof(Record) +
                      (timed_.capacity() + long_.capacity() + masters_.capacity() + by_uid_.capacity()) * 4;
  for (const auto& r : records_) {
    for (const std::string* s : {&r.uid, &r.title, &r.location, &r.notes, &r.url}) {
      if (s->capacity() > 15) bytes += s->capacity() + 1;
    }
    if (r.series) bytes += sizeof(Series) + r.series->rules.size() * sizeof(icalrecurrencetype);
  }
  return bytes;
}

}  // namespace wendle::ical
