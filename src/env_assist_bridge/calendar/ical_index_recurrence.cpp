// The starts a repeating event gives: its rules walked from near the asked
// range (or the starts kept from the file's first reading), its extra dates,
// without its exception dates and, where asked, its moved occurrences.
#include <algorithm>
#include <ctime>
#include <map>

#include "env_assist_bridge/calendar/ical_file_index.h"
#include "env_assist_bridge/calendar/ical_index_parts.h"

namespace wendle::ical {

namespace {

// Steps one rule may take for one question; the walk starts next to the asked
// range, so only rules whose filters almost never match come near it.
constexpr long kMaxRuleSteps = 2'000'000;
// The years around now whose starts each series keeps from the file's first
// reading, and how many it keeps at most.
constexpr std::int64_t kKnownYearsMs = 20LL * 366 * 86'400'000;
constexpr std::size_t kKnownStartsMax = 16'384;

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

std::int64_t occurrence_end(const FileIndex::Series& s, std::int64_t ms) {
  if (s.days >= 0 && ms >= kEarliestMs && ms <= kLatestMs) {
    icaltimetype day = local_fields(floor_seconds(ms), true);
    icaltime_adjust(&day, static_cast<int>(std::min<std::int64_t>(s.days, 3'000'000)), 0, 0, 0);
    return local_seconds(day) * 1000;
  }
  std::int64_t end = 0;
  return __builtin_add_overflow(ms, s.duration, &end) ? kMaxMs : end;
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

}  // namespace wendle::ical
