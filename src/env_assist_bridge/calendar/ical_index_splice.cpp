// The writes: each makes the text of the events it changes (through
// ical_index_patch.h), splices it into the file's bytes, hands the whole to
// the writer (or appends a new event to a large file), and re-indexes the
// events of that UID alone.
#include <algorithm>

#include "env_assist_bridge/calendar/ical_file_index.h"
#include "env_assist_bridge/calendar/ical_index_parts.h"
#include "env_assist_bridge/calendar/ical_index_patch.h"
#include "env_assist_bridge/calendar/ical_lines.h"

namespace wendle::ical {

namespace {

// From this size on, writing the whole file again costs more than a user
// should wait for one new event.
constexpr std::uint64_t kAppendAboveBytes = 16u << 20;

}  // namespace

std::uint64_t FileIndex::calendar_end_after(std::uint64_t offset) const {
  auto it = std::upper_bound(calendar_ends_.begin(), calendar_ends_.end(), offset);
  return it != calendar_ends_.end() ? *it : calendar_ends_.back();
}

// Writes the file with `edits` spliced into its bytes (every other byte
// stays), then re-indexes the events of `uid` alone. `new_offsets` receives
// where each inserted text now begins.
core::Status FileIndex::apply(const std::string& uid, std::vector<Edit> edits, const Writer& write,
                              std::vector<std::uint64_t>* new_offsets) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset < b.offset; });
  std::string text;
  std::size_t size = text_.size();
  for (const auto& e : edits) size = size - e.removed + e.inserted.size();
  // Room for the new events appended later, without copying the file's
  // bytes each time.
  text.reserve(size + size / 16);
  std::uint64_t at = 0;
  for (const auto& e : edits) {
    text.append(text_, at, e.offset - at);
    text.append(e.inserted);
    at = e.offset + e.removed;
  }
  text.append(text_, at, std::string::npos);
  if (auto written = write(text); !written) return written;

  const auto group = slots_of(uid);
  for (auto slot : group) unlist(slot);
  auto shift = [&](std::uint64_t offset) {
    std::int64_t delta = 0;
    for (const auto& e : edits) {
      if (e.offset + e.removed <= offset) delta += static_cast<std::int64_t>(e.inserted.size()) - static_cast<std::int64_t>(e.removed);
    }
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(offset) + delta);
  };
  // The slots of removed text go; the rest move with the bytes before them.
  std::vector<std::uint32_t> gone;
  for (auto slot : group) {
    for (const auto& e : edits) {
      if (e.removed > 0 && records_[slot].offset == e.offset) gone.push_back(slot);
    }
  }
  for (auto slot : gone) {
    records_[slot].kind = Record::Kind::gone;
    records_[slot].live = false;
    records_[slot].series.reset();
    std::erase(by_uid_, slot);
  }
  const std::uint64_t first_edit = edits.front().offset;
  for (auto& r : records_) {
    if (r.kind != Record::Kind::gone && r.offset >= first_edit) r.offset = shift(r.offset);
  }
  for (auto& end : calendar_ends_) end = shift(end);
  text_ = std::move(text);

  std::int64_t delta = 0;
  for (const auto& e : edits) {
    if (!e.inserted.empty()) {
      const std::uint64_t offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(e.offset) + delta);
      if (new_offsets != nullptr) new_offsets->push_back(offset);
      const std::size_t before = records_.size();
      parse_event(offset, e.inserted.size(), true);
      if (records_.size() > before) {
        const auto slot = static_cast<std::uint32_t>(records_.size() - 1);
        insert_sorted(by_uid_, slot, [&](std::uint32_t a, std::uint32_t b) {
          const int c = records_[a].uid.compare(records_[b].uid);
          return c != 0 ? c < 0 : records_[a].offset < records_[b].offset;
        });
      }
    }
    delta += static_cast<std::int64_t>(e.inserted.size()) - static_cast<std::int64_t>(e.removed);
  }
  settle(uid);
  for (auto slot : slots_of(uid)) list(slot);
  return core::ok();
}

std::string FileIndex::event_bytes(std::uint32_t slot) const {
  const Record& r = records_[slot];
  return text_.substr(r.offset, r.length);
}

std::size_t FileIndex::live_copies(const std::string& uid) const {
  if (uid.empty()) return 1;
  std::size_t copies = 0;
  for (auto slot : slots_of(uid)) {
    const Record& r = records_[slot];
    if (r.live && (r.kind == Record::Kind::single || r.kind == Record::Kind::master)) ++copies;
  }
  return copies;
}

core::Result<StoredEvent> FileIndex::create(const std::string& uid, const EventPatch& patch,
                                            const StoredCalendar& calendar, const Writer& write, const Writer& append) {
  if (calendar_ends_.empty()) return core::fail("Failed to write calendar {}: its calendar is not closed", path_.string());
  ComponentLines lines("BEGIN:VEVENT" + eol_ + "UID:" + escape_text(uid) + eol_ + "END:VEVENT" + eol_);
  WENDLE_TRY(apply_patch(lines, CalendarItem{}, patch, Forms{}, *zones_));
  stamp_write(lines, false, false);
  auto text = std::optional<std::string>(lines.text());
  if (append && text_.size() >= kAppendAboveBytes) {
    // A large file is not written again for one new event: the event is
    // added at its end as a calendar object of its own (a file may hold
    // several), in one write.
    const std::string lead = !text_.empty() && text_.back() != '\n' ? eol_ : "";
    const std::string head = "BEGIN:VCALENDAR" + eol_ + "VERSION:2.0" + eol_ + "PRODID:-//Tolvane//keelwork-wendle//EN" + eol_;
    const std::string block = lead + head + *text + "END:VCALENDAR" + eol_;
    WENDLE_TRY(append(block));
    const std::uint64_t event_at = text_.size() + lead.size() + head.size();
    if (text_.capacity() < text_.size() + block.size()) text_.reserve(text_.size() + block.size() + text_.size() / 16);
    text_ += block;
    calendar_ends_.push_back(event_at + text->size());
    const std::size_t before = records_.size();
    parse_event(event_at, text->size(), true);
    if (records_.size() == before) {
      return core::fail("Failed to read calendar {}: the new event cannot be read back", path_.string());
    }
    const auto slot = static_cast<std::uint32_t>(records_.size() - 1);
    insert_sorted(by_uid_, slot, [&](std::uint32_t a, std::uint32_t b) {
      const int c = records_[a].uid.compare(records_[b].uid);
      return c != 0 ? c < 0 : records_[a].offset < records_[b].offset;
    });
    settle(uid);
    list(slot);
    const Record& r = records_[slot];
    return occurrence({slot, r.start, r.end, r.all_day, false, std::nullopt, r.offset}, calendar);
  }
  std::vector<std::uint64_t> offsets;
  if (auto status = apply(uid, {{calendar_ends_.back(), 0, std::move(*text)}}, write, &offsets); !status) {
    return std::unexpected(status.error());
  }
  for (auto slot : slots_of(uid)) {
    const Record& r = records_[slot];
    if (r.offset == offsets.front()) {
      return occurrence({slot, r.start, r.end, r.all_day, false, std::nullopt, r.offset}, calendar);
    }
  }
  return core::fail("Failed to read calendar {}: the new event cannot be read back", path_.string());
}

core::Result<StoredEvent> FileIndex::update(const StoredEvent& occurrence_, const EventPatch& patch,
                                            const StoredCalendar& calendar, const Writer& write) {
  const std::string& uid = occurrence_.uid;
  const auto named = find_master(uid, occurrence_.tag);
  const std::size_t copies = live_copies(uid);
  Edit edit{0, 0, {}};
  std::optional<ComponentLines> lines;
  CalendarItem current;
  bool fresh_dates = false;
  bool keep_sequence = false;
  std::optional<std::uint32_t> moved;
  if (occurrence_.seriesStartMs) moved = find_override(uid, *occurrence_.seriesStartMs);
  if (moved) {
    const Record& r = records_[*moved];
    lines.emplace(event_bytes(*moved));
    edit = {r.offset, r.length, {}};
    current = occurrence({*moved, r.start, r.end, r.all_day, false, std::nullopt, r.offset}, calendar).item;
  } else {
    if (named.count > 1) return core::fail(kAmbiguousEventText);
    if (!named.slot) return core::fail("The event does not belong to this store.");
    const std::uint32_t master = *named.slot;
    const Record& r = records_[master];
    lines.emplace(event_bytes(master));
    if (occurrence_.seriesStartMs && r.kind == Record::Kind::master) {
      const std::int64_t series_start = *occurrence_.seriesStartMs;
      if (uid.empty()) return core::fail("One occurrence of a series without a UID cannot be changed alone.");
      // An override is bound by the UID to every copy of it: it may not
      // take an occurrence of another copy too.
      for (auto other : slots_of(uid)) {
        const Record& o = records_[other];
        if (other != master && o.live && (o.kind == Record::Kind::single || o.kind == Record::Kind::master) &&
            gives(other, series_start)) {
          return core::fail(kAmbiguousEventText);
        }
      }
      // A changed occurrence of a series becomes an override of its own,
      // a copy of the series' lines without its rules.
      const Forms forms = forms_of(*lines, *zones_);
      auto rid = time_line("RECURRENCE-ID", series_start, forms.start, zones_.get());
      WENDLE_TRY(rid);
      for (auto name : {"RRULE", "RDATE", "EXDATE", "EXRULE", "RECURRENCE-ID"}) lines->remove(name);
      lines->add(*rid, {"UID"});
      // The override goes in before the end of the master's calendar.
      if (calendar_ends_.empty()) {
        return core::fail("Failed to write calendar {}: its calendar is not closed", path_.string());
      }
      edit = {calendar_end_after(r.offset), 0, {}};
      current = occurrence_.item;
      fresh_dates = true;
    } else {
      edit = {r.offset, r.length, {}};
      current = occurrence({master, r.start, r.end, r.all_day, false, std::nullopt, r.offset}, calendar).item;
      keep_sequence = copies > 1;
    }
  }
  const Forms forms = forms_of(*lines, *zones_);
  auto significant = apply_patch(*lines, current, patch, forms, *zones_, fresh_dates);
  WENDLE_TRY(significant);
  stamp_write(*lines, *significant, keep_sequence);
  edit.inserted = lines->text();
  const bool recurring = named.slot && records_[*named.slot].has_rule;
  std::vector<std::uint64_t> offsets;
  WENDLE_TRY(apply(uid, {std::move(edit)}, write, &offsets));
  for (auto slot : slots_of(uid)) {
    const Record& r = records_[slot];
    if (r.offset != offsets.front()) continue;
    StoredEvent saved = occurrence({slot, r.start, r.end, r.all_day, recurring || r.recurring, std::nullopt, r.offset},
                                   calendar);
    saved.seriesStartMs = occurrence_.seriesStartMs;
    return saved;
  }
  return core::fail("Failed to read calendar {}: the changed event cannot be read back", path_.string());
}

core::Status FileIndex::remove(const StoredEvent& occurrence_, const Writer& write) {
  const std::string& uid = occurrence_.uid;
  const auto named = find_master(uid, occurrence_.tag);
  std::vector<Edit> edits;
  if (occurrence_.seriesStartMs) {
    const std::int64_t series_start = *occurrence_.seriesStartMs;
    // The moved occurrence goes with the older copies of it that it
    // superseded, which would otherwise count again.
    if (!uid.empty()) {
      for (auto slot : slots_of(uid)) {
        const Record& r = records_[slot];
        if (r.kind == Record::Kind::moved && r.series_start == series_start) edits.push_back({r.offset, r.length, {}});
      }
    }
    // The occurrence goes from the series that gives it: the named copy,
    // or for a moved one every copy it stood for.
    std::vector<std::uint32_t> masters;
    if (!occurrence_.tag.empty()) {
      if (named.slot) masters.push_back(*named.slot);
    } else {
      for (auto slot : slots_of(uid)) {
        const Record& r = records_[slot];
        if (r.live && r.kind == Record::Kind::master) masters.push_back(slot);
      }
    }
    const std::size_t copies = live_copies(uid);
    for (auto slot : masters) {
      const Record& m = records_[slot];
      if (!m.series || m.series->exdates.contains(series_start) || !gives(slot, series_start)) continue;
      ComponentLines lines(event_bytes(slot));
      auto exdate = time_line("EXDATE", series_start, forms_of(lines, *zones_).start, zones_.get());
      WENDLE_TRY(exdate);
      lines.add(*exdate, {"EXDATE", "RDATE", "RRULE"});
      stamp_write(lines, true, copies > 1);
      edits.push_back({m.offset, m.length, lines.text()});
    }
    if (edits.empty()) {
      if (masters.empty()) return core::fail("The event does not belong to this store.");
      return core::ok();
    }
  } else {
    if (named.count > 1) return core::fail(kAmbiguousEventText);
    if (!named.slot) return core::fail("The event does not belong to this store.");
    // The event goes, and with the last copy of its UID the older copies
    // it superseded, which would otherwise count again. Occurrences filed
    // under its UID are listed as events of their own and stay.
    edits.push_back({records_[*named.slot].offset, records_[*named.slot].length, {}});
    if (!uid.empty() && live_copies(uid) == 1) {
      for (auto slot : slots_of(uid)) {
        const Record& r = records_[slot];
        if (slot != *named.slot && !r.live && (r.kind == Record::Kind::single || r.kind == Record::Kind::master)) {
          edits.push_back({r.offset, r.length, {}});
        }
      }
    }
  }
  return apply(uid, std::move(edits), write, nullptr);
}

}  // namespace wendle::ical
