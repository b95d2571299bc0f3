#include "native_desktop/activity_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>

#include "core/fd.h"

namespace wendle::native_desktop {

const std::string_view kActivityTableScript =
    "\n"
    "CREATE TABLE IF NOT EXISTS desktop_activity_events (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  captured_at_ms INTEGER NOT NULL,\n"
    "  app_name TEXT NOT NULL,\n"
    "  bundle_id TEXT,\n"
    "  window_title TEXT,\n"
    "  browser_url TEXT,\n"
    "  browser_title TEXT,\n"
    "  document_path TEXT,\n"
    "  session_state TEXT,\n"
    "  idle_seconds INTEGER,\n"
    "  power_source TEXT,\n"
    "  on_ac_power INTEGER,\n"
    "  battery_percent INTEGER,\n"
    "  battery_charging INTEGER,\n"
    "  screenshot_path TEXT,\n"
    "  analyze_text TEXT,\n"
    "  fingerprint TEXT NOT NULL,\n"
    "  raw_json TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_desktop_activity_events_captured_at_ms ON desktop_activity_events "
    "(captured_at_ms DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_desktop_activity_events_app_name ON desktop_activity_events (app_name);\n"
    "CREATE INDEX IF NOT EXISTS idx_desktop_activity_events_browser_url ON desktop_activity_events (browser_url);\n";

namespace {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

core::Result<Db> open_db(const std::filesystem::path& path) {
  // The file holds window titles: made 0600 before SQLite creates it with
  // the umask's permissions; its -wal and -shm files take the same mode.
  if (::access(path.c_str(), F_OK) != 0) {
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return core::fail("Failed to open sqlite activity log: {}", db_error(raw));
  sqlite3_busy_timeout(raw, kActivityBusyTimeoutMs);
  return db;
}

core::Result<Stmt> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return core::fail(db_error(db));
  }
  return Stmt(raw);
}

void bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
  if (text) {
    bind_text(stmt, index, std::string_view(*text));
  } else {
    sqlite3_bind_null(stmt, index);
  }
}
template <class Int>
void bind_int(sqlite3_stmt* stmt, int index, const std::optional<Int>& value) {
  if (value) {
    sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(*value));
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

core::Status step_to_done(sqlite3* db, sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return core::fail(db_error(db));
  return core::ok();
}

core::Status exec(sqlite3* db, std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message ? message : db_error(db);
    sqlite3_free(message);
    return core::fail(std::move(error));
  }
  return core::ok();
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

}  // namespace

core::Status run_sqlite_script(const std::filesystem::path& db_path, std::string_view sql) {
  auto db = open_db(db_path);
  if (!db) return std::unexpected(db.error());
  return exec(db->get(), sql);
}

core::Status ensure_activity_schema(const std::filesystem::path& db) {
  (void)run_sqlite_script(db, kActivitySettingsScript);
  if (auto made = run_sqlite_script(db, kActivityTableScript); !made) return made;
  (void)run_sqlite_script(db, kActivityMigrationScript);
  return core::ok();
}

core::Status upsert_activity_event(const std::filesystem::path& db_path, const DesktopActivityEvent& event) {
  auto db = open_db(db_path);
  if (!db) return std::unexpected(db.error());
  auto stmt = prepare(db->get(),
                      "INSERT OR REPLACE INTO desktop_activity_events (id, captured_at_ms, app_name, bundle_id, "
                      "window_title, browser_url, browser_title, document_path, session_state, idle_seconds, "
                      "power_source, on_ac_power, battery_percent, battery_charging, screenshot_path, analyze_text, "
                      "fingerprint, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                      "?15, NULL, ?16, ?17);");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* s = stmt->get();
  bind_text(s, 1, std::string_view(event.id));
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(event.capturedAtMs));
  bind_text(s, 3, std::string_view(event.appName));
  bind_text(s, 4, event.bundleId);
  bind_text(s, 5, event.windowTitle);
  bind_text(s, 6, event.browserUrl);
  bind_text(s, 7, event.browserTitle);
  bind_text(s, 8, event.documentPath);
  bind_text(s, 9, event.sessionState);
  bind_int(s, 10, event.idleSeconds);
  bind_text(s, 11, event.powerSource);
  bind_int(s, 12, event.onAcPower);
  bind_int(s, 13, event.batteryPercent);
  bind_int(s, 14, event.batteryCharging);
  bind_text(s, 15, event.screenshotPath);
  bind_text(s, 16, std::string_view(event.fingerprint));
  const std::string raw_json = write_desktop_activity_event_json(event);
  bind_text(s, 17, std::string_view(raw_json));
  return step_to_done(db->get(), s);
}

core::Status delete_activity_rows_before(const std::filesystem::path& db_path, std::uint64_t cutoff_ms) {
  auto db = open_db(db_path);
  if (!db) return std::unexpected(db.error());
  auto stmt = prepare(db->get(), "DELETE FROM desktop_activity_events WHERE captured_at_ms < ?1;");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_bind_int64(stmt->get(), 1, static_cast<sqlite3_int64>(cutoff_ms));
  if (auto done = step_to_done(db->get(), stmt->get()); !done) return done;
  stmt->reset();
  return exec(db->get(), "VACUUM;");
}

core::Result<std::vector<ActivityRow>> read_recent_activity_rows(const std::filesystem::path& db_path,
                                                                 std::uint64_t limit) {
  auto db = open_db(db_path);
  if (!db) return std::unexpected(db.error());
  auto stmt = prepare(db->get(),
                      "SELECT raw_json, analyze_text FROM desktop_activity_events ORDER BY captured_at_ms DESC "
                      "LIMIT ?1;");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_bind_int64(stmt->get(), 1, static_cast<sqlite3_int64>(limit));
  std::vector<ActivityRow> rows;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    ActivityRow row;
    row.raw_json = column_text(stmt->get(), 0);
    if (sqlite3_column_type(stmt->get(), 1) != SQLITE_NULL) row.analyze_text = column_text(stmt->get(), 1);
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return core::fail(db_error(db->get()));
  return rows;
}

core::Status update_activity_analyze_text(const std::filesystem::path& db_path, std::string_view event_id,
                                          std::string_view analyze_text) {
  auto db = open_db(db_path);
  if (!db) return std::unexpected(db.error());
  auto stmt = prepare(db->get(),
                      "UPDATE desktop_activity_events SET analyze_text = ?1, "
                      "raw_json = json_set(raw_json, '$.analyzeText', ?1) WHERE id = ?2;");
  if (!stmt) return std::unexpected(stmt.error());
  bind_text(stmt->get(), 1, analyze_text);
  bind_text(stmt->get(), 2, event_id);
  return step_to_done(db->get(), stmt->get());
}

std::string sql_text_literal(const std::optional<std::string>& text) {
  if (!text) return "NULL";
  std::string out = "'";
  for (char c : *text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string sql_bool_literal(std::optional<bool> value) {
  if (!value) return "NULL";
  return *value ? "1" : "0";
}

}  // namespace wendle::native_desktop
