#pragma once
// Times of iCalendar properties in ms since the epoch. A time with a TZID is
// read in that zone: the file's own VTIMEZONE, or the zone database's zone of
// that name (also before the first observance a file's VTIMEZONE gives, after
// the last one of a VTIMEZONE whose onsets stop, and for Windows zone names); a floating time and a date are read in the local
// zone of the machine (TZ honoured), as a calendar program reads them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <libical/ical.h>

namespace wendle::ical {

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Component = std::unique_ptr<icalcomponent, ComponentFree>;

// Where a time is written: UTC, a zone, the local zone, or a zone no one
// knows (read as UTC).
struct ZoneRef {
  enum class Kind { utc, zone, local, unknown } kind = Kind::local;
  const icaltimezone* zone = nullptr;
  // The zone database's zone of the same name, used before `first`, where
  // the file's VTIMEZONE gives no observance.
  const icaltimezone* before = nullptr;
  icaltimetype first = icaltime_null_time();
  // The zone database's zone of the same name, for a zone name of its own,
  // used after `last`, the last onset a VTIMEZONE whose onsets stop gives.
  const icaltimezone* after = nullptr;
  icaltimetype last = icaltime_null_time();
};

// The local zone's wall-clock fields of `seconds`, and back.
icaltimetype local_fields(std::int64_t seconds, bool is_date);
std::int64_t local_seconds(const icaltimetype& fields);

// Wall-clock fields read as UTC.
std::int64_t utc_seconds(const icaltimetype& fields);

// The file's zones, and the zone names it has been told about.
class ZoneBook {
 public:
  // `log` receives what could not be resolved, once per name.
  explicit ZoneBook(std::function<void(const std::string&)> log = {});
  // Adds one VTIMEZONE component (taken over).
  void add(Component vtimezone);
  ZoneRef resolve(const char* tzid);

 private:
  Component holder_;
  std::map<std::string, icaltimetype> first_;
  std::map<std::string, icaltimetype> last_;
  std::set<std::string> unknown_;
  std::function<void(const std::string&)> log_;
};

// The zone database's zone for a zone name or a Windows zone name; nullptr
// when neither knows it.
const icaltimezone* known_zone(const std::string& name);

// `fields` (zone ignored) in ms, read as `where` says; a date is the local
// midnight of its day.
std::int64_t fields_ms(const icaltimetype& fields, const ZoneRef& where);
// The fields of `ms` as written in `where` (for stepping a rule near a time).
icaltimetype ms_fields(std::int64_t ms, const ZoneRef& where, bool is_date);

// Where a time property's value is written: its TZID, UTC, or floating.
ZoneRef property_zone(icalproperty* p, const icaltimetype& value, ZoneBook& zones);

}  // namespace wendle::ical
