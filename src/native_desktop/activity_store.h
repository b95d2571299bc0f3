#pragma once
// The SQLite activity store "desktop-activity.sqlite3", table
// `desktop_activity_events`, reached through the SQLite library: every value
// is a bound parameter, every connection waits up to 5000 ms for a lock held
// by another, and the file runs in write-ahead-log mode. One connection per
// operation, none kept open, so the command threads and the collector thread
// may use the store at the same time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "native_desktop/activity_store_event.h"

namespace wendle::native_desktop {

inline constexpr int kActivityBusyTimeoutMs = 5000;

inline constexpr std::string_view kActivitySettingsScript = "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000;";
extern const std::string_view kActivityTableScript;
inline constexpr std::string_view kActivityMigrationScript =
    "ALTER TABLE desktop_activity_events ADD COLUMN analyze_text TEXT;";

// Runs a fixed SQL script (no outside values) on its own connection.
core::Status run_sqlite_script(const std::filesystem::path& db, std::string_view sql);

// Settings (result ignored), table and indexes (its error returned),
// migration (result ignored).
core::Status ensure_activity_schema(const std::filesystem::path& db);

// Inserts the event or replaces the row with the same id; `raw_json` is the
// event's compact JSON and `analyze_text` is NULL.
core::Status upsert_activity_event(const std::filesystem::path& db, const DesktopActivityEvent& event);

// Deletes the rows captured before `cutoff_ms`, then compacts the file.
core::Status delete_activity_rows_before(const std::filesystem::path& db, std::uint64_t cutoff_ms);

struct ActivityRow {
  std::string raw_json;
  std::optional<std::string> analyze_text;
};
// The newest rows first, at most `limit`.
core::Result<std::vector<ActivityRow>> read_recent_activity_rows(const std::filesystem::path& db, std::uint64_t limit);

// Sets `analyze_text` and the `analyzeText` member of `raw_json` on the row
// with this id; no such row is no error.
core::Status update_activity_analyze_text(const std::filesystem::path& db, std::string_view event_id,
                                          std::string_view analyze_text);

// The SQL literal forms, for statements written as text: NULL, a quoted text
// with every single quote doubled, 0 or 1.
std::string sql_text_literal(const std::optional<std::string>& text);
std::string sql_bool_literal(std::optional<bool> value);

}  // namespace wendle::native_desktop
