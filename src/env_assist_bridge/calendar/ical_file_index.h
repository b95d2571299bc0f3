#pragma once
// One calendar file, read once and indexed: its bytes, and one compact record
// per event (VEVENT), single events and moved occurrences ordered by start,
// repeating events apart and expanded only over the asked range. A write
// splices the text of the one event it changes into the file's bytes and
// re-indexes that event alone. Each job has its file: reading the file
// (ical_index_scan.cpp), one event's parse (ical_index_event.cpp), the
// recurrence walk (ical_index_recurrence.cpp), the writes
// (ical_index_splice.cpp, ical_index_patch.cpp) and the records and the
// questions (ical_file_index.cpp).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.h"
#include "env_assist_bridge/calendar/calendar_store.h"
#include "env_assist_bridge/calendar/ical_time.h"

namespace wendle::ical {

// The largest calendar file read; a larger one is skipped (and said so).
inline constexpr std::uint64_t kMaxCalendarFileBytes = std::uint64_t{1} << 30;
inline constexpr const char* kStoppedText = "reading stopped";

// What a range query keeps of one occurrence before its record is built.
struct Occurrence {
  std::uint32_t slot;  // the event: the master, an override or a single event
  std::int64_t startMs;
  std::int64_t endMs;
  bool allDay;
  bool recurring;
  std::optional<std::int64_t> seriesStartMs;
  std::uint64_t order;  // the event's place in the file
};

// The largest start among the `earliest` smallest starts found so far. Once
// that many are found, a later start beyond it can never be among the
// earliest, so the walks of the series still to come stop there.
class EarliestBound {
 public:
  explicit EarliestBound(std::size_t earliest);
  void add(std::int64_t start);
  // Where a walk may stop: starts equal to the bound still count, as ties
  // are kept.
  std::int64_t until(std::int64_t toMs) const;

 private:
  std::size_t earliest_;
  std::vector<std::int64_t> heap_;
};

class FileIndex {
 public:
  // Reads and indexes the file; the error says why it is no calendar.
  // `log` receives what was dropped or could not be read.
  // `stop_requested`, when given, ends the reading early (the error is then
  // kStoppedText).
  static core::Result<std::unique_ptr<FileIndex>> load(const std::filesystem::path& path,
                                                       std::function<void(const std::string&)> log,
                                                       const std::function<bool()>& stop_requested = {});

  const std::string& title() const { return title_; }
  const std::string& text() const { return text_; }

  // Occurrences that `limit` lets through in [fromMs, toMs).
  void collect(std::int64_t fromMs, std::int64_t toMs, const OccurrenceLimit& limit, EarliestBound& bound,
               std::vector<Occurrence>& out) const;
  // The record of an occurrence, its id left to the caller.
  StoredEvent occurrence(const Occurrence& o, const StoredCalendar& calendar) const;

  bool holds_uid(const std::string& uid) const;
  // The event with this UID (and tag, where several have it): for a series
  // its first occurrence not deleted; nullopt when none has it (or every
  // occurrence is deleted, or it has no start); an error when the name
  // fits several.
  core::Result<std::optional<StoredEvent>> event_with_uid(const std::string& uid, const std::string& tag,
                                                          const StoredCalendar& calendar) const;

  // Writes, each through `write(new bytes)`, which replaces the file, or
  // for a new event in a large file `append(bytes)`, which adds them at its
  // end; the index follows only when it succeeded.
  using Writer = std::function<core::Status(const std::string&)>;
  core::Result<StoredEvent> create(const std::string& uid, const EventPatch& patch, const StoredCalendar& calendar,
                                   const Writer& write, const Writer& append = {});
  // The event is named by the occurrence's UID and tag; only its own lines
  // change, and of them only the ones the patch sets and the stamps.
  core::Result<StoredEvent> update(const StoredEvent& occurrence, const EventPatch& patch,
                                   const StoredCalendar& calendar, const Writer& write);
  core::Status remove(const StoredEvent& occurrence, const Writer& write);

  ~FileIndex();
  FileIndex(const FileIndex&) = delete;
  FileIndex& operator=(const FileIndex&) = delete;

  struct Record;
  struct Series;

 private:
  FileIndex();

  // One event's text read into a record (ical_index_event.cpp).
  void parse_event(std::uint64_t offset, std::uint64_t length, bool quiet);

  // The records kept in order (ical_file_index.cpp).
  void settle(const std::string& uid);
  void list(std::uint32_t slot);
  void unlist(std::uint32_t slot);
  std::vector<std::uint32_t> slots_of(const std::string& uid) const;
  struct Named {
    std::optional<std::uint32_t> slot;  // the first that fits
    std::size_t count = 0;              // how many fit
  };
  Named find_master(const std::string& uid, const std::string& tag) const;
  std::optional<std::uint32_t> find_override(const std::string& uid, std::int64_t series_start) const;
  // Whether the event has an occurrence of that series start.
  bool gives(std::uint32_t slot, std::int64_t series_start) const;
  std::string tag_of(std::uint32_t slot) const;

  // The recurrence walk (ical_index_recurrence.cpp).
  static std::vector<std::int64_t> walk_series(const Series& s, std::int64_t fromMs, std::int64_t untilMs,
                                               std::size_t limit,
                                               const std::function<bool(std::int64_t, std::int64_t)>& wanted,
                                               std::vector<std::int64_t>* ends, bool skip_moved);
  template <typename Excluded, typename Take, typename EndOf>
  static void walk_rules(const Series& s, std::int64_t fromMs, std::int64_t untilMs, std::size_t limit,
                         const Excluded& excluded, const Take& take, const EndOf& end_of);
  static void know_starts(Series& s);
  std::vector<std::int64_t> series_starts_of(const Series& s, std::int64_t fromMs, std::int64_t untilMs,
                                             std::size_t limit, const std::function<bool(std::int64_t, std::int64_t)>& wanted,
                                             std::vector<std::int64_t>* ends, bool skip_moved = true) const;

  // The splice writes (ical_index_splice.cpp).
  struct Edit {
    std::uint64_t offset;
    std::uint64_t removed;
    std::string inserted;
  };
  std::size_t live_copies(const std::string& uid) const;
  std::string event_bytes(std::uint32_t slot) const;
  std::uint64_t calendar_end_after(std::uint64_t offset) const;
  core::Status apply(const std::string& uid, std::vector<Edit> edits, const Writer& write,
                     std::vector<std::uint64_t>* new_offsets);

  std::filesystem::path path_;
  std::function<void(const std::string&)> log_;
  std::string text_;
  std::string eol_ = "\r\n";  // as the file ends its lines
  std::string title_;
  std::unique_ptr<ZoneBook> zones_;
  std::vector<std::uint64_t> calendar_ends_;  // where each END:VCALENDAR line begins
  std::vector<Record> records_;               // slots; a removed event leaves its slot empty
  std::vector<std::uint32_t> timed_;          // short single events and overrides, by start
  std::vector<std::uint32_t> long_;           // the long ones
  std::vector<std::uint32_t> masters_;        // repeating events
  std::vector<std::uint32_t> by_uid_;         // every event, by UID then place
};

}  // namespace wendle::ical
