/*
 * Converts between calendar fields and seconds or milliseconds since 1970, and settles which time
 * zone a property's fields are read in. property_zone picks the zone for a value, asking
 * ZoneBook::resolve when there is a TZID; the ZoneRef it returns then goes to fields_ms or
 * ms_fields. A book prefers the zones given to add() over the zone database, so they must be added
 * before their names are resolved. Both conversions choose between the file's zone and the
 * database's by the same tests, so that a time written is read back the same way; a change to one
 * needs the same change in the other.
 */
#include "env_assist_bridge/calendar/ical_time.h"

#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include <cstring>
#include <limits>
#include <ctime>
#include <mutex>

namespace wendle::ical {

namespace {

// Counts years from March, so that a leap day falls at the end of its year, in blocks of 400 years
// with 146097 days each. For 1970-01-01 the year becomes 1969: era 4 gives 584388 days, the rest
// of the block 135080, and taking off 719468 leaves 0.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Compares the fields as written, whatever zone they belong to; a date counts as its midnight, and
// equal fields are not earlier.
bool earlier_fields(const icaltimetype& a, const icaltimetype& b) {
  return utc_seconds(a) < utc_seconds(b);
}

// Gives the zone database's name for a Windows one, such as "Europe/Berlin" for "W. Europe
// Standard Time", or an empty string when there is none or it does not fit the buffers. "001" asks
// for the zone used for the world at large, as no country is known here.
std::string windows_zone(const std::string& name) {
  UChar windows[128];
  UChar id[128];
  if (name.size() >= 127) return "";
  u_uastrncpy(windows, name.c_str(), 127);
  windows[name.size()] = 0;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucal_getTimeZoneIDForWindowsID(windows, -1, "001", id, 127, &status);
  if (U_FAILURE(status) || length <= 0 || length >= 127) return "";
  id[length] = 0;
  char out[128];
  u_austrncpy(out, id, 127);
  out[127] = '\0';
  return out;
}

}  // namespace

// Takes the fields as UTC and ignores the zone they carry: the date 1970-01-02 gives 86400.
std::int64_t utc_seconds(const icaltimetype& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + (t.is_date ? 0 : t.hour * 3600 + t.minute * 60 + t.second);
}

std::int64_t local_seconds(const icaltimetype& t) {
  std::tm fields{};
  fields.tm_year = t.year - 1900;
  fields.tm_mon = t.month - 1;
  fields.tm_mday = t.day;
  if (!t.is_date) {
    fields.tm_hour = t.hour;
    fields.tm_min = t.minute;
    fields.tm_sec = t.second;
  }
  // A negative value makes mktime work out itself whether summer time applies; 0 would claim
  // standard time all year.
  fields.tm_isdst = -1;
  const time_t seconds = std::mktime(&fields);
  return static_cast<std::int64_t>(seconds);
}

// The hour, minute and second of a date stay 0, and the result carries no zone.
icaltimetype local_fields(std::int64_t seconds, bool is_date) {
  const time_t at = static_cast<time_t>(seconds);
  std::tm fields{};
  localtime_r(&at, &fields);
  icaltimetype t = icaltime_null_time();
  t.year = fields.tm_year + 1900;
  t.month = fields.tm_mon + 1;
  t.day = fields.tm_mday;
  t.is_date = is_date ? 1 : 0;
  if (!is_date) {
    t.hour = fields.tm_hour;
    t.minute = fields.tm_min;
    t.second = fields.tm_sec;
  }
  return t;
}

const icaltimezone* known_zone(const std::string& name) {
  // The zone database is loaded lazily and shared by every file.
  static std::mutex mutex;
  // Names that were not found are kept too, as null, so that an unknown name is searched for only
  // once.
  static std::map<std::string, const icaltimezone*> known;
  std::lock_guard lock(mutex);
  if (auto found = known.find(name); found != known.end()) return found->second;
  const icaltimezone* zone = icaltimezone_get_builtin_timezone(name.c_str());
  if (zone == nullptr) {
    if (const std::string mapped = windows_zone(name); !mapped.empty()) {
      zone = icaltimezone_get_builtin_timezone(mapped.c_str());
    }
  }
  known.emplace(name, zone);
  return zone;
}

ZoneBook::ZoneBook(std::function<void(const std::string&)> log)
    : holder_(icalcomponent_new(ICAL_VCALENDAR_COMPONENT)), log_(std::move(log)) {}

// Keeps the zone, and notes its earliest onset and, if its onsets stop, its latest. Those two mark
// the span in which the file's own rules are used; outside it fields_ms and ms_fields may turn to
// the zone database. A zone without a TZID is dropped.
void ZoneBook::add(Component vtimezone) {
  icalproperty* id = icalcomponent_get_first_property(vtimezone.get(), ICAL_TZID_PROPERTY);
  const char* tzid = id != nullptr ? icalproperty_get_tzid(id) : nullptr;
  if (tzid == nullptr) return;
  const std::string name = tzid;
  if (icalcomponent_get_timezone(holder_.get(), tzid) != nullptr) return;  // the first one counts
  icaltimetype first = icaltime_null_time();
  icaltimetype last = icaltime_null_time();
  bool endless = false;
  auto later = [&](const icaltimetype& at) {
    if (!icaltime_is_null_time(at) && (icaltime_is_null_time(last) || earlier_fields(last, at))) last = at;
  };
  for (icalcomponent* c = icalcomponent_get_first_component(vtimezone.get(), ICAL_ANY_COMPONENT); c != nullptr;
       c = icalcomponent_get_next_component(vtimezone.get(), ICAL_ANY_COMPONENT)) {
    icalproperty* start = icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY);
    if (start == nullptr) continue;
    icaltimetype at = icalproperty_get_dtstart(start);
    if (icaltime_is_null_time(first) || earlier_fields(at, first)) first = at;
    later(at);
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RDATE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_RDATE_PROPERTY)) {
      later(icalproperty_get_rdate(p).time);
    }
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY); p != nullptr;
         p = icalcomponent_get_next_property(c, ICAL_RRULE_PROPERTY)) {
      const icalrecurrencetype rule = icalproperty_get_rrule(p);
      if (!icaltime_is_null_time(rule.until)) {
        // A rule with an end needs no iterating: UNTIL itself serves as the latest onset.
        later(rule.until);
      } else if (rule.count > 0 && rule.count <= 1000) {
        // Onsets are compared by their written fields, so they are stepped through without a zone.
        // A yearly rule from 2001 with COUNT=3 moves `last` to 2003.
        at.zone = nullptr;
        if (icalrecur_iterator* it = icalrecur_iterator_new(rule, at)) {
          for (icaltimetype next = icalrecur_iterator_next(it); !icaltime_is_null_time(next);
               next = icalrecur_iterator_next(it)) {
            later(next);
          }
          icalrecur_iterator_free(it);
        }
      } else {
        // A rule with neither UNTIL nor COUNT, or with a COUNT above 1000, which is not stepped
        // through, counts as one that never stops.
        endless = true;
      }
    }
  }
  // This is a null time when no part of the zone has a DTSTART; the conversions test for that
  // before comparing.
  first_[name] = first;
  // Onsets that stop say nothing of the years after them.
  if (!endless) last_[name] = last;
  icalcomponent_add_component(holder_.get(), vtimezone.release());
}

// Looks in the file's own zones first, then the zone database, and only then takes "UTC" and "GMT"
// as plain names. A zone of the file's own belongs to this book, so the ZoneRef must not outlive
// it.
ZoneRef ZoneBook::resolve(const char* tzid) {
  ZoneRef where;
  if (tzid == nullptr) return where;
  if (const icaltimezone* own = icalcomponent_get_timezone(holder_.get(), tzid)) {
    where.kind = ZoneRef::Kind::zone;
    where.zone = own;
    where.before = known_zone(tzid);
    where.first = first_[tzid];
    if (where.before == own) where.before = nullptr;
    if (auto last = last_.find(tzid); last != last_.end()) {
      // Only a zone's own name: a Windows name stands for a zone of its
      // own making.
      where.after = icaltimezone_get_builtin_timezone(tzid);
      where.last = last->second;
      if (where.after == own) where.after = nullptr;
    }
    return where;
  }
  if (const icaltimezone* zone = known_zone(tzid)) {
    where.kind = ZoneRef::Kind::zone;
    where.zone = zone;
    return where;
  }
  if (std::strcmp(tzid, "UTC") == 0 || std::strcmp(tzid, "GMT") == 0) {
    where.kind = ZoneRef::Kind::utc;
    return where;
  }
  where.kind = ZoneRef::Kind::unknown;
  // The set lets each unknown name be logged once per book, not once per event.
  if (unknown_.insert(tzid).second && log_) log_(std::string("unknown time zone \"") + tzid + "\", its times read as UTC");
  return where;
}

// A null time gives the lowest 64-bit value, which callers must not take for a real time. Dates
// are midnight in the machine's zone, whatever `where` says.
std::int64_t fields_ms(const icaltimetype& fields, const ZoneRef& where) {
  if (icaltime_is_null_time(fields)) return std::numeric_limits<std::int64_t>::min();
  if (fields.is_date) return local_seconds(fields) * 1000;
  switch (where.kind) {
    case ZoneRef::Kind::utc:
    case ZoneRef::Kind::unknown: return utc_seconds(fields) * 1000;
    case ZoneRef::Kind::local: return local_seconds(fields) * 1000;
    case ZoneRef::Kind::zone: break;
  }
  icaltimetype t = fields;
  t.zone = nullptr;
  const icaltimezone* zone = where.zone;
  // Both tests are strict: fields equal to the first or the last onset still use the file's zone.
  if (where.before != nullptr && !icaltime_is_null_time(where.first) && earlier_fields(t, where.first)) {
    zone = where.before;
  } else if (where.after != nullptr && !icaltime_is_null_time(where.last) && earlier_fields(where.last, t)) {
    zone = where.after;
  }
  return static_cast<std::int64_t>(icaltime_as_timet_with_zone(t, const_cast<icaltimezone*>(zone))) * 1000;
}

icaltimetype ms_fields(std::int64_t ms, const ZoneRef& where, bool is_date) {
  std::int64_t seconds = ms / 1000;
  // Division rounds towards zero, but the second must be the one that began before the instant:
  // -1500 ms gives -1, then -2.
  if (ms % 1000 != 0 && ms < 0) --seconds;
  if (is_date || where.kind == ZoneRef::Kind::local) return local_fields(seconds, is_date);
  const icaltimezone* zone = where.kind == ZoneRef::Kind::zone ? where.zone : icaltimezone_get_utc_timezone();
  auto in = [&](const icaltimezone* z) {
    icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(seconds), 0, const_cast<icaltimezone*>(z));
    t.zone = nullptr;
    return t;
  };
  icaltimetype t = in(zone);
  // As the fields are read back: the zone database's zone where the file's
  // gives no onset.
  if (where.kind == ZoneRef::Kind::zone) {
    // The instant is first put into fields in the file's zone, since the onsets can only be
    // compared with fields; outside their span it is converted again.
    if (where.before != nullptr && !icaltime_is_null_time(where.first) && earlier_fields(t, where.first)) {
      t = in(where.before);
    } else if (where.after != nullptr && !icaltime_is_null_time(where.last) && earlier_fields(where.last, t)) {
      t = in(where.after);
    }
  }
  return t;
}

// A value in UTC wins over a TZID on the same property. A date, or a time without a TZID, gets a
// ZoneRef as first made, without a lookup.
ZoneRef property_zone(icalproperty* p, const icaltimetype& value, ZoneBook& zones) {
  ZoneRef where;
  if (icaltime_is_utc(value)) {
    where.kind = ZoneRef::Kind::utc;
    return where;
  }
  icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
  if (tzid == nullptr || value.is_date) return where;
  return zones.resolve(icalparameter_get_tzid(tzid));
}

}  // namespace wendle::ical
