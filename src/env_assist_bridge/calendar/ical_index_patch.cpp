/*
 * Turns a change to one calendar event into rewritten iCalendar lines held in a ComponentLines.
 * The forms of the existing DTSTART and DTEND are read first, the patch is checked and applied in
 * those forms, and each new time line is parsed back to prove that it still names the same
 * millisecond. Whatever fails that proof is written in UTC instead. Stamping is a separate step
 * that takes its own flag for a significant change, and apply_patch answers whether the times
 * moved.
 */
#include "env_assist_bridge/calendar/ical_index_patch.h"

#include <cstdlib>
#include <ctime>
#include <limits>

#include "env_assist_bridge/calendar/ical_index_parts.h"

namespace wendle::ical {

namespace {

bool holds_nul(const std::optional<std::string>& text) { return text && text->find('\0') != std::string::npos; }

// Milliseconds are tested first because the broken-down fields hold whole seconds only: a time 500
// ms past midnight would otherwise pass as midnight.
bool is_local_midnight(std::int64_t ms) {
  if (ms % 1000 != 0) return false;
  const icaltimetype t = local_fields(floor_seconds(ms), false);
  return t.hour == 0 && t.minute == 0 && t.second == 0;
}

bool in_range(std::int64_t ms) { return ms >= kEarliestMs && ms <= kLatestMs; }

// The form of an unfolded time line (DTSTART, DTEND...); UTC when it has
// none that can be read.
TimeForm form_of(const std::optional<std::string>& line, ZoneBook& zones) {
  // A missing line, one that does not parse and one with a null time all leave this default, which
  // is UTC.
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
        // Without a TZID there is no name to write back, so a zone form would lose its meaning;
        // UTC keeps the moment.
        if (form.tzid.empty()) form.kind = TimeForm::Kind::utc;
      }
    }
  }
  icalproperty_free(p);
  return form;
}

// Pads with zeros on the left, so 7 at width 2 gives "07"; a value already wider than `width` is
// kept whole.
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

}  // namespace

core::Result<std::string> time_line(std::string_view name, std::int64_t ms, TimeForm form, ZoneBook* zones) {
  if (!in_range(ms)) return core::fail(core::ErrorKind::invalid, kTimeOutOfRangeText);
  const std::int64_t seconds = floor_seconds(ms);
  // Rounding the seconds down keeps the fraction between 0 and 999 before 1970 too: -1500 ms gives
  // -2 seconds and a fraction of 500.
  const std::int64_t fraction = ms - seconds * 1000;
  icaltimetype fields = icaltime_null_time();
  // A date has no time of day to keep, so this form returns before the checks below; apply_patch
  // asks for it only when both times are local midnights.
  if (form.kind == TimeForm::Kind::date) {
    fields = local_fields(seconds, true);
    return fmt::format("{};VALUE=DATE:{}", name, fields_text(fields, false));
  }
  if (form.kind == TimeForm::Kind::floating) {
    fields = local_fields(seconds, false);
    // Converts the fields back to catch a local time that stands for two moments. When clocks go
    // back, 01:30 comes twice but reads back as one of them; the other is written in UTC.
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
    // An unquoted semicolon, colon or comma would end the parameter value early, so such a name
    // goes in quotes.
    const bool quote = form.tzid.find_first_of(";:,") != std::string::npos;
    params = quote ? ";TZID=\"" + form.tzid + "\"" : ";TZID=" + form.tzid;
  }
  if (fraction != 0) params += fmt::format(";{}={}", kMillisecondsParameter, fraction);
  const std::string value = form.kind == TimeForm::Kind::utc ? utc_text(seconds) : fields_text(fields, false);
  std::string line = fmt::format("{}{}:{}", name, params, value);
  // UTC needs no proof, and this return also ends the recursion below, which asks for UTC.
  if (form.kind == TimeForm::Kind::utc || zones == nullptr) return line;
  // Written so only where it reads back as the same moment.
  std::int64_t read = kMissingDateMs;
  // Parses the finished line with the zone book, so the zone name and the milliseconds parameter
  // are tested as a later reading would see them.
  if (icalproperty* p = icalproperty_new_from_string(line.c_str())) {
    read = property_ms(p, *zones);
    icalproperty_free(p);
  }
  if (read == ms) return line;
  form.kind = TimeForm::Kind::utc;
  return time_line(name, ms, form, nullptr);
}

namespace {

// Days are counted by integer division and timed lengths lose their milliseconds, so a caller must
// first check that the length is whole. The library's string belongs to the caller and is freed
// here.
std::string duration_text(std::int64_t ms, bool days) {
  if (days) return fmt::format("P{}D", ms / kDayMs);
  char* raw = icaldurationtype_as_ical_string_r(icaldurationtype_from_int(static_cast<int>(ms / 1000)));
  std::string out = raw != nullptr ? raw : "PT0S";
  std::free(raw);
  return out;
}

}  // namespace

Forms forms_of(const ComponentLines& lines, ZoneBook& zones) {
  Forms f;
  f.start = form_of(lines.first("DTSTART"), zones);
  // Taking the start's form lets a DTEND added later use the same zone or date form as DTSTART.
  f.end = lines.has("DTEND") ? form_of(lines.first("DTEND"), zones) : f.start;
  return f;
}

core::Result<bool> apply_patch(ComponentLines& lines, const CalendarItem& current, const EventPatch& patch,
                               const Forms& forms, ZoneBook& zones, bool fresh_dates) {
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
  // Dates are checked only when they will be written, so a new title can still be set on an event
  // without them. An end equal to the start is accepted.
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
    // Must be read before the kinds are overwritten below, or a switch between all-day and timed
    // would go unnoticed.
    const bool was_dates = start_form.kind == TimeForm::Kind::date;
    if (all_day) start_form.kind = end_form.kind = TimeForm::Kind::date;
    if (!all_day && start_form.kind == TimeForm::Kind::date) start_form.kind = TimeForm::Kind::utc;
    if (!all_day && end_form.kind == TimeForm::Kind::date) end_form.kind = TimeForm::Kind::utc;
    // A switch of kind rewrites both ends even if only one moved, since the format wants DTSTART
    // and DTEND to be of the same type.
    const bool kind_changed = was_dates != all_day;
    const bool start_changed = fresh_dates || kind_changed || start != current.startMs;
    const bool end_changed = fresh_dates || kind_changed || end != current.endMs;
    // `fresh_dates` is left out: it forces the lines to be written, but the times themselves have
    // not changed.
    changed = start != current.startMs || end != current.endMs || kind_changed;
    if (start_changed) {
      auto line = time_line("DTSTART", start, start_form, &zones);
      WENDLE_TRY(line);
      lines.set("DTSTART", *line);
    }
    // Three local days across a spring clock change last 71 hours, which is no multiple of kDayMs;
    // written as a day count they would shrink to P2D.
    const bool whole = all_day ? (end - start) % kDayMs == 0 : (end - start) % 1000 == 0;
    if (lines.has("DTEND") || (lines.has("DURATION") && !whole)) {
      if (end_changed) {
        auto line = time_line("DTEND", end, end_form, &zones);
        WENDLE_TRY(line);
        // The format allows DTEND or DURATION in an event, not both.
        lines.remove("DURATION");
        if (lines.has("DTEND")) {
          lines.set("DTEND", *line);
        } else {
          lines.add(*line, {"DTSTART"});
        }
      }
    } else if (lines.has("DURATION")) {
      // A move that keeps the length needs no new DURATION: 10:00 to 11:00 moved to 14:00 to 15:00
      // is still one hour.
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

void stamp_write(ComponentLines& lines, bool significant, bool keep_sequence) {
  const std::string now = utc_text(static_cast<std::int64_t>(std::time(nullptr)));
  lines.set("DTSTAMP", "DTSTAMP:" + now);
  if (lines.has("LAST-MODIFIED")) lines.set("LAST-MODIFIED", "LAST-MODIFIED:" + now);
  if (!significant || keep_sequence) return;
  const auto line = lines.first("SEQUENCE");
  // A revision is raised where one exists but not introduced here.
  if (!line) return;
  const auto value = line_value(*line);
  long long sequence = 0;
  if (value) {
    const std::string v(*value);
    char* stop = nullptr;
    sequence = std::strtoll(v.c_str(), &stop, 10);
    // Text without a leading number, a negative value or one at the 32-bit limit stays as it is,
    // so the raised number still fits the record's 32-bit field.
    if (stop == v.c_str() || sequence < 0 || sequence >= std::numeric_limits<std::int32_t>::max()) return;
  }
  lines.set("SEQUENCE", fmt::format("SEQUENCE:{}", sequence + 1));
}

}  // namespace wendle::ical
