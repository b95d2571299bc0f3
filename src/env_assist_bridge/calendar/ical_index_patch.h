#pragma once
// One event's lines rewritten for a write: the lines a patch sets, in the
// form their times are written in, and the stamps every write updates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "env_assist_bridge/calendar/calendar_store.h"
#include "env_assist_bridge/calendar/ical_lines.h"
#include "env_assist_bridge/calendar/ical_time.h"

namespace wendle::ical {

// How a time property is written: UTC, floating, with a zone, or a date.
struct TimeForm {
  enum class Kind { utc, floating, zone, date } kind = Kind::utc;
  std::string tzid;  // as written
  ZoneRef where;
};

// The unfolded line `name` at `ms`, written in `form`; a form that cannot
// hold the time exactly (a local time skipped by a clock change) gives UTC.
core::Result<std::string> time_line(std::string_view name, std::int64_t ms, TimeForm form, ZoneBook* zones);

struct Forms {
  TimeForm start;
  TimeForm end;
};

// The forms of an event's start and end (the start's where it has no end).
Forms forms_of(const ComponentLines& lines, ZoneBook& zones);

// Sets what the patch gives, each in its own line, in the order title,
// start, end, location, notes; every other line stays. `fresh_dates` writes
// the dates even where they stay (an occurrence made an event of its own).
// Answers whether the dates changed.
core::Result<bool> apply_patch(ComponentLines& lines, const CalendarItem& current, const EventPatch& patch,
                               const Forms& forms, ZoneBook& zones, bool fresh_dates = false);

// What every write of an event updates, as the format asks: its stamp, its
// last change where it keeps one, and after a change of its times its
// revision where it keeps one. `keep_sequence`: a raised revision would
// hide a copy of the same revision.
void stamp_write(ComponentLines& lines, bool significant, bool keep_sequence);

}  // namespace wendle::ical
