#include "env_assist_bridge/calendar/ical_folder_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "core/crypto.h"
#include "core/env.h"
#include "core/fd.h"
#include "core/file_replace.h"
#include "core/file_write.h"
#include "env_assist_bridge/calendar/ical_file_index.h"

namespace wendle {

namespace fs = std::filesystem;

void log_calendar(const std::string& line) { std::fprintf(stderr, "[env_assist_calendar] %s\n", line.c_str()); }

// The indexed calendar files, each kept while the file on disk stays the
// same one (same inode, size, modification and change time): a file is read
// and indexed once, and a write of this process keeps the index it changed.
class IcalParseCache {
 public:
  struct Key {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t mtime;
    long mtime_ns;
    time_t ctime;
    long ctime_ns;
    bool operator==(const Key&) const = default;
  };
  static Key key_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
  }
  struct Entry {
    Key key{};
    std::unique_ptr<ical::FileIndex> index;  // none: the file is no calendar
  };

  // The index of the file at `path`, read again when the file changed;
  // nullptr when it is no calendar (said once per version of the file).
  ical::FileIndex* get(const fs::path& path, const std::function<bool()>& stop_requested = {}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      entries_.erase(path.string());
      return nullptr;
    }
    const Key key = key_of(st);
    if (auto found = entries_.find(path.string()); found != entries_.end() && found->second.key == key) {
      return found->second.index.get();
    }
    auto loaded = ical::FileIndex::load(path, log_calendar, stop_requested);
    // Stopped: read again by whoever asks next.
    if (!loaded && loaded.error().is(core::ErrorKind::stopped)) return nullptr;
    Entry& entry = entries_[path.string()];
    entry.key = key;
    if (!loaded) {
      log_calendar(fmt::format("{}: {}; not read as a calendar", path.string(), loaded.error()));
      entry.index.reset();
      return nullptr;
    }
    entry.index = std::move(*loaded);
    return entry.index.get();
  }

  // The file was just written by this process: its index stands for it.
  void written(const fs::path& path) {
    struct stat st {};
    auto found = entries_.find(path.string());
    if (found == entries_.end()) return;
    if (::stat(path.c_str(), &st) != 0) {
      entries_.erase(found);
      return;
    }
    found->second.key = key_of(st);
  }

  // One operation at a time.
  std::mutex operation;

 private:
  std::map<std::string, Entry> entries_;
};

namespace {

struct CalendarFile {
  fs::path path;
  StoredCalendar calendar;
  ical::FileIndex* index;
};

bool folder_accessible(const fs::path& folder, int mode) { return ::access(folder.c_str(), mode) == 0; }

std::vector<fs::path> calendar_paths(const fs::path& folder, std::error_code& ec) {
  std::vector<fs::path> paths;
  if (!fs::is_directory(folder, ec)) {
    ec.clear();
    return paths;
  }
  fs::directory_iterator it(folder, ec);
  if (ec) return paths;
  for (const auto& entry : it) {
    const fs::path& path = entry.path();
    std::error_code type_error;
    if (path.extension() != ".ics" || !entry.is_regular_file(type_error)) continue;
    if (path.filename().string().starts_with(".")) continue;
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.stem() < b.stem(); });
  return paths;
}

core::Result<std::vector<CalendarFile>> list_calendar_files(const fs::path& folder, IcalParseCache& cache) {
  std::error_code ec;
  const auto paths = calendar_paths(folder, ec);
  if (ec) return core::fail("Failed to read calendar folder {}: {}", folder.string(), ec.message());
  std::vector<CalendarFile> files;
  const bool folder_writable = folder_accessible(folder, W_OK | X_OK);
  for (const auto& path : paths) {
    ical::FileIndex* index = cache.get(path);
    if (index == nullptr) continue;  // an unreadable file is no calendar
    const std::string id = path.stem().string();
    files.push_back({path, {id, index->title().empty() ? id : index->title(),
                            folder_writable && ::access(path.c_str(), W_OK) == 0},
                     index});
  }
  std::sort(files.begin(), files.end(),
            [](const CalendarFile& a, const CalendarFile& b) { return a.calendar.id < b.calendar.id; });
  return files;
}

// The characters an id gives a meaning to, written as "%XX" inside a part.
std::string escape_id_part(std::string_view part) {
  std::string out;
  for (char c : part) {
    if (c == '%' || c == '/' || c == '#') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> unescape_id_part(std::string_view part) {
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      out.push_back(part[i]);
      continue;
    }
    if (i + 2 >= part.size()) return std::nullopt;
    const std::string hex(part.substr(i + 1, 2));
    if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    i += 2;
  }
  return out;
}

// An event's id is its UID while no other calendar holds that UID, no other
// event of its file has it and it holds no "/"; else it also names its
// calendar, "{calendar id}/{UID}", with "#{tag}" for one of several events
// of one UID (or of none). Inside the parts "%", "/" and "#" are written
// "%25", "%2F" and "%23", so that no two events share an id: a bare id has
// no "/", and a named calendar's part has none either.
std::string display_id(const std::vector<CalendarFile>& files, std::size_t file, const std::string& uid,
                       const std::string& tag) {
  bool bare = tag.empty() && !uid.empty() && uid.find('/') == std::string::npos;
  for (std::size_t i = 0; bare && i < files.size(); ++i) {
    if (i != file && files[i].index->holds_uid(uid)) bare = false;
  }
  if (bare) return uid;
  std::string id = escape_id_part(files[file].calendar.id) + "/" + escape_id_part(uid);
  if (!tag.empty()) id += "#" + tag;
  return id;
}

struct Resolved {
  std::size_t file;
  std::string uid;
  std::string tag;
};

core::Result<std::optional<Resolved>> resolve_id(const std::vector<CalendarFile>& files, const std::string& id) {
  if (const auto slash = id.find('/'); slash != std::string::npos) {
    const auto calendar = unescape_id_part(std::string_view(id).substr(0, slash));
    std::string_view rest = std::string_view(id).substr(slash + 1);
    std::string tag;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
      tag = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
      if (tag.empty()) return std::optional<Resolved>();
    }
    const auto uid = unescape_id_part(rest);
    if (!calendar || !uid) return std::optional<Resolved>();
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].calendar.id == *calendar) return std::optional<Resolved>(Resolved{i, *uid, tag});
    }
    return std::optional<Resolved>();
  }
  std::optional<Resolved> found;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].index->holds_uid(id)) continue;
    // A UID of several calendars names none of them alone.
    if (found) return core::fail(kAmbiguousEventText);
    found = Resolved{i, id, ""};
  }
  return found;
}

// Leaves out what the caller would cut: an occurrence with `earliest` others
// starting before it can never be among the earliest.
void keep_earliest(std::vector<std::pair<std::size_t, ical::Occurrence>>& found, std::size_t earliest) {
  if (found.size() <= earliest) return;
  if (earliest == 0) {
    found.clear();
    return;
  }
  std::vector<std::int64_t> starts;
  starts.reserve(found.size());
  for (const auto& f : found) starts.push_back(f.second.startMs);
  std::nth_element(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(earliest - 1), starts.end());
  const std::int64_t last_kept = starts[earliest - 1];
  std::erase_if(found, [&](const auto& f) { return f.second.startMs > last_kept; });
}

core::Result<std::size_t> file_of_calendar(const std::vector<CalendarFile>& files, const std::string& calendarId) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].calendar.id == calendarId) return i;
  }
  return core::fail(core::ErrorKind::missing, "calendar_not_found");
}

ical::FileIndex::Writer writer_for(IcalParseCache& cache, const fs::path& path) {
  return [&cache, path](const std::string& text) -> core::Status {
    struct stat original {};
    const mode_t mode = ::stat(path.c_str(), &original) == 0 ? (original.st_mode & 0777) : 0600;
    // Synced before the rename: the file is the user's calendar.
    if (auto written = core::replace_file(path, text, mode, /*sync=*/true); !written) {
      return core::fail("Failed to write calendar {}: {}", path.string(), written.error());
    }
    cache.written(path);
    return core::ok();
  };
}

// Adds bytes at the end of the file in one write, synced: the file's bytes
// stay as they were, and a writer killed in the middle leaves at most an
// unclosed calendar after them, which reading drops.
ical::FileIndex::Writer appender_for(IcalParseCache& cache, const fs::path& path) {
  return [&cache, path](const std::string& bytes) -> core::Status {
    auto opened = core::open_file_for_writing(path, core::WriteAccess::append_existing);
    if (!opened) return core::fail("Failed to write calendar {}: {}", path.string(), opened.error());
    core::UniqueFd fd = std::move(*opened);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return core::fail("Failed to write calendar {}: {}", path.string(), std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd.get()) != 0) return core::fail("Failed to write calendar {}: {}", path.string(), std::strerror(errno));
    fd.reset();
    cache.written(path);
    return core::ok();
  };
}

core::Result<std::string> new_event_uid() {
  auto bytes = core::random_bytes(16);
  WENDLE_TRY(bytes);
  const std::string hex = core::hex_lower(*bytes);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

constexpr const char* kEmptyCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tolvane//keelwork-wendle//EN\r\nX-WR-CALNAME:Calendar\r\n"
    "END:VCALENDAR\r\n";

}  // namespace

IcalFolderCalendarStore::IcalFolderCalendarStore(fs::path folder)
    : folder_(std::move(folder)), cache_(std::make_shared<IcalParseCache>()) {}

void IcalFolderCalendarStore::prepare(const std::function<bool()>& stop_requested) {
  {
    // Copies of a calendar that a write killed before its end left beside
    // it; the writes of this process hold this lock.
    std::lock_guard lock(cache_->operation);
    const auto removed = core::remove_replace_copies(
        folder_, [](std::string_view name) { return name.size() > 4 && name.ends_with(".ics") && !name.starts_with('.'); });
    for (const auto& path : removed) log_calendar(fmt::format("{}: removed, a copy left by a write that did not end", path.string()));
  }
  std::error_code ec;
  const auto paths = calendar_paths(folder_, ec);
  // One file at a time: a request for a calendar already read need not wait
  // for the rest.
  for (const auto& path : paths) {
    if (stop_requested && stop_requested()) return;
    std::lock_guard lock(cache_->operation);
    (void)cache_->get(path, stop_requested);
  }
}

namespace {

// What stands at the folder's name, for a folder that is none.
const char* kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a folder";
}

// The folder as it stands: missing (false), a folder (true), or what is
// wrong with it.
core::Result<bool> folder_state(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // Not made yet: asking for access makes it, or says why it cannot.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return core::fail("the calendar folder {} cannot be read: {}", folder.string(), std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return core::fail("the calendar folder {} is {}, not a folder of calendar files", folder.string(), kind_of(st.st_mode));
  }
  return true;
}

}  // namespace

core::Result<std::int64_t> IcalFolderCalendarStore::authorization_status() {
  auto state = folder_state(folder_);
  WENDLE_TRY(state);
  if (!*state) return kCalendarNotDetermined;
  if (folder_accessible(folder_, R_OK | X_OK)) return kCalendarFullAccess;
  return kCalendarDenied;
}

core::Status IcalFolderCalendarStore::request_access(std::function<void(bool)> completion) {
  std::error_code ec;
  auto state = folder_state(folder_);
  WENDLE_TRY(state);
  if (*state) {
    completion(folder_accessible(folder_, R_OK | X_OK));
    return core::ok();
  }
  fs::create_directories(folder_, ec);
  // Nothing to ask on Linux: a folder that cannot be made (a read-only home,
  // say) is the whole answer, and says where.
  if (ec) return core::fail("the calendar folder {} cannot be written: {}", folder_.string(), ec.message());
  ::chmod(folder_.c_str(), 0700);
  completion(core::replace_file(folder_ / "calendar.ics", kEmptyCalendar, 0600, /*sync=*/true).has_value());
  return core::ok();
}

core::Result<std::vector<StoredCalendar>> IcalFolderCalendarStore::calendars() {
  std::lock_guard lock(cache_->operation);
  auto files = list_calendar_files(folder_, *cache_);
  WENDLE_TRY(files);
  std::vector<StoredCalendar> out;
  for (auto& file : *files) out.push_back(std::move(file.calendar));
  return out;
}

core::Result<std::optional<std::string>> IcalFolderCalendarStore::default_calendar_id() {
  std::lock_guard lock(cache_->operation);
  auto files = list_calendar_files(folder_, *cache_);
  WENDLE_TRY(files);
  for (const auto& file : *files) {
    if (file.calendar.writable) return std::optional<std::string>(file.calendar.id);
  }
  return std::optional<std::string>();
}

core::Result<std::vector<StoredEvent>> IcalFolderCalendarStore::events_in_range(
    std::int64_t fromMs, std::int64_t toMs, const std::optional<std::string>& calendarId, OccurrenceLimit limit) {
  std::lock_guard lock(cache_->operation);
  auto files = list_calendar_files(folder_, *cache_);
  WENDLE_TRY(files);
  std::vector<std::pair<std::size_t, ical::Occurrence>> found;
  ical::EarliestBound bound(limit.earliest);
  std::vector<ical::Occurrence> occurrences;
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (calendarId && (*files)[i].calendar.id != *calendarId) continue;
    occurrences.clear();
    (*files)[i].index->collect(fromMs, toMs, limit, bound, occurrences);
    for (const auto& o : occurrences) found.emplace_back(i, o);
  }
  keep_earliest(found, limit.earliest);
  // The store's order: calendars by id, events in file order, a series'
  // occurrences by start.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.order != b.second.order) return a.second.order < b.second.order;
    return a.second.startMs < b.second.startMs;
  });
  std::vector<StoredEvent> out;
  out.reserve(found.size());
  for (const auto& [file, o] : found) {
    const CalendarFile& f = (*files)[file];
    StoredEvent event = f.index->occurrence(o, f.calendar);
    event.item.id = display_id(*files, file, event.uid, event.tag);
    out.push_back(std::move(event));
  }
  return out;
}

core::Result<std::optional<StoredEvent>> IcalFolderCalendarStore::event_with_identifier(const std::string& eventId) {
  std::lock_guard lock(cache_->operation);
  auto files = list_calendar_files(folder_, *cache_);
  WENDLE_TRY(files);
  const auto resolved = resolve_id(*files, eventId);
  WENDLE_TRY(resolved);
  if (!*resolved) return std::optional<StoredEvent>();
  const CalendarFile& f = (*files)[(*resolved)->file];
  auto event = f.index->event_with_uid((*resolved)->uid, (*resolved)->tag, f.calendar);
  WENDLE_TRY(event);
  if (*event) (*event)->item.id = display_id(*files, (*resolved)->file, (*event)->uid, (*event)->tag);
  return event;
}

core::Result<StoredEvent> IcalFolderCalendarStore::save_new_event(const std::string& calendarId,
                                                                  const EventPatch& patch) {
  std::lock_guard lock(cache_->operation);
  auto files = list_calendar_files(folder_, *cache_);
  WENDLE_TRY(files);
  auto file = file_of_calendar(*files, calendarId);
  WENDLE_TRY(file);
  const CalendarFile& f = (*files)[*file];
  if (!f.calendar.writable) return core::fail("That calendar may not be modified.");
  auto uid = new_event_uid();
  WENDLE_TRY(uid);
  auto saved = f.index->create(*uid, patch, f.calendar, writer_for(*cache_, f.path), appender_for(*cache_, f.path));
  if (saved) saved->item.id = display_id(*files, *file, saved->uid, saved->tag);
  return saved;
}

core::Result<StoredEvent> IcalFolderCalendarStore::save_occurrence(const StoredEvent& occurrence,
                                                                   const EventPatch& patch) {
  std::lock_guard lock(cache_->operation);
  auto files = list_calendar_files(folder_, *cache_);
  WENDLE_TRY(files);
  auto file = file_of_calendar(*files, occurrence.item.calendarId);
  WENDLE_TRY(file);
  const CalendarFile& f = (*files)[*file];
  if (!f.calendar.writable) return core::fail("That calendar may not be modified.");
  auto saved = f.index->update(occurrence, patch, f.calendar, writer_for(*cache_, f.path));
  if (saved) saved->item.id = display_id(*files, *file, saved->uid, saved->tag);
  return saved;
}

core::Status IcalFolderCalendarStore::remove_occurrence(const StoredEvent& occurrence) {
  std::lock_guard lock(cache_->operation);
  auto files = list_calendar_files(folder_, *cache_);
  WENDLE_TRY(files);
  auto file = file_of_calendar(*files, occurrence.item.calendarId);
  WENDLE_TRY(file);
  const CalendarFile& f = (*files)[*file];
  if (!f.calendar.writable) return core::fail("That calendar may not be modified.");
  return f.index->remove(occurrence, writer_for(*cache_, f.path));
}

fs::path default_calendar_folder() {
  if (auto data = core::env_get("XDG_DATA_HOME"); data && data->starts_with('/')) {
    return fs::path(*data) / "tolvane" / "calendars";
  }
  const auto home = core::env_get("HOME");
  return fs::path(home ? *home : "/") / ".local" / "share" / "tolvane" / "calendars";
}

}  // namespace wendle
