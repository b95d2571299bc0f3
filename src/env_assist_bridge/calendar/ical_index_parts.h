#pragma once
// What the files of the calendar file index share (ical_file_index.h says
// which file does which job), and nothing outside the index includes: its
// records, a repeating event's rules, the limits of a time and the few
// helpers more than one of its jobs needs.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "env_assist_bridge/calendar/ical_file_index.h"
#include "env_assist_bridge/calendar/ical_time.h"

namespace wendle::ical {

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMinMs = std::numeric_limits<std::int64_t>::min();
// Years 1902 to 9999: what iCalendar times convert to and from reliably.
inline constexpr std::int64_t kEarliestMs = -2'145'916'800'000;
inline constexpr std::int64_t kLatestMs = 253'402'300'799'000;
// Events no longer than this are found by a search on their start; longer
// ones are few and looked at on every question.
inline constexpr std::int64_t kShortMs = 7 * kDayMs;
// Starts one series gives one question at most, whatever the range: the
// bridge answers with a few hundred, and a walk keeps no more than these.
inline constexpr std::size_t kMaxSeriesStarts = 10'000;
// iCalendar times have whole seconds; the milliseconds ride in this parameter
// of the time property (other programs ignore it and read the second).
inline constexpr const char* kMillisecondsParameter = "X-TOLVANE-MS";

inline std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? kMinMs : kMaxMs;
  return out;
}

inline std::int64_t floor_seconds(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  if (ms % 1000 != 0 && ms < 0) --s;
  return s;
}

// The value of a time property (DTSTART, DTEND, RECURRENCE-ID, EXDATE,
// RDATE), null for any other.
icaltimetype value_time(icalproperty* p);
// The time of one time property in ms, with its milliseconds.
std::int64_t property_ms(icalproperty* p, ZoneBook& zones);

template <typename Less>
void insert_sorted(std::vector<std::uint32_t>& list, std::uint32_t slot, Less less) {
  list.insert(std::lower_bound(list.begin(), list.end(), slot, less), slot);
}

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

// Where the occurrence of a series that starts at `ms` ends.
std::int64_t occurrence_end(const FileIndex::Series& s, std::int64_t ms);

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

}  // namespace wendle::ical
