#pragma once
// The events of a calendar file as libical itself reads them back: what a
// write left in the file, seen by another reader than ours.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <libical/ical.h>

#include "calendar_test_home.h"

namespace calendar_test {

struct FileEvent {
  std::string uid, summary, location;
  std::int64_t start = 0;
  std::int64_t recurrence_id = 0;  // 0: none
  std::vector<std::int64_t> exdates;
  bool ruled = false;
};

inline std::int64_t ms_of(icaltimetype t) {
  return static_cast<std::int64_t>(icaltime_as_timet_with_zone(t, t.zone ? t.zone : icaltimezone_get_utc_timezone())) *
         1000;
}

// Every VEVENT of the file, in file order.
inline std::vector<FileEvent> reread(const std::filesystem::path& path) {
  std::vector<FileEvent> out;
  icalcomponent* root = icalparser_parse_string(read_file(path).c_str());
  EXPECT_NE(root, nullptr) << path;
  if (root == nullptr) return out;
  for (icalcomponent* e = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); e != nullptr;
       e = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
    FileEvent f;
    f.uid = icalcomponent_get_uid(e);
    f.summary = icalcomponent_get_summary(e) ? icalcomponent_get_summary(e) : "";
    f.location = icalcomponent_get_location(e) ? icalcomponent_get_location(e) : "";
    f.start = ms_of(icalcomponent_get_dtstart(e));
    if (icalproperty* r = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY)) {
      f.recurrence_id = ms_of(icalproperty_get_recurrenceid(r));
    }
    for (icalproperty* x = icalcomponent_get_first_property(e, ICAL_EXDATE_PROPERTY); x != nullptr;
         x = icalcomponent_get_next_property(e, ICAL_EXDATE_PROPERTY)) {
      f.exdates.push_back(ms_of(icalproperty_get_exdate(x)));
    }
    f.ruled = icalcomponent_get_first_property(e, ICAL_RRULE_PROPERTY) != nullptr;
    out.push_back(f);
  }
  icalcomponent_free(root);
  return out;
}

}  // namespace calendar_test
