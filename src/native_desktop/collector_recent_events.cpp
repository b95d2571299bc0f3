#include "native_desktop/collector_recent_events.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "core/file_read.h"
#include "core/text.h"
#include "core/utf8_lossy.h"
#include "native_desktop/activity_store.h"
#include "native_desktop/privacy_filter.h"

namespace fs = std::filesystem;

namespace wendle::native_desktop {
namespace {

bool entry_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A damaged store yields nothing: the collector moves it aside and rebuilds
// it, and the list and the day logs answer meanwhile.
core::Result<std::vector<DesktopActivityEvent>> read_store(const fs::path& db, std::uint64_t limit) {
  std::vector<DesktopActivityEvent> events;
  if (!entry_exists(db)) return events;
  auto rows = read_recent_activity_rows(db, limit);
  if (!rows && rows.error().kind() == core::ErrorKind::damaged) return events;
  WENDLE_TRY(rows);
  for (const auto& row : *rows) {
    auto event = read_desktop_activity_event(row.raw_json);
    if (!event) continue;
    if (!event->analyzeText && row.analyze_text && !row.analyze_text->empty()) event->analyzeText = row.analyze_text;
    events.push_back(std::move(*event));
  }
  return events;
}

core::JsonValue events_answer(const std::vector<DesktopActivityEvent>& events) {
  core::JsonValue answer = core::JsonValue::array();
  for (const auto& event : events) answer.push_back(core::write_json(event));
  return answer;
}

bool has_jsonl_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "jsonl") == 0;
}

// A day of samples at the shortest interval is a few megabytes; what lies
// before the last part read of a longer file (the oldest lines) is skipped.
constexpr std::size_t kDayLogReadCap = 16 * 1024 * 1024;

// The day log's whole lines, as far back as the cap reaches.
core::Result<std::string> read_day_log(const fs::path& path) {
  auto part = core::read_file_tail(path, kDayLogReadCap);
  if (!part) return core::fail(part.error().reason);
  std::string text = std::move(part->text);
  if (part->cut) {
    const auto first_line = text.find('\n');
    text.erase(0, first_line == std::string::npos ? text.size() : first_line + 1);
    std::cerr << fmt::format("{}: only its last {} bytes were read; the {} before them were skipped\n",
                             path_to_lossy_string(path), text.size(), part->size - text.size());
  }
  return text;
}

// A line cut inside a character (a write that ended early, a full disk)
// must not cost the whole answer: it is read with U+FFFD in place of the
// broken bytes, and the rest of its event is kept.
core::Result<DesktopActivityEvent> read_day_log_line(std::string_view line) {
  if (core::is_valid_utf8(line)) return read_desktop_activity_event(line);
  return read_desktop_activity_event(core::utf8_lossy(line));
}

// The event in the recent list, else in the day logs.
std::optional<DesktopActivityEvent> find_recorded_event(NativeDesktopState& state, const std::string& event_id,
                                                        const NativeDesktopPaths& paths) {
  if (auto shared = state.status->lock()) {
    const auto& list = (*shared)->recent_events;
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == event_id; });
    if (found != list.end()) return *found;
  }
  auto events_dir = ensure_event_dir(paths);
  if (!events_dir) return std::nullopt;
  std::optional<DesktopActivityEvent> logged;
  for (auto& event : read_all_day_log_events(*events_dir)) {
    if (event.id == event_id) logged = std::move(event);
  }
  return logged;
}

}  // namespace

std::uint64_t effective_recent_events_limit(std::optional<std::uint64_t> limit) {
  return std::clamp<std::uint64_t>(limit.value_or(kDefaultRecentEventsLimit), 1, kMaxRecentEventsLimit);
}

std::vector<DesktopActivityEvent> read_all_day_log_events(const fs::path& events_dir) {
  std::vector<DesktopActivityEvent> events;
  std::error_code ec;
  fs::directory_iterator it(events_dir, ec);
  if (ec) return events;
  std::vector<fs::path> logs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_jsonl_extension(it->path())) logs.push_back(it->path());
  }
  std::sort(logs.begin(), logs.end());
  for (const auto& log : logs) {
    auto text = read_day_log(log);
    if (!text) {
      std::cerr << fmt::format("Failed to read event log {}: {}; its events are not looked at\n",
                               path_to_lossy_string(log), text.error());
      continue;
    }
    std::string_view rest(*text);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto event = read_day_log_line(line)) events.push_back(std::move(*event));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return events;
}


core::Result<std::vector<DesktopActivityEvent>> read_event_logs(const fs::path& events_dir, std::uint64_t limit) {
  std::vector<DesktopActivityEvent> events;
  if (!entry_exists(events_dir)) return events;
  std::error_code ec;
  fs::directory_iterator it(events_dir, ec);
  if (ec) return core::fail("Failed to read event directory: {}", ec.message());
  std::vector<fs::path> logs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (has_jsonl_extension(it->path())) logs.push_back(it->path());
  }
  std::sort(logs.begin(), logs.end());
  std::reverse(logs.begin(), logs.end());
  for (const auto& log : logs) {
    if (events.size() >= limit) break;
    auto text = read_day_log(log);
    if (!text) return core::fail("Failed to read event log {}: {}", path_to_lossy_string(log), text.error());
    std::vector<std::string_view> lines;
    std::string_view rest(*text);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    for (auto line = lines.rbegin(); line != lines.rend() && events.size() < limit; ++line) {
      if (auto event = read_day_log_line(*line)) events.push_back(std::move(*event));
    }
  }
  return events;
}

core::Result<core::JsonValue> desktop_list_recent_events(NativeDesktopState& state, std::optional<std::uint64_t> limit,
                                                         const NativeDesktopPaths& paths) {
  const std::uint64_t effective = effective_recent_events_limit(limit);
  auto root = resolve_native_desktop_root(paths);
  WENDLE_TRY(root);
  auto stored = read_store(activity_database_path(*root), effective);
  WENDLE_TRY(stored);
  if (!stored->empty()) return events_answer(*stored);

  std::vector<DesktopActivityEvent> recent;
  {
    auto shared = state.status->lock();
    if (!shared) return core::fail(std::string(kStatusPoisoned));
    const auto& list = (*shared)->recent_events;
    const auto count = std::min<std::uint64_t>(effective, list.size());
    recent.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
  }
  if (!recent.empty()) return events_answer(recent);

  auto events_dir = ensure_event_dir(paths);
  WENDLE_TRY(events_dir);
  auto logged = read_event_logs(*events_dir, effective);
  WENDLE_TRY(logged);
  return events_answer(*logged);
}

core::Result<core::JsonValue> desktop_update_analyze_text(NativeDesktopState& state, const std::string& event_id,
                                                          const std::string& analyze_text,
                                                          const NativeDesktopPaths& paths) {
  auto root = resolve_native_desktop_root(paths);
  WENDLE_TRY(root);
  const auto db = activity_database_path(*root);
  if (!entry_exists(db)) return core::fail("SQLite database not found");
  const std::string redacted = redact_sensitive_text(analyze_text);
  const auto writing = state.event_writes->enter();
  auto updated = update_activity_analyze_text(db, event_id, redacted);
  WENDLE_TRY(updated);
  if (!*updated) {
    // A listed event without a row (its write failed) is stored with the
    // text, so that the text is kept whatever comes of the list.
    if (auto listed = find_recorded_event(state, event_id, paths)) {
      listed->analyzeText = redacted;
      if (auto stored = store_activity_event_with_analyze_text(db, *listed); !stored) {
        return std::unexpected(std::move(stored.error()));
      }
    }
  }
  if (auto shared = state.status->lock()) {
    auto& list = (*shared)->recent_events;
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.id == event_id; });
    if (found != list.end()) found->analyzeText = redacted;
  }
  return core::JsonValue(true);
}

}  // namespace wendle::native_desktop
