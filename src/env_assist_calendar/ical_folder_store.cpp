#include "env_assist_calendar/ical_folder_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <libical/ical.h>

#include "core/crypto.h"
#include "core/env.h"

namespace wendle {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// Years 1902 to 9999: what iCalendar times convert to and from reliably.
constexpr std::int64_t kEarliestMs = -2'145'916'800'000;
constexpr std::int64_t kLatestMs = 253'402'300'799'000;
// A rule that repeats more often than this before the asked range ends is
// cut short rather than walked forever.
constexpr int kMaxOccurrencesWalked = 200'000;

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
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return core::fail("Failed to write calendar {}: {}", path.string(), system_error(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return core::fail("Failed to write calendar {}: {}", path.string(), system_error(error));
    }
    written += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return core::fail("Failed to write calendar {}: {}", path.string(), system_error(error));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return core::fail("Failed to write calendar {}: {}", path.string(), system_error(error));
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

core::Result<std::vector<CalendarFile>> list_calendar_files(const fs::path& folder) {
  std::vector<CalendarFile> files;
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
    auto root = load_calendar(path);
    if (!root) continue;  // an unreadable file is no calendar
    const std::string id = path.stem().string();
    files.push_back({path, {id, calendar_title(root->get(), id), folder_writable && ::access(path.c_str(), W_OK) == 0}});
  }
  std::sort(files.begin(), files.end(),
            [](const CalendarFile& a, const CalendarFile& b) { return a.calendar.id < b.calendar.id; });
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

// The event as reported, with its own start and end.
CalendarItem item_of(icalcomponent* event, const StoredCalendar& calendar, bool recurring) {
  CalendarItem item;
  item.id = uid_of(event);
  item.calendarId = calendar.id;
  item.calendar = calendar.title;
  item.title = text_property(event, ICAL_SUMMARY_PROPERTY);
  const icaltimetype start = property_time(event, ICAL_DTSTART_PROPERTY);
  item.allDay = !icaltime_is_null_time(start) && start.is_date;
  item.startMs = time_to_ms(start);
  if (icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY) != nullptr) {
    item.endMs = time_to_ms(property_time(event, ICAL_DTEND_PROPERTY));
  } else if (icalproperty* d = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY);
             d != nullptr && item.startMs != kMissingDateMs) {
    item.endMs = item.startMs + static_cast<std::int64_t>(icaldurationtype_as_int(icalproperty_get_duration(d))) * 1000;
  } else if (item.startMs != kMissingDateMs) {
    item.endMs = item.startMs + (item.allDay ? kDayMs : 0);
  }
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
    if (uid_of(e) == uid && is_override(e) && time_to_ms(property_time(e, ICAL_RECURRENCEID_PROPERTY)) == series_start) {
      return e;
    }
  }
  return nullptr;
}

// Series starts of a repeating event up to (not including) `untilMs`, without
// its exception dates, in ascending order.
std::vector<std::int64_t> series_starts(icalcomponent* master, std::int64_t untilMs) {
  std::set<std::int64_t> starts;
  const icaltimetype dtstart = property_time(master, ICAL_DTSTART_PROPERTY);
  if (icaltime_is_null_time(dtstart)) return {};
  const std::int64_t first = time_to_ms(dtstart);
  if (first < untilMs) starts.insert(first);
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
    icalrecur_iterator* it = icalrecur_iterator_new(icalproperty_get_rrule(p), dtstart);
    if (it == nullptr) continue;
    for (int walked = 0; walked < kMaxOccurrencesWalked; ++walked) {
      icaltimetype next = icalrecur_iterator_next(it);
      if (icaltime_is_null_time(next)) break;
      next.zone = dtstart.zone;
      const std::int64_t ms = time_to_ms(next);
      if (ms >= untilMs) break;
      starts.insert(ms);
    }
    icalrecur_iterator_free(it);
  }
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype value = icalproperty_get_rdate(p);
    icaltimetype t = !icaltime_is_null_time(value.time) ? icalproperty_get_datetime_with_component(p, master)
                                                         : value.period.start;
    const std::int64_t ms = time_to_ms(t);
    if (ms != kMissingDateMs && ms < untilMs) starts.insert(ms);
  }
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    starts.erase(time_to_ms(icalproperty_get_datetime_with_component(p, master)));
  }
  return {starts.begin(), starts.end()};
}

bool overlaps(const CalendarItem& item, std::int64_t fromMs, std::int64_t toMs) {
  return item.startMs < toMs && (item.endMs > fromMs || item.startMs >= fromMs);
}

// Every occurrence in one calendar file that overlaps [fromMs, toMs), in the
// file's order (a series' occurrences by start).
void collect_occurrences(icalcomponent* root, const StoredCalendar& calendar, std::int64_t fromMs, std::int64_t toMs,
                         std::vector<StoredEvent>& out) {
  const auto events = events_of(root);
  std::map<std::string, std::set<std::int64_t>> overridden;
  std::map<std::string, bool> ruled;
  for (icalcomponent* e : events) {
    if (is_override(e)) {
      overridden[uid_of(e)].insert(time_to_ms(property_time(e, ICAL_RECURRENCEID_PROPERTY)));
    } else {
      ruled[uid_of(e)] = has_rule(e);
    }
  }
  for (icalcomponent* e : events) {
    const std::string uid = uid_of(e);
    if (is_override(e)) {
      StoredEvent occurrence{item_of(e, calendar, ruled[uid]),
                             time_to_ms(property_time(e, ICAL_RECURRENCEID_PROPERTY))};
      if (overlaps(occurrence.item, fromMs, toMs)) out.push_back(std::move(occurrence));
      continue;
    }
    const CalendarItem base = item_of(e, calendar, has_rule(e));
    if (!is_series(e)) {
      if (overlaps(base, fromMs, toMs)) out.push_back({base, std::nullopt});
      continue;
    }
    if (base.startMs == kMissingDateMs || base.endMs == kMissingDateMs) continue;
    const std::int64_t duration = base.endMs - base.startMs;
    const auto& skip = overridden[uid];
    for (std::int64_t start : series_starts(e, toMs)) {
      if (skip.contains(start)) continue;
      CalendarItem item = base;
      item.startMs = start;
      if (__builtin_add_overflow(start, duration, &item.endMs)) continue;
      if (overlaps(item, fromMs, toMs)) out.push_back({std::move(item), start});
    }
  }
}

core::Result<CalendarFile> calendar_file(const fs::path& folder, const std::string& calendarId) {
  auto files = list_calendar_files(folder);
  if (!files) return std::unexpected(files.error());
  for (auto& file : *files) {
    if (file.calendar.id == calendarId) return std::move(file);
  }
  return core::fail("calendar_not_found");
}

core::Status set_time_property(icalcomponent* event, icalproperty_kind kind, std::int64_t ms, bool all_day) {
  auto t = ms_to_time(ms, all_day);
  if (!t) return std::unexpected(t.error());
  remove_properties(event, kind);
  icalproperty* p = kind == ICAL_DTSTART_PROPERTY ? icalproperty_new_dtstart(*t)
                    : kind == ICAL_DTEND_PROPERTY ? icalproperty_new_dtend(*t)
                    : kind == ICAL_RECURRENCEID_PROPERTY ? icalproperty_new_recurrenceid(*t)
                                                         : icalproperty_new_exdate(*t);
  icalcomponent_add_property(event, p);
  return core::ok();
}

// Sets what the patch gives, in the order title, start, end, location, notes.
core::Status apply_patch(icalcomponent* event, const CalendarItem& current, const EventPatch& patch) {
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

IcalFolderCalendarStore::IcalFolderCalendarStore(fs::path folder) : folder_(std::move(folder)) {}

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
  if (ec) {
    completion(false);
    return core::ok();
  }
  ::chmod(folder_.c_str(), 0700);
  completion(write_calendar(folder_ / "calendar.ics", Component(icalparser_parse_string(kEmptyCalendar)).get())
                 .has_value());
  return core::ok();
}

core::Result<std::vector<StoredCalendar>> IcalFolderCalendarStore::calendars() {
  auto files = list_calendar_files(folder_);
  if (!files) return std::unexpected(files.error());
  std::vector<StoredCalendar> out;
  for (auto& file : *files) out.push_back(std::move(file.calendar));
  return out;
}

core::Result<std::optional<std::string>> IcalFolderCalendarStore::default_calendar_id() {
  auto files = list_calendar_files(folder_);
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    if (file.calendar.writable) return std::optional<std::string>(file.calendar.id);
  }
  return std::optional<std::string>();
}

core::Result<std::vector<StoredEvent>> IcalFolderCalendarStore::events_in_range(
    std::int64_t fromMs, std::int64_t toMs, const std::optional<std::string>& calendarId) {
  auto files = list_calendar_files(folder_);
  if (!files) return std::unexpected(files.error());
  std::vector<StoredEvent> out;
  for (const auto& file : *files) {
    if (calendarId && file.calendar.id != *calendarId) continue;
    auto root = load_calendar(file.path);
    if (!root) continue;
    collect_occurrences(root->get(), file.calendar, fromMs, toMs, out);
  }
  return out;
}

core::Result<std::optional<StoredEvent>> IcalFolderCalendarStore::event_with_identifier(const std::string& eventId) {
  auto files = list_calendar_files(folder_);
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    auto root = load_calendar(file.path);
    if (!root) continue;
    icalcomponent* master = find_master(root->get(), eventId);
    if (master == nullptr) continue;
    StoredEvent event{item_of(master, file.calendar, has_rule(master)), std::nullopt};
    if (is_series(master)) {
      event.seriesStartMs = event.item.startMs;
      if (icalcomponent* moved = find_override(root->get(), eventId, event.item.startMs)) {
        event.item = item_of(moved, file.calendar, has_rule(master));
      }
    }
    return std::optional<StoredEvent>(std::move(event));
  }
  return std::optional<StoredEvent>();
}

core::Result<StoredEvent> IcalFolderCalendarStore::save_new_event(const std::string& calendarId,
                                                                  const EventPatch& patch) {
  auto file = calendar_file(folder_, calendarId);
  if (!file) return std::unexpected(file.error());
  if (!file->calendar.writable) return core::fail("That calendar may not be modified.");
  auto root = load_calendar(file->path);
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
  if (auto status = write_calendar(file->path, root->get()); !status) return std::unexpected(status.error());
  return StoredEvent{item_of(event, file->calendar, false), std::nullopt};
}

core::Result<StoredEvent> IcalFolderCalendarStore::save_occurrence(const StoredEvent& occurrence,
                                                                   const EventPatch& patch) {
  auto file = calendar_file(folder_, occurrence.item.calendarId);
  if (!file) return std::unexpected(file.error());
  if (!file->calendar.writable) return core::fail("That calendar may not be modified.");
  auto root = load_calendar(file->path);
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
  if (auto status = write_calendar(file->path, root->get()); !status) return std::unexpected(status.error());
  return StoredEvent{item_of(target, file->calendar, recurring), occurrence.seriesStartMs};
}

core::Status IcalFolderCalendarStore::remove_occurrence(const StoredEvent& occurrence) {
  auto file = calendar_file(folder_, occurrence.item.calendarId);
  if (!file) return std::unexpected(file.error());
  if (!file->calendar.writable) return core::fail("That calendar may not be modified.");
  auto root = load_calendar(file->path);
  if (!root) return std::unexpected(root.error());
  const std::string& uid = occurrence.item.id;
  icalcomponent* master = find_master(root->get(), uid);

  std::vector<icalcomponent*> doomed;
  if (occurrence.seriesStartMs) {
    if (icalcomponent* moved = find_override(root->get(), uid, *occurrence.seriesStartMs)) doomed.push_back(moved);
    if (master != nullptr) {
      const bool all_day = property_time(master, ICAL_DTSTART_PROPERTY).is_date;
      auto t = ms_to_time(*occurrence.seriesStartMs, all_day);
      if (!t) return std::unexpected(t.error());
      icalcomponent_add_property(master, icalproperty_new_exdate(*t));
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
  return write_calendar(file->path, root->get());
}

fs::path default_calendar_folder() {
  if (auto data = core::env_get("XDG_DATA_HOME"); data && data->starts_with('/')) {
    return fs::path(*data) / "tolvane" / "calendars";
  }
  const auto home = core::env_get("HOME");
  return fs::path(home ? *home : "/") / ".local" / "share" / "tolvane" / "calendars";
}

}  // namespace wendle
