// The index's records kept in order (by start, by UID, the copies of one
// UID settled) and the questions asked of them: the occurrences of a range
// and the event of a UID. Reading the file, parsing an event, walking a
// series and writing live beside it (ical_index_parts.h says where).
#include "env_assist_bridge/calendar/ical_file_index.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "core/crypto.h"
#include "env_assist_bridge/calendar/ical_index_parts.h"

namespace wendle::ical {

// An `earliest` of 0, or one above kMaxSeriesStarts, turns the bound off: add then stores nothing
// and until hands back its argument unchanged.
EarliestBound::EarliestBound(std::size_t earliest) : earliest_(earliest <= kMaxSeriesStarts ? earliest : 0) {}

// A max-heap of the smallest starts so far, so its front is the one to give up. With earliest_ 2
// and starts 30, 10, 20, the heap fills with 30 and 10, then 20 replaces 30 and the front becomes
// 20.
void EarliestBound::add(std::int64_t start) {
  if (earliest_ == 0) return;
  if (heap_.size() < earliest_) {
    heap_.push_back(start);
    std::push_heap(heap_.begin(), heap_.end());
  } else if (start < heap_.front()) {
    std::pop_heap(heap_.begin(), heap_.end());
    heap_.back() = start;
    std::push_heap(heap_.begin(), heap_.end());
  }
}

// The result is an exclusive end, hence the added 1: with a front of 20 a walk stops at 21 and
// still takes another start at 20. Until the heap is full nothing may be cut off, and a front of
// kMaxMs is left out so that the addition cannot pass it.
std::int64_t EarliestBound::until(std::int64_t toMs) const {
  if (earliest_ == 0 || heap_.size() < earliest_ || heap_.front() == kMaxMs) return toMs;
  return std::min(toMs, heap_.front() + 1);
}

FileIndex::FileIndex() = default;
FileIndex::~FileIndex() = default;
// Relies on by_uid_ being sorted by UID, then by place in the file; the binary search finds the
// first match and the equal ones follow it. The result includes slots that are not live.
std::vector<std::uint32_t> FileIndex::slots_of(const std::string& uid) const {
  auto first = std::lower_bound(by_uid_.begin(), by_uid_.end(), uid,
                                [&](std::uint32_t slot, const std::string& u) { return records_[slot].uid < u; });
  std::vector<std::uint32_t> out;
  for (auto it = first; it != by_uid_.end() && records_[*it].uid == uid; ++it) out.push_back(*it);
  return out;  // in file order
}

bool FileIndex::holds_uid(const std::string& uid) const {
  auto first = std::lower_bound(by_uid_.begin(), by_uid_.end(), uid,
                                [&](std::uint32_t slot, const std::string& u) { return records_[slot].uid < u; });
  for (auto it = first; it != by_uid_.end() && records_[*it].uid == uid; ++it) {
    if (records_[*it].live) return true;
  }
  return false;
}

// Of the copies of one event, the ones with the highest SEQUENCE count:
// several such copies (a merged file) are each an event of their own, told
// apart by a tag of their bytes, as events without a UID are. Of the copies
// of one moved occurrence one counts: the highest SEQUENCE, then the latest
// stamp, then the last in the file. Overrides of an all-day series that
// name their occurrence by a time are matched by its date.
void FileIndex::settle(const std::string& uid) {
  // Decides `live`, the tags, and each override's series_start and recurring, which the lookups
  // and list read. It has to come before list, which passes over a record that is not live.
  const auto slots = slots_of(uid);
  // The tag is the first eight digest bytes, high byte first, of the event's own text. It is kept
  // once computed, until `tagged` is cleared.
  auto tag = [&](Record& r) {
    if (r.tagged) return;
    const auto digest = core::sha256(std::string_view(text_).substr(r.offset, r.length));
    std::uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = h << 8 | digest[static_cast<std::size_t>(i)];
    r.tag = h;
    r.tagged = true;
  };
  // Copies that are identical byte for byte get the same tag; marking them here lets tag_of skip
  // the search for twins in every other case.
  auto share_tags = [&]() {
    std::map<std::uint64_t, int> seen;
    for (auto slot : slots) {
      if (records_[slot].live && records_[slot].tagged) ++seen[records_[slot].tag];
    }
    for (auto slot : slots) {
      Record& r = records_[slot];
      r.tag_shared = r.live && r.tagged && seen[r.tag] > 1;
    }
  };
  // Events without a UID all meet under the empty one but are unrelated, so no SEQUENCE comparison
  // is made between them: each stays live and is told apart by its tag.
  if (uid.empty()) {
    for (auto slot : slots) {
      Record& r = records_[slot];
      r.live = r.kind != Record::Kind::gone;
      if (r.live) tag(r);
    }
    share_tags();
    return;
  }
  // Overrides have no say in this maximum. With masters of SEQUENCE 1, 3 and 3, newest is 3, the
  // first copy is not live and the other two both are, so both get tags.
  std::int32_t newest = std::numeric_limits<std::int32_t>::min();
  for (auto slot : slots) {
    const Record& r = records_[slot];
    if (r.kind == Record::Kind::single || r.kind == Record::Kind::master) newest = std::max(newest, r.sequence);
  }
  bool ruled = false;
  const Record* master = nullptr;
  std::size_t copies = 0;
  for (auto slot : slots) {
    Record& r = records_[slot];
    if (r.kind != Record::Kind::single && r.kind != Record::Kind::master) continue;
    r.live = r.sequence == newest;
    if (!r.live) continue;
    ++copies;
    ruled = ruled || r.has_rule;
    if (master == nullptr) master = &r;
  }
  for (auto slot : slots) {
    Record& r = records_[slot];
    if (r.kind != Record::Kind::single && r.kind != Record::Kind::master) continue;
    if (r.live && copies > 1) {
      tag(r);
    } else {
      // A sole live copy is named by its UID alone, so tag_of must give an empty string for it; a
      // copy that is not live loses its tag too.
      r.tagged = false;
    }
  }
  share_tags();
  const bool all_day_series = master != nullptr && master->kind == Record::Kind::master && master->all_day;
  // The copy that counts for each moved occurrence.
  std::map<std::int64_t, std::uint32_t> chosen;
  for (auto slot : slots) {
    Record& r = records_[slot];
    if (r.kind != Record::Kind::moved) continue;
    // The time form is replaced by the date only when the first live copy is an all-day master and
    // that date is known; otherwise the occurrence is matched by rid as it stands.
    r.series_start = all_day_series && !r.rid_is_date && r.rid_date != kMissingDateMs ? r.rid_date : r.rid;
    r.recurring = ruled;
    // Every override starts out not live, and only the winners in `chosen` are switched back on
    // below, so an earlier settling leaves nothing behind.
    r.live = false;
    auto [it, fresh] = chosen.emplace(r.series_start, slot);
    if (fresh) continue;
    const Record& held = records_[it->second];
    // Later in the file wins a tie: `slots` is in file order.
    if (r.sequence > held.sequence || (r.sequence == held.sequence && r.stamp >= held.stamp)) it->second = slot;
  }
  // The set is built anew and replaces the one in each master's series, so a series start whose
  // override is gone is no longer treated as moved.
  std::set<std::int64_t> overridden;
  for (const auto& [series_start, slot] : chosen) {
    records_[slot].live = true;
    overridden.insert(series_start);
  }
  for (auto slot : slots) {
    Record& r = records_[slot];
    if (r.kind == Record::Kind::master && r.series) r.series->overridden = overridden;
  }
}

// Twins with the same bytes are numbered in file order: the first keeps the bare 16 hex digits,
// the second gets ".2" after them, the third ".3". The number is counted afresh on each call from
// the records now live.
std::string FileIndex::tag_of(std::uint32_t slot) const {
  const Record& r = records_[slot];
  if (!r.tagged || !r.live) return "";
  std::string tag = fmt::format("{:016x}", r.tag);
  if (!r.tag_shared) return tag;
  int ordinal = 1;
  for (auto other : slots_of(r.uid)) {
    if (other == slot) break;
    const Record& o = records_[other];
    if (o.live && o.tagged && o.tag == r.tag) ++ordinal;
  }
  return ordinal > 1 ? fmt::format("{}.{}", tag, ordinal) : tag;
}

// Puts a live record with a known start into exactly one of three lists, and does nothing if it is
// already listed. A single event or override without an end goes to long_, since its length cannot
// be bounded.
void FileIndex::list(std::uint32_t slot) {
  Record& r = records_[slot];
  if (r.listed || !r.live || r.kind == Record::Kind::gone || r.start == kMissingDateMs) return;
  r.listed = true;
  if (r.kind == Record::Kind::master) {
    masters_.push_back(slot);
  } else if (r.end != kMissingDateMs && r.end - r.start <= kShortMs) {
    insert_sorted(timed_, slot, [&](std::uint32_t a, std::uint32_t b) {
      return records_[a].start != records_[b].start ? records_[a].start < records_[b].start
                                                    : records_[a].offset < records_[b].offset;
    });
  } else {
    long_.push_back(slot);
  }
}

// Finds the list again from the record's kind, start, end and offset, so it has to run before any
// of these change; otherwise it would search the wrong list or the wrong place and leave the slot
// behind.
void FileIndex::unlist(std::uint32_t slot) {
  Record& r = records_[slot];
  if (!r.listed) return;
  r.listed = false;
  auto drop = [slot](std::vector<std::uint32_t>& list) { std::erase(list, slot); };
  if (r.kind == Record::Kind::master) {
    drop(masters_);
  } else if (r.end != kMissingDateMs && r.end - r.start <= kShortMs) {
    auto it = std::lower_bound(timed_.begin(), timed_.end(), slot, [&](std::uint32_t a, std::uint32_t b) {
      return records_[a].start != records_[b].start ? records_[a].start < records_[b].start
                                                    : records_[a].offset < records_[b].offset;
    });
    if (it != timed_.end() && *it == slot) timed_.erase(it);
  } else {
    drop(long_);
  }
}

// Short events come first, then long ones, then series, so the bound is already tight when the
// costly expansion begins. `out` is left unsorted and may hold more than limit.earliest entries.
void FileIndex::collect(std::int64_t fromMs, std::int64_t toMs, const OccurrenceLimit& limit, EarliestBound& bound,
                        std::vector<Occurrence>& out) const {
  // The range is half-open, and the second test on start keeps events of no length. For 100 to
  // 200, an event from 50 to 100 is out, one from 50 to 101 is in, and one from 100 to 100 is in.
  auto wanted_at = [&](std::int64_t start, std::int64_t end) {
    if (limit.starting_only) return start >= fromMs && start < toMs;
    return start < toMs && (end > fromMs || start >= fromMs);
  };
  auto wanted = [&](const Record& r) { return !(limit.timed_only && r.all_day) && wanted_at(r.start, r.end); };
  auto push = [&](std::uint32_t slot, const Record& r) {
    out.push_back({slot, r.start, r.end, r.all_day, r.kind == Record::Kind::moved ? r.recurring : false,
                   r.kind == Record::Kind::moved ? std::optional<std::int64_t>(r.series_start) : std::nullopt,
                   r.offset});
    bound.add(r.start);
  };
  // An event in timed_ lasts at most kShortMs, so one that began earlier than this has ended by
  // fromMs and the search can start here.
  const std::int64_t lowest = limit.starting_only ? fromMs : sat_sub(fromMs, kShortMs);
  auto first = std::lower_bound(timed_.begin(), timed_.end(), lowest,
                                [&](std::uint32_t slot, std::int64_t at) { return records_[slot].start < at; });
  for (auto it = first; it != timed_.end(); ++it) {
    const Record& r = records_[*it];
    // timed_ is ordered by start, so nothing after this can qualify. The bound is asked again each
    // time because every push may lower it.
    if (r.start >= bound.until(toMs)) break;
    if (wanted(r)) push(*it, r);
  }
  // long_ has no order by start, so each entry is tested and none ends the loop.
  for (auto slot : long_) {
    if (wanted(records_[slot])) push(slot, records_[slot]);
  }
  const std::function<bool(std::int64_t, std::int64_t)> wanted_occurrence = wanted_at;
  for (auto slot : masters_) {
    const Record& r = records_[slot];
    if (!r.series || (limit.timed_only && r.all_day)) continue;
    const Series& s = *r.series;
    // Occurrences that began before the range and still run overlap it.
    const std::int64_t from = limit.starting_only ? fromMs : sat_sub(fromMs, s.longest);
    // Taken anew for each series, as the occurrences added by the one before may have brought it
    // closer.
    const std::int64_t until = bound.until(toMs);
    // Skips a series that lies wholly outside the window without walking it; a `latest` of kMaxMs
    // never rules one out.
    if (s.earliest >= until || (s.latest != kMaxMs && s.latest < from)) continue;
    std::vector<std::int64_t> ends;
    const auto starts = series_starts_of(s, from, until, limit.earliest, wanted_occurrence, &ends);
    for (std::size_t i = 0; i < starts.size(); ++i) {
      out.push_back({slot, starts[i], ends[i], r.all_day, r.has_rule, starts[i], r.offset});
      bound.add(starts[i]);
    }
  }
}

// The times come from the occurrence and the texts from the record, because one master record
// serves all the occurrences of its series. uid and tag go along so that the event can be found
// again.
StoredEvent FileIndex::occurrence(const Occurrence& o, const StoredCalendar& calendar) const {
  const Record& r = records_[o.slot];
  StoredEvent e;
  e.item.id = r.uid;
  e.item.calendarId = calendar.id;
  e.item.calendar = calendar.title;
  e.item.title = r.title;
  e.item.startMs = o.startMs;
  e.item.endMs = o.endMs;
  e.item.allDay = o.allDay;
  e.item.recurring = o.recurring;
  e.item.location = r.location;
  e.item.notes = r.notes;
  e.item.url = r.url;
  e.seriesStartMs = o.seriesStartMs;
  e.uid = r.uid;
  e.tag = tag_of(o.slot);
  return e;
}

// Without a tag every live copy fits, so two copies give a count of 2 and the slot of the first;
// the caller must look at the count before using the slot. Overrides are never counted.
FileIndex::Named FileIndex::find_master(const std::string& uid, const std::string& tag) const {
  Named named;
  if (uid.empty() && tag.empty()) return named;  // events without a UID are named by their tag alone
  for (auto slot : slots_of(uid)) {
    const Record& r = records_[slot];
    if (!r.live || (r.kind != Record::Kind::single && r.kind != Record::Kind::master)) continue;
    if (!tag.empty() && tag_of(slot) != tag) continue;
    if (named.count++ == 0) named.slot = slot;
  }
  return named;
}

// Events without a UID share the empty one, so an override among them could not be tied to its
// series.
std::optional<std::uint32_t> FileIndex::find_override(const std::string& uid, std::int64_t series_start) const {
  if (uid.empty()) return std::nullopt;
  for (auto slot : slots_of(uid)) {
    const Record& r = records_[slot];
    if (r.live && r.kind == Record::Kind::moved && r.series_start == series_start) return slot;
  }
  return std::nullopt;
}

// For a series this asks for one start in the window of a single millisecond, series_start up to
// series_start + 1. The last argument keeps moved occurrences in, so one that now takes place
// elsewhere still counts.
bool FileIndex::gives(std::uint32_t slot, std::int64_t series_start) const {
  const Record& r = records_[slot];
  if (r.kind != Record::Kind::master || !r.series) return r.start == series_start;
  auto always = [](std::int64_t, std::int64_t) { return true; };
  return !series_starts_of(*r.series, series_start, sat_sub(series_start, -1), 1, always, nullptr, false).empty();
}

core::Result<std::optional<StoredEvent>> FileIndex::event_with_uid(const std::string& uid, const std::string& tag,
                                                                   const StoredCalendar& calendar) const {
  const auto named = find_master(uid, tag);
  if (named.count > 1) return core::fail(kAmbiguousEventText);
  if (!named.slot) return std::optional<StoredEvent>();
  const std::uint32_t master = *named.slot;
  const Record& r = records_[master];
  // An event without a start has no place in time to answer.
  if (r.start == kMissingDateMs) return std::optional<StoredEvent>();
  // A single event, or a master without a series, is answered with its recorded times and no
  // series start.
  Occurrence own{master, r.start, r.end, r.all_day, r.has_rule, std::nullopt, r.offset};
  if (r.kind != Record::Kind::master) return std::optional<StoredEvent>(occurrence(own, calendar));
  if (!r.series) return std::optional<StoredEvent>(occurrence(own, calendar));
  // The series begins with its first occurrence that was not deleted; when
  // none is left, the event is gone.
  const Series& s = *r.series;
  auto always = [](std::int64_t, std::int64_t) { return true; };
  // Moved occurrences still count here: the first one is reported moved.
  std::vector<std::int64_t> ends;
  const auto first = series_starts_of(s, kMinMs, kMaxMs, 1, always, &ends, false);
  if (first.empty()) return std::optional<StoredEvent>();
  StoredEvent event =
      occurrence({master, first.front(), ends.front(), r.all_day, r.has_rule, first.front(), r.offset}, calendar);
  // The override supplies the times and texts, while the series start stays that of the original
  // place. If the first occurrence was due at 9:00 and moved to 11:00, the answer starts at 11:00
  // with a seriesStartMs of 9:00.
  if (auto moved = find_override(uid, first.front())) {
    const Record& m = records_[*moved];
    return std::optional<StoredEvent>(
        occurrence({*moved, m.start, m.end, m.all_day, r.has_rule, first.front(), m.offset}, calendar));
  }
  return std::optional<StoredEvent>(std::move(event));
}

}  // namespace wendle::ical
