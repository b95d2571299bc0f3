// One event's text read into its record: its own texts as the file has
// them, its times, and for a repeating event its rules, exception dates and
// extra dates.
#include <algorithm>
#include <cstring>

#include "env_assist_bridge/calendar/ical_file_index.h"
#include "env_assist_bridge/calendar/ical_index_parts.h"
#include "env_assist_bridge/calendar/ical_lines.h"

namespace wendle::ical {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace wendle::ical
