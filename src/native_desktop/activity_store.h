#pragma once
// The SQLite activity store "desktop-activity.sqlite3", table
// `desktop_activity_events`, reached through the SQLite library: every value
// is a bound parameter, every connection waits up to 5000 ms for a lock held
// by another, and the file runs in write-ahead-log mode. The collector keeps
// one connection for its run; the commands open one per operation. Whoever
// opens the file makes sure of its schema first, so a store whose first
// opening failed (a full disk) works again once the cause is gone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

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

// The collector's connection, kept for its run. It opens on first use and
// makes sure of the schema then; an opening that failed leaves it closed, so
// the next operation tries again.
class ActivityStoreConnection {
 public:
  explicit ActivityStoreConnection(std::filesystem::path db);
  ~ActivityStoreConnection();
  ActivityStoreConnection(const ActivityStoreConnection&) = delete;
  ActivityStoreConnection& operator=(const ActivityStoreConnection&) = delete;

  const std::filesystem::path& path() const { return path_; }
  core::Status open();
  void close();

  core::Status upsert(const DesktopActivityEvent& event);
  // All of them in one transaction, each by its id (a repeated id once).
  core::Status upsert_all(const std::vector<DesktopActivityEvent>& events);
  // In one transaction, the events whose id has no row yet; rows that are
  // there stay as they are. The count of rows added.
  core::Result<std::size_t> insert_missing(const std::vector<DesktopActivityEvent>& events);
  core::Status delete_rows_before(std::uint64_t cutoff_ms);

  // Whether the last failure came from a damaged file: one that is not an
  // SQLite database, or one whose pages do not read. Such a file fails
  // every later operation too, so it is given up (closed).
  bool last_failure_was_damage() const { return damaged_; }

 private:
  core::Status failed(std::string text);

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  bool damaged_ = false;
};

// Inserts the event or replaces the row with the same id; `raw_json` is the
// event's compact JSON and `analyze_text` is NULL.
core::Status upsert_activity_event(const std::filesystem::path& db, const DesktopActivityEvent& event);

// Deletes the rows captured before `cutoff_ms`, then compacts the file.
core::Status delete_activity_rows_before(const std::filesystem::path& db, std::uint64_t cutoff_ms);

struct ActivityRow {
  std::string raw_json;
  std::optional<std::string> analyze_text;
};
// The newest rows first, at most `limit`. A failure that came from a damaged
// file is of kind `damaged`.
core::Result<std::vector<ActivityRow>> read_recent_activity_rows(const std::filesystem::path& db, std::uint64_t limit);

// Sets `analyze_text` and the `analyzeText` member of `raw_json` on the row
// with this id; no such row is no error. Whether a row had the id.
core::Result<bool> update_activity_analyze_text(const std::filesystem::path& db, std::string_view event_id,
                                                std::string_view analyze_text);

// Stores the event with its `analyzeText` as its analyze text; a row that
// has its id by then takes the text instead.
core::Status store_activity_event_with_analyze_text(const std::filesystem::path& db,
                                                    const DesktopActivityEvent& event);

// The SQL literal forms, for statements written as text: NULL, a quoted text
// with every single quote doubled, 0 or 1.
std::string sql_text_literal(const std::optional<std::string>& text);
std::string sql_bool_literal(std::optional<bool> value);

}  // namespace wendle::native_desktop
