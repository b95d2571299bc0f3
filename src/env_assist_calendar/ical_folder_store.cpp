#include "env_assist_calendar/ical_folder_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <queue>
#include <memory>
#include <set>
#include <sstream>

#include <libical/ical.h>

#include "core/crypto.h"
#include "core/env.h"
#include "core/file_replace.h"

namespace wendle {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// Years 1902 to 9999: what iCalendar times convert to and from reliably.
constexpr std::int64_t kEarliestMs = -2'145'916'800'000;
constexpr std::int64_t kLatestMs = 253'402'300'799'000;
// Steps one rule may take for one question; the walk starts next to the asked
// range, so only rules whose filters almost never match come near it.
constexpr long kMaxRuleSteps = 2'000'000;
// Starts one series gives one question at most, whatever the range: the
// bridge answers with a few hundred, and a walk keeps no more than these.
constexpr std::size_t kMaxSeriesStarts = 10'000;
// iCalendar times have whole seconds; the milliseconds ride in this parameter
// of the time property (other programs ignore it and read the second).
constexpr const char* kMillisecondsParameter = "X-TOLVANE-MS";

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

struct CalendarFile {
  fs::path path;
  StoredCalendar calendar;
};

std::string system_error(int error) { return std::strerror(error); }

core::Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail("Failed to read calendar {}: {}", path.string(), system_error(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return core::fail("Failed to read calendar {}: read error", path.string());
  return text.str();
}

core::Result<Component> load_calendar(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  Component root(icalparser_parse_string(text->c_str()));
  if (!root || icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) {
    return core::fail("Failed to read calendar {}: not a single iCalendar object", path.string());
  }
  return root;
}

core::Status write_calendar(const fs::path& path, icalcomponent* root) {
  char* raw = icalcomponent_as_ical_string_r(root);
  if (raw == nullptr) return core::fail("Failed to write calendar {}: could not serialise", path.string());
  std::string text(raw);
  std::free(raw);

  struct stat original {};
  const mode_t mode = ::stat(path.c_str(), &original) == 0 ? (original.st_mode & 0777) : 0600;
  // Synced before the rename: the file is the user's calendar.
  if (auto written = core::replace_file(path, text, mode, /*sync=*/true); !written) {
    return core::fail("Failed to write calendar {}: {}", path.string(), written.error());
  }
  return core::ok();
}

std::string calendar_title(icalcomponent* root, const std::string& fallback) {
  for (icalproperty* p = icalcomponent_get_first_property(root, ICAL_X_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(root, ICAL_X_PROPERTY)) {
    const char* name = icalproperty_get_x_name(p);
    const char* value = icalproperty_get_x(p);
    if (name != nullptr && std::strcmp(name, "X-WR-CALNAME") == 0 && value != nullptr && *value != '\0') return value;
  }
  return fallback;
}

bool folder_accessible(const fs::path& folder, int mode) { return ::access(folder.c_str(), mode) == 0; }

}  // namespace

// Parsed calendar files, kept while the file on disk stays the same one
// (same inode, size, modification and change time): a request reads the
// folder several times, and parsing is most of its cost. Reads share the
// parsed tree; writes parse their own copy.
class IcalParseCache {
 public:
  struct Parsed {
    Component root;
    std::string title;
  };

  core::Result<std::shared_ptr<const Parsed>> get(const fs::path& path, const std::string& fallback_title) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return core::fail("Failed to read calendar {}: {}", path.string(), system_error(errno));
    }
    const Key key = key_of(st);
    if (auto found = entries_.find(path.string()); found != entries_.end() && found->second.key == key) {
      return found->second.parsed;
    }
    auto root = load_calendar(path);
    if (!root) {
      entries_.erase(path.string());
      return std::unexpected(root.error());
    }
    auto parsed = std::make_shared<Parsed>();
    parsed->title = calendar_title(root->get(), fallback_title);
    parsed->root = std::move(*root);
    entries_[path.string()] = {key, parsed};
    return std::shared_ptr<const Parsed>(parsed);
  }

  // The tree just written to `path` becomes the parsed file: the next read
  // need not parse what this process wrote.
  void replace(const fs::path& path, Component root, const std::string& fallback_title) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      entries_.erase(path.string());
      return;
    }
    auto parsed = std::make_shared<Parsed>();
    parsed->title = calendar_title(root.get(), fallback_title);
    parsed->root = std::move(root);
    entries_[path.string()] = {key_of(st), parsed};
  }

  // One operation at a time: reading a parsed tree moves its iterators.
  std::mutex operation;

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t mtime;
    long mtime_ns;
    time_t ctime;
    long ctime_ns;
    bool operator==(const Key&) const = default;
  };
  static Key key_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
  }
  struct Entry {
    Key key;
    std::shared_ptr<Parsed> parsed;
  };
  std::map<std::string, Entry> entries_;
};

namespace {

struct ParsedFile {
  CalendarFile file;
  std::shared_ptr<const IcalParseCache::Parsed> parsed;
};

core::Result<std::vector<ParsedFile>> list_calendar_files(const fs::path& folder, IcalParseCache& cache) {
  std::vector<ParsedFile> files;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return files;
  fs::directory_iterator it(folder, ec);
  if (ec) return core::fail("Failed to read calendar folder {}: {}", folder.string(), ec.message());
  const bool folder_writable = folder_accessible(folder, W_OK | X_OK);
  for (const auto& entry : it) {
    const fs::path& path = entry.path();
    if (path.extension() != ".ics" || !entry.is_regular_file(ec)) continue;
    const std::string name = path.filename().string();
    if (name.starts_with(".")) continue;
    const std::string id = path.stem().string();
    auto parsed = cache.get(path, id);
    if (!parsed) continue;  // an unreadable file is no calendar
    files.push_back({{path, {id, (*parsed)->title, folder_writable && ::access(path.c_str(), W_OK) == 0}}, *parsed});
  }
  std::sort(files.begin(), files.end(),
            [](const ParsedFile& a, const ParsedFile& b) { return a.file.calendar.id < b.file.calendar.id; });
  return files;
}

std::int64_t floor_seconds(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  if (ms % 1000 != 0 && ms < 0) --s;
  return s;
}

std::int64_t time_to_ms(icaltimetype t) {
  if (icaltime_is_null_time(t)) return kMissingDateMs;
  // The zone argument names the zone the time is written in; a floating time
  // (no zone) is taken as UTC.
  const icaltimezone* zone = t.zone != nullptr ? t.zone : icaltimezone_get_utc_timezone();
  const time_t seconds = icaltime_as_timet_with_zone(t, zone);
  return static_cast<std::int64_t>(seconds) * 1000;
}

core::Result<icaltimetype> ms_to_time(std::int64_t ms, bool is_date) {
  if (ms < kEarliestMs || ms > kLatestMs) return core::fail("The event date is out of range.");
  return icaltime_from_timet_with_zone(static_cast<time_t>(floor_seconds(ms)), is_date ? 1 : 0,
                                       icaltimezone_get_utc_timezone());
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

// The time of one time property (DTSTART, DTEND, RECURRENCE-ID, EXDATE, RDATE)
// in ms, with its milliseconds.
std::int64_t property_ms(icalproperty* p, icalcomponent* owner) {
  const std::int64_t ms = time_to_ms(icalproperty_get_datetime_with_component(p, owner));
  return ms == kMissingDateMs ? ms : ms + milliseconds_of(p);
}

std::int64_t component_ms(icalcomponent* event, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(event, kind);
  return p == nullptr ? kMissingDateMs : property_ms(p, event);
}

core::Result<icalproperty*> new_time_property(icalproperty_kind kind, std::int64_t ms, bool is_date) {
  auto t = ms_to_time(ms, is_date);
  if (!t) return std::unexpected(t.error());
  icalproperty* p = kind == ICAL_DTSTART_PROPERTY ? icalproperty_new_dtstart(*t)
                    : kind == ICAL_DTEND_PROPERTY ? icalproperty_new_dtend(*t)
                    : kind == ICAL_RECURRENCEID_PROPERTY ? icalproperty_new_recurrenceid(*t)
                                                         : icalproperty_new_exdate(*t);
  const std::int64_t fraction = ms - floor_seconds(ms) * 1000;
  if (!is_date && fraction != 0) {
    icalparameter* x = icalparameter_new_x(std::to_string(fraction).c_str());
    icalparameter_set_xname(x, kMillisecondsParameter);
    icalproperty_add_parameter(p, x);
  }
  return p;
}

bool holds_nul(const std::optional<std::string>& text) { return text && text->find('\0') != std::string::npos; }

std::string text_property(icalcomponent* event, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(event, kind);
  if (p == nullptr) return "";
  const char* value = nullptr;
  if (kind == ICAL_SUMMARY_PROPERTY) value = icalproperty_get_summary(p);
  if (kind == ICAL_LOCATION_PROPERTY) value = icalproperty_get_location(p);
  if (kind == ICAL_DESCRIPTION_PROPERTY) value = icalproperty_get_description(p);
  return value != nullptr ? value : "";
}

void set_text_property(icalcomponent* event, icalproperty_kind kind, const std::string& value) {
  while (icalproperty* p = icalcomponent_get_first_property(event, kind)) {
    icalcomponent_remove_property(event, p);
    icalproperty_free(p);
  }
  icalproperty* p = nullptr;
  if (kind == ICAL_SUMMARY_PROPERTY) p = icalproperty_new_summary(value.c_str());
  if (kind == ICAL_LOCATION_PROPERTY) p = icalproperty_new_location(value.c_str());
  if (kind == ICAL_DESCRIPTION_PROPERTY) p = icalproperty_new_description(value.c_str());
  if (p != nullptr) icalcomponent_add_property(event, p);
}

void remove_properties(icalcomponent* event, icalproperty_kind kind) {
  while (icalproperty* p = icalcomponent_get_first_property(event, kind)) {
    icalcomponent_remove_property(event, p);
    icalproperty_free(p);
  }
}

icaltimetype property_time(icalcomponent* event, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(event, kind);
  if (p == nullptr) return icaltime_null_time();
  return icalproperty_get_datetime_with_component(p, event);
}

std::string uid_of(icalcomponent* event) {
  const char* uid = icalcomponent_get_uid(event);
  return uid != nullptr ? uid : "";
}

bool is_override(icalcomponent* event) {
  return icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr;
}

bool has_rule(icalcomponent* event) { return icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY) != nullptr; }

bool is_series(icalcomponent* event) {
  return has_rule(event) || icalcomponent_get_first_property(event, ICAL_RDATE_PROPERTY) != nullptr;
}

// An event's own start, end and whether it lasts whole days.
void event_times(icalcomponent* event, std::int64_t& start, std::int64_t& end, bool& all_day) {
  const icaltimetype dtstart = property_time(event, ICAL_DTSTART_PROPERTY);
  all_day = !icaltime_is_null_time(dtstart) && dtstart.is_date;
  start = component_ms(event, ICAL_DTSTART_PROPERTY);
  end = kMissingDateMs;
  if (icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY) != nullptr) {
    end = component_ms(event, ICAL_DTEND_PROPERTY);
  } else if (icalproperty* d = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY);
             d != nullptr && start != kMissingDateMs) {
    end = start + static_cast<std::int64_t>(icaldurationtype_as_int(icalproperty_get_duration(d))) * 1000;
  } else if (start != kMissingDateMs) {
    end = start + (all_day ? kDayMs : 0);
  }
}

// The event as reported, with its own start and end.
CalendarItem item_of(icalcomponent* event, const StoredCalendar& calendar, bool recurring) {
  CalendarItem item;
  item.id = uid_of(event);
  item.calendarId = calendar.id;
  item.calendar = calendar.title;
  item.title = text_property(event, ICAL_SUMMARY_PROPERTY);
  event_times(event, item.startMs, item.endMs, item.allDay);
  item.recurring = recurring;
  item.location = text_property(event, ICAL_LOCATION_PROPERTY);
  item.notes = text_property(event, ICAL_DESCRIPTION_PROPERTY);
  if (icalproperty* u = icalcomponent_get_first_property(event, ICAL_URL_PROPERTY)) {
    const char* url = icalproperty_get_url(u);
    item.url = url != nullptr ? url : "";
  }
  return item;
}

std::vector<icalcomponent*> events_of(icalcomponent* root) {
  std::vector<icalcomponent*> events;
  for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); c != nullptr;
       c = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
    events.push_back(c);
  }
  return events;
}

icalcomponent* find_master(icalcomponent* root, const std::string& uid) {
  for (icalcomponent* e : events_of(root)) {
    if (uid_of(e) == uid && !is_override(e)) return e;
  }
  return nullptr;
}

icalcomponent* find_override(icalcomponent* root, const std::string& uid, std::int64_t series_start) {
  for (icalcomponent* e : events_of(root)) {
    if (uid_of(e) == uid && is_override(e) && component_ms(e, ICAL_RECURRENCEID_PROPERTY) == series_start) {
      return e;
    }
  }
  return nullptr;
}

std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - static_cast<int>(era * 400);
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds of the wall-clock fields, as if they were UTC: the rule iterator
// steps through these fields, so the grid of a rule is regular in them.
std::int64_t field_seconds(const icaltimetype& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

bool has_by_parts(const icalrecurrencetype& rule) {
  const short* parts[] = {rule.by_second, rule.by_minute, rule.by_hour,     rule.by_day,      rule.by_month_day,
                          rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos};
  for (const short* part : parts) {
    if (part[0] != ICAL_RECURRENCE_ARRAY_MAX) return true;
  }
  return false;
}

// Length of one step of a rule of fixed step, in field seconds; 0 for months
// and years.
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

icaltimetype advanced(icaltimetype t, std::int64_t seconds) {
  icaltime_adjust(&t, static_cast<int>(seconds / 86400), 0, 0, static_cast<int>(seconds % 86400));
  return t;
}

// A start for the rule iterator on the rule's own grid a little before
// `targetMs`, so that a series that began decades ago is not walked from its
// first date. Moving the start by whole steps keeps every later occurrence:
// the weekday, the day of the month and the month the rule takes from its
// start stay the same. Without such a start, `dtstart` itself.
icaltimetype anchor_near(const icaltimetype& dtstart, const icalrecurrencetype& rule, std::int64_t targetMs) {
  if (targetMs <= time_to_ms(dtstart) || targetMs > kLatestMs) return dtstart;
  const icaltimezone* zone = dtstart.zone != nullptr ? dtstart.zone : icaltimezone_get_utc_timezone();
  const icaltimetype target = icaltime_from_timet_with_zone(static_cast<time_t>(floor_seconds(targetMs)),
                                                            dtstart.is_date, const_cast<icaltimezone*>(zone));
  const std::int64_t interval = rule.interval > 0 ? rule.interval : 1;
  icaltimetype anchor = dtstart;
  if (const std::int64_t step = fixed_step_seconds(rule); step > 0) {
    if (dtstart.is_date && step % 86400 != 0) return dtstart;
    // One step more, and two hours more, than needed: a daylight-saving
    // change moves the fields against real time by at most that much.
    const std::int64_t steps = (field_seconds(target) - field_seconds(dtstart)) / step - 1 - (7200 + step - 1) / step;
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

// The last occurrence of a rule with a COUNT, when it can be computed
// without walking: a rule of fixed step without filters has every step.
std::optional<std::int64_t> counted_end(const icaltimetype& dtstart, const icalrecurrencetype& rule,
                                        std::int64_t fraction) {
  const std::int64_t step = fixed_step_seconds(rule);
  if (rule.count <= 0 || step == 0 || has_by_parts(rule) || (dtstart.is_date && step % 86400 != 0)) {
    return std::nullopt;
  }
  std::int64_t span = 0;
  // Past the last representable time the rule has no end worth knowing.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(rule.count - 1), step, &span) ||
      span > (kLatestMs - time_to_ms(dtstart)) / 1000 - 2 * 86400) {
    return kLatestMs;
  }
  icaltimetype last = advanced(dtstart, span);
  last.zone = dtstart.zone;
  return time_to_ms(last) + fraction;
}

// Series starts of a repeating event in [fromMs, untilMs), without its
// exception dates and the starts in `skip`, ascending, at most `limit`.
std::vector<std::int64_t> series_starts(icalcomponent* master, std::int64_t fromMs, std::int64_t untilMs,
                                        std::size_t limit, const std::set<std::int64_t>& skip) {
  limit = std::min(limit, kMaxSeriesStarts);
  if (limit == 0) return {};
  const icaltimetype dtstart = property_time(master, ICAL_DTSTART_PROPERTY);
  if (icaltime_is_null_time(dtstart)) return {};
  const std::int64_t first = component_ms(master, ICAL_DTSTART_PROPERTY);
  // Every occurrence keeps the milliseconds of the series' start.
  const std::int64_t fraction = first - time_to_ms(dtstart);
  std::set<std::int64_t> excluded(skip);
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    excluded.insert(property_ms(p, master));
  }
  std::set<std::int64_t> starts;
  auto take = [&](std::int64_t ms) {
    if (ms < fromMs || ms >= untilMs || excluded.contains(ms)) return;
    starts.insert(ms);
    if (starts.size() > limit) starts.erase(std::prev(starts.end()));
  };
  take(first);
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype rule = icalproperty_get_rrule(p);
    std::int64_t lastMs = std::numeric_limits<std::int64_t>::max();
    icaltimetype begin = dtstart;
    if (rule.count > 0) {
      // A counted rule is walked from its start unless its end is known;
      // then it is an open rule that stops there.
      if (auto end = counted_end(dtstart, rule, fraction)) {
        lastMs = *end;
        rule.count = 0;
      }
    }
    if (rule.count == 0) begin = anchor_near(dtstart, rule, fromMs);
    icalrecur_iterator* it = icalrecur_iterator_new(rule, begin);
    if (it == nullptr) continue;
    std::size_t taken_here = 0;
    for (long step = 0; step < kMaxRuleSteps; ++step) {
      icaltimetype next = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(next)) break;
      next.zone = dtstart.zone;
      const std::int64_t ms = time_to_ms(next) + fraction;
      if (ms >= untilMs || ms > lastMs) break;
      if (ms < fromMs || excluded.contains(ms)) continue;
      take(ms);
      // The rule's later starts come after all of these.
      if (++taken_here >= limit) break;
    }
    icalrecur_iterator_free(it);
  }
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype value = icalproperty_get_rdate(p);
    const std::int64_t ms = !icaltime_is_null_time(value.time) ? property_ms(p, master) : time_to_ms(value.period.start);
    if (ms != kMissingDateMs) take(ms);
  }
  return {starts.begin(), starts.end()};
}

// One occurrence found in a file, before its record is built.
struct Candidate {
  icalcomponent* event;  // the master, an override or a single event
  const StoredCalendar* calendar;
  std::int64_t startMs;
  std::int64_t endMs;
  bool allDay;
  bool recurring;
  std::optional<std::int64_t> seriesStartMs;
};

// The largest start among the `earliest` smallest starts found so far. Once
// that many are found, a later start beyond it can never be among the
// earliest, so the walks of the series still to come stop there.
class EarliestBound {
 public:
  explicit EarliestBound(std::size_t earliest) : earliest_(earliest <= kMaxSeriesStarts ? earliest : 0) {}
  void add(std::int64_t start) {
    if (earliest_ == 0) return;
    if (starts_.size() < earliest_) {
      starts_.push(start);
    } else if (start < starts_.top()) {
      starts_.pop();
      starts_.push(start);
    }
  }
  // Where a walk may stop: starts equal to the bound still count, as ties
  // are kept.
  std::int64_t until(std::int64_t toMs) const {
    if (earliest_ == 0 || starts_.size() < earliest_ || starts_.top() == std::numeric_limits<std::int64_t>::max()) {
      return toMs;
    }
    return std::min(toMs, starts_.top() + 1);
  }

 private:
  std::size_t earliest_;
  std::priority_queue<std::int64_t> starts_;
};

// Every occurrence in one calendar file that overlaps [fromMs, toMs) (or,
// with `starting_only`, starts in it), in the file's order (a series'
// occurrences by start); a series is walked no further than `bound` allows.
void collect_occurrences(icalcomponent* root, const StoredCalendar& calendar, std::int64_t fromMs, std::int64_t toMs,
                         const OccurrenceLimit& limit, EarliestBound& bound, std::vector<Candidate>& out) {
  const auto events = events_of(root);
  std::map<std::string, std::set<std::int64_t>> overridden;
  std::map<std::string, bool> ruled;
  for (icalcomponent* e : events) {
    if (is_override(e)) {
      overridden[uid_of(e)].insert(component_ms(e, ICAL_RECURRENCEID_PROPERTY));
    } else {
      ruled[uid_of(e)] = has_rule(e);
    }
  }
  auto wanted = [&](std::int64_t start, std::int64_t end, bool all_day) {
    if (limit.timed_only && all_day) return false;
    if (limit.starting_only) return start >= fromMs && start < toMs;
    return start < toMs && (end > fromMs || start >= fromMs);
  };
  for (icalcomponent* e : events) {
    const std::string uid = uid_of(e);
    std::int64_t start = 0, end = 0;
    bool all_day = false;
    event_times(e, start, end, all_day);
    if (is_override(e)) {
      if (wanted(start, end, all_day)) {
        out.push_back({e, &calendar, start, end, all_day, ruled[uid], component_ms(e, ICAL_RECURRENCEID_PROPERTY)});
        bound.add(start);
      }
      continue;
    }
    if (!is_series(e)) {
      if (wanted(start, end, all_day)) {
        out.push_back({e, &calendar, start, end, all_day, false, std::nullopt});
        bound.add(start);
      }
      continue;
    }
    if (start == kMissingDateMs || end == kMissingDateMs) continue;
    if (limit.timed_only && all_day) continue;
    const std::int64_t duration = end - start;
    // Occurrences that began before the range and still run overlap it.
    std::int64_t seriesFrom = fromMs;
    if (!limit.starting_only && __builtin_sub_overflow(fromMs, std::max<std::int64_t>(duration, 0), &seriesFrom)) {
      seriesFrom = std::numeric_limits<std::int64_t>::min();
    }
    for (std::int64_t at : series_starts(e, seriesFrom, bound.until(toMs), limit.earliest, overridden[uid])) {
      std::int64_t occurrence_end = 0;
      if (__builtin_add_overflow(at, duration, &occurrence_end)) continue;
      if (wanted(at, occurrence_end, all_day)) {
        out.push_back({e, &calendar, at, occurrence_end, all_day, has_rule(e), at});
        bound.add(at);
      }
    }
  }
}

// Leaves out what the caller would cut: an occurrence with `earliest` others
// starting before it can never be among the earliest.
void keep_earliest(std::vector<Candidate>& candidates, std::size_t earliest) {
  if (candidates.size() <= earliest) return;
  if (earliest == 0) {
    candidates.clear();
    return;
  }
  std::vector<std::int64_t> starts;
  starts.reserve(candidates.size());
  for (const auto& c : candidates) starts.push_back(c.startMs);
  std::nth_element(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(earliest - 1), starts.end());
  const std::int64_t last_kept = starts[earliest - 1];
  std::erase_if(candidates, [&](const Candidate& c) { return c.startMs > last_kept; });
}

StoredEvent occurrence_of(const Candidate& c) {
  StoredEvent stored{item_of(c.event, *c.calendar, c.recurring), c.seriesStartMs};
  stored.item.startMs = c.startMs;
  stored.item.endMs = c.endMs;
  return stored;
}

core::Result<CalendarFile> calendar_file(const fs::path& folder, IcalParseCache& cache, const std::string& calendarId) {
  auto files = list_calendar_files(folder, cache);
  if (!files) return std::unexpected(files.error());
  for (auto& file : *files) {
    if (file.file.calendar.id == calendarId) return std::move(file.file);
  }
  return core::fail("calendar_not_found");
}

// A copy of a calendar file's tree to change, cloned from the parsed file
// rather than read and parsed again.
core::Result<Component> editable_calendar(IcalParseCache& cache, const CalendarFile& file) {
  auto parsed = cache.get(file.path, file.calendar.id);
  if (!parsed) return std::unexpected(parsed.error());
  Component copy(icalcomponent_new_clone((*parsed)->root.get()));
  if (!copy) return core::fail("Failed to read calendar {}: out of memory", file.path.string());
  return copy;
}

// Writes the changed tree; it then stands for the file in the cache.
core::Status write_and_keep(IcalParseCache& cache, const CalendarFile& file, Component root) {
  if (auto status = write_calendar(file.path, root.get()); !status) return status;
  cache.replace(file.path, std::move(root), file.calendar.id);
  return core::ok();
}

core::Status set_time_property(icalcomponent* event, icalproperty_kind kind, std::int64_t ms, bool all_day) {
  auto p = new_time_property(kind, ms, all_day);
  if (!p) return std::unexpected(p.error());
  remove_properties(event, kind);
  icalcomponent_add_property(event, *p);
  return core::ok();
}

// Sets what the patch gives, in the order title, start, end, location, notes.
core::Status apply_patch(icalcomponent* event, const CalendarItem& current, const EventPatch& patch) {
  // The text would be cut at the NUL on its way into the file.
  if (holds_nul(patch.title) || holds_nul(patch.location) || holds_nul(patch.notes)) {
    return core::fail("A calendar text cannot hold the character U+0000.");
  }
  const std::int64_t start = patch.startMs.value_or(current.startMs);
  const std::int64_t end = patch.endMs.value_or(current.endMs);
  if (start == kMissingDateMs) return core::fail("The event has no start date.");
  if (end == kMissingDateMs) return core::fail("The event has no end date.");
  if (end < start) return core::fail(kDatesInvertedText);
  // An all-day event stays one while its times stay on whole days.
  const bool all_day = current.allDay && start % kDayMs == 0 && end % kDayMs == 0;
  if (patch.title) set_text_property(event, ICAL_SUMMARY_PROPERTY, *patch.title);
  if (patch.startMs || patch.endMs || current.allDay != all_day) {
    remove_properties(event, ICAL_DURATION_PROPERTY);
    if (auto s = set_time_property(event, ICAL_DTSTART_PROPERTY, start, all_day); !s) return s;
    if (auto s = set_time_property(event, ICAL_DTEND_PROPERTY, end, all_day); !s) return s;
  }
  if (patch.location) set_text_property(event, ICAL_LOCATION_PROPERTY, *patch.location);
  if (patch.notes) set_text_property(event, ICAL_DESCRIPTION_PROPERTY, *patch.notes);
  remove_properties(event, ICAL_DTSTAMP_PROPERTY);
  icalcomponent_add_property(event, icalproperty_new_dtstamp(icaltime_current_time_with_zone(icaltimezone_get_utc_timezone())));
  return core::ok();
}

core::Result<std::string> new_event_uid() {
  auto bytes = core::random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string hex = core::hex_lower(*bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

constexpr const char* kEmptyCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tolvane//keelwork-wendle//EN\r\nX-WR-CALNAME:Calendar\r\n"
    "END:VCALENDAR\r\n";

}  // namespace

IcalFolderCalendarStore::IcalFolderCalendarStore(fs::path folder)
    : folder_(std::move(folder)), cache_(std::make_shared<IcalParseCache>()) {}

void IcalFolderCalendarStore::prepare() {
  std::lock_guard lock(cache_->operation);
  (void)list_calendar_files(folder_, *cache_);
}

core::Result<std::int64_t> IcalFolderCalendarStore::authorization_status() {
  std::error_code ec;
  if (!fs::exists(folder_, ec)) return kCalendarNotDetermined;
  if (fs::is_directory(folder_, ec) && folder_accessible(folder_, R_OK | X_OK)) return kCalendarFullAccess;
  return kCalendarDenied;
}

core::Status IcalFolderCalendarStore::request_access(std::function<void(bool)> completion) {
  std::error_code ec;
  if (fs::exists(folder_, ec)) {
    completion(fs::is_directory(folder_, ec) && folder_accessible(folder_, R_OK | X_OK));
    return core::ok();
  }
  fs::create_directories(folder_, ec);
  // Nothing to ask on Linux: a folder that cannot be made (a read-only home,
  // say) is the whole answer, and says where.
  if (ec) return core::fail("the calendar folder {} cannot be written: {}", folder_.string(), ec.message());
  ::chmod(folder_.c_str(), 0700);
  completion(write_calendar(folder_ / "calendar.ics", Component(icalparser_parse_string(kEmptyCalendar)).get())
                 .has_value());
  return core::ok();
}

core::Result<std::vector<StoredCalendar>> IcalFolderCalendarStore::calendars() {
  std::lock_guard lock(cache_->operation);
  auto files = list_calendar_files(folder_, *cache_);
  if (!files) return std::unexpected(files.error());
  std::vector<StoredCalendar> out;
  for (auto& file : *files) out.push_back(std::move(file.file.calendar));
  return out;
}

core::Result<std::optional<std::string>> IcalFolderCalendarStore::default_calendar_id() {
  std::lock_guard lock(cache_->operation);
  auto files = list_calendar_files(folder_, *cache_);
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    if (file.file.calendar.writable) return std::optional<std::string>(file.file.calendar.id);
  }
  return std::optional<std::string>();
}

core::Result<std::vector<StoredEvent>> IcalFolderCalendarStore::events_in_range(
    std::int64_t fromMs, std::int64_t toMs, const std::optional<std::string>& calendarId, OccurrenceLimit limit) {
  std::lock_guard lock(cache_->operation);
  auto files = list_calendar_files(folder_, *cache_);
  if (!files) return std::unexpected(files.error());
  std::vector<Candidate> candidates;
  EarliestBound bound(limit.earliest);
  for (const auto& file : *files) {
    if (calendarId && file.file.calendar.id != *calendarId) continue;
    collect_occurrences(file.parsed->root.get(), file.file.calendar, fromMs, toMs, limit, bound, candidates);
  }
  keep_earliest(candidates, limit.earliest);
  std::vector<StoredEvent> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(occurrence_of(c));
  return out;
}

core::Result<std::optional<StoredEvent>> IcalFolderCalendarStore::event_with_identifier(const std::string& eventId) {
  std::lock_guard lock(cache_->operation);
  auto files = list_calendar_files(folder_, *cache_);
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    icalcomponent* root = file.parsed->root.get();
    icalcomponent* master = find_master(root, eventId);
    if (master == nullptr) continue;
    StoredEvent event{item_of(master, file.file.calendar, has_rule(master)), std::nullopt};
    if (is_series(master)) {
      // The series begins with its first occurrence that was not deleted;
      // when none is left, the event is gone.
      const auto first = series_starts(master, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(), 1, {});
      if (first.empty()) return std::optional<StoredEvent>();
      event.item.startMs = first.front();
      event.item.endMs = first.front() + (item_of(master, file.file.calendar, true).endMs -
                                          component_ms(master, ICAL_DTSTART_PROPERTY));
      event.seriesStartMs = first.front();
      if (icalcomponent* moved = find_override(root, eventId, first.front())) {
        event.item = item_of(moved, file.file.calendar, has_rule(master));
      }
    }
    return std::optional<StoredEvent>(std::move(event));
  }
  return std::optional<StoredEvent>();
}

core::Result<StoredEvent> IcalFolderCalendarStore::save_new_event(const std::string& calendarId,
                                                                  const EventPatch& patch) {
  std::lock_guard lock(cache_->operation);
  auto file = calendar_file(folder_, *cache_, calendarId);
  if (!file) return std::unexpected(file.error());
  if (!file->calendar.writable) return core::fail("That calendar may not be modified.");
  auto root = editable_calendar(*cache_, *file);
  if (!root) return std::unexpected(root.error());
  auto uid = new_event_uid();
  if (!uid) return std::unexpected(uid.error());

  icalcomponent* event = icalcomponent_new(ICAL_VEVENT_COMPONENT);
  icalcomponent_add_property(event, icalproperty_new_uid(uid->c_str()));
  CalendarItem blank;
  if (auto status = apply_patch(event, blank, patch); !status) {
    icalcomponent_free(event);
    return std::unexpected(status.error());
  }
  icalcomponent_add_component(root->get(), event);
  StoredEvent saved{item_of(event, file->calendar, false), std::nullopt};
  if (auto status = write_and_keep(*cache_, *file, std::move(*root)); !status) return std::unexpected(status.error());
  return saved;
}

core::Result<StoredEvent> IcalFolderCalendarStore::save_occurrence(const StoredEvent& occurrence,
                                                                   const EventPatch& patch) {
  std::lock_guard lock(cache_->operation);
  auto file = calendar_file(folder_, *cache_, occurrence.item.calendarId);
  if (!file) return std::unexpected(file.error());
  if (!file->calendar.writable) return core::fail("That calendar may not be modified.");
  auto root = editable_calendar(*cache_, *file);
  if (!root) return std::unexpected(root.error());
  const std::string& uid = occurrence.item.id;
  icalcomponent* master = find_master(root->get(), uid);
  icalcomponent* target = nullptr;

  if (occurrence.seriesStartMs) {
    target = find_override(root->get(), uid, *occurrence.seriesStartMs);
    if (target == nullptr) {
      if (master == nullptr) return core::fail("The event does not belong to this store.");
      // A changed occurrence of a series becomes an override of its own.
      target = icalcomponent_new_clone(master);
      for (auto kind : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY, ICAL_EXRULE_PROPERTY,
                        ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY, ICAL_DURATION_PROPERTY}) {
        remove_properties(target, kind);
      }
      const bool all_day = occurrence.item.allDay;
      core::Status status = set_time_property(target, ICAL_RECURRENCEID_PROPERTY, *occurrence.seriesStartMs, all_day);
      if (status) status = set_time_property(target, ICAL_DTSTART_PROPERTY, occurrence.item.startMs, all_day);
      if (status) status = set_time_property(target, ICAL_DTEND_PROPERTY, occurrence.item.endMs, all_day);
      if (!status) {
        icalcomponent_free(target);
        return std::unexpected(status.error());
      }
      icalcomponent_add_component(root->get(), target);
    }
  } else {
    target = master;
  }
  if (target == nullptr) return core::fail("The event does not belong to this store.");

  const bool recurring = master != nullptr && has_rule(master);
  const CalendarItem current = item_of(target, file->calendar, recurring);
  if (auto status = apply_patch(target, current, patch); !status) return std::unexpected(status.error());
  StoredEvent saved{item_of(target, file->calendar, recurring), occurrence.seriesStartMs};
  if (auto status = write_and_keep(*cache_, *file, std::move(*root)); !status) return std::unexpected(status.error());
  return saved;
}

core::Status IcalFolderCalendarStore::remove_occurrence(const StoredEvent& occurrence) {
  std::lock_guard lock(cache_->operation);
  auto file = calendar_file(folder_, *cache_, occurrence.item.calendarId);
  if (!file) return std::unexpected(file.error());
  if (!file->calendar.writable) return core::fail("That calendar may not be modified.");
  auto root = editable_calendar(*cache_, *file);
  if (!root) return std::unexpected(root.error());
  const std::string& uid = occurrence.item.id;
  icalcomponent* master = find_master(root->get(), uid);

  std::vector<icalcomponent*> doomed;
  if (occurrence.seriesStartMs) {
    if (icalcomponent* moved = find_override(root->get(), uid, *occurrence.seriesStartMs)) doomed.push_back(moved);
    if (master != nullptr) {
      bool excepted = false;
      for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p != nullptr;
           p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
        excepted = excepted || property_ms(p, master) == *occurrence.seriesStartMs;
      }
      if (!excepted) {
        const bool all_day = property_time(master, ICAL_DTSTART_PROPERTY).is_date;
        auto exdate = new_time_property(ICAL_EXDATE_PROPERTY, *occurrence.seriesStartMs, all_day);
        if (!exdate) return std::unexpected(exdate.error());
        icalcomponent_add_property(master, *exdate);
      }
    } else if (doomed.empty()) {
      return core::fail("The event does not belong to this store.");
    }
  } else {
    for (icalcomponent* e : events_of(root->get())) {
      if (uid_of(e) == uid) doomed.push_back(e);
    }
    if (doomed.empty()) return core::fail("The event does not belong to this store.");
  }
  for (icalcomponent* e : doomed) {
    icalcomponent_remove_component(root->get(), e);
    icalcomponent_free(e);
  }
  return write_and_keep(*cache_, *file, std::move(*root));
}

fs::path default_calendar_folder() {
  if (auto data = core::env_get("XDG_DATA_HOME"); data && data->starts_with('/')) {
    return fs::path(*data) / "tolvane" / "calendars";
  }
  const auto home = core::env_get("HOME");
  return fs::path(home ? *home : "/") / ".local" / "share" / "tolvane" / "calendars";
}

}  // namespace wendle
