#include "native_desktop/activity_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "core/fd.h"
#include "core/file_write.h"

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
  // SQLite opens these by name and would read a named pipe or a device put
  // at one of them: only regular files, or none, are handed to it.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path beside = path;
    beside += suffix;
    if (auto usable = core::check_writable_name(beside, core::LastLink::follow); !usable) {
      return core::fail("Failed to open sqlite activity log: {}", usable.error());
    }
  }
  if (auto made = core::open_file_for_writing(path, core::WriteAccess::read_write, 0600, core::LastLink::follow);
      !made) {
    return core::fail("Failed to open sqlite activity log: {}", made.error());
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return core::fail("Failed to open sqlite activity log: {}", db_error(raw));
  sqlite3_busy_timeout(raw, kActivityBusyTimeoutMs);
  return db;
}

bool is_damage(sqlite3* db) {
  if (db == nullptr) return false;
  const int code = sqlite3_extended_errcode(db) & 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// Damaged pages that no statement has touched yet (the schema reads only
// the first): SQLite's own quick check reads every page once.
core::Status check_pages(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &raw, nullptr) != SQLITE_OK) return core::fail(db_error(db));
  Stmt stmt(raw);
  const int rc = sqlite3_step(raw);
  if (rc == SQLITE_ROW) {
    const auto* first = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    if (first != nullptr && std::string_view(first) == "ok") return core::ok();
    return core::fail(sqlite3_errstr(SQLITE_CORRUPT));
  }
  return core::fail(db_error(db));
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

// Settings (result ignored), table and indexes (their error returned),
// migration (result ignored: the column is there on every table but the
// oldest).
core::Status make_schema(sqlite3* db) {
  (void)exec(db, kActivitySettingsScript);
  if (auto made = exec(db, kActivityTableScript); !made) return made;
  (void)exec(db, kActivityMigrationScript);
  return core::ok();
}

// A connection to the store, its schema made sure of.
core::Result<Db> open_store(const std::filesystem::path& path) {
  auto db = open_db(path);
  if (!db) return db;
  WENDLE_TRY(make_schema(db->get()));
  return db;
}

constexpr std::string_view kUpsertSql =
    "INSERT OR REPLACE INTO desktop_activity_events (id, captured_at_ms, app_name, bundle_id, "
    "window_title, browser_url, browser_title, document_path, session_state, idle_seconds, "
    "power_source, on_ac_power, battery_percent, battery_charging, screenshot_path, analyze_text, "
    "fingerprint, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, NULL, ?16, ?17);";
// A row that is there stays; the event's own analyze text (?18) goes in
// with it.
constexpr std::string_view kInsertMissingSql =
    "INSERT OR IGNORE INTO desktop_activity_events (id, captured_at_ms, app_name, bundle_id, "
    "window_title, browser_url, browser_title, document_path, session_state, idle_seconds, "
    "power_source, on_ac_power, battery_percent, battery_charging, screenshot_path, analyze_text, "
    "fingerprint, raw_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "?15, ?18, ?16, ?17);";

void bind_event(sqlite3_stmt* s, const DesktopActivityEvent& event, const std::string& raw_json) {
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
  bind_text(s, 17, std::string_view(raw_json));
}

core::Status delete_rows(sqlite3* db, std::uint64_t cutoff_ms) {
  auto stmt = prepare(db, "DELETE FROM desktop_activity_events WHERE captured_at_ms < ?1;");
  WENDLE_TRY(stmt);
  sqlite3_bind_int64(stmt->get(), 1, static_cast<sqlite3_int64>(cutoff_ms));
  if (auto done = step_to_done(db, stmt->get()); !done) return done;
  stmt->reset();
  return exec(db, "VACUUM;");
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

}  // namespace

core::Status run_sqlite_script(const std::filesystem::path& db_path, std::string_view sql) {
  auto db = open_db(db_path);
  WENDLE_TRY(db);
  return exec(db->get(), sql);
}

core::Status ensure_activity_schema(const std::filesystem::path& db) {
  auto opened = open_store(db);
  WENDLE_TRY(opened);
  return core::ok();
}

core::Status upsert_activity_event(const std::filesystem::path& db_path, const DesktopActivityEvent& event) {
  ActivityStoreConnection connection(db_path);
  return connection.upsert(event);
}

core::Status delete_activity_rows_before(const std::filesystem::path& db_path, std::uint64_t cutoff_ms) {
  auto db = open_store(db_path);
  WENDLE_TRY(db);
  return delete_rows(db->get(), cutoff_ms);
}

ActivityStoreConnection::ActivityStoreConnection(std::filesystem::path db) : path_(std::move(db)) {}

ActivityStoreConnection::~ActivityStoreConnection() { close(); }

void ActivityStoreConnection::close() {
  if (upsert_ != nullptr) sqlite3_finalize(std::exchange(upsert_, nullptr));
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

core::Status ActivityStoreConnection::failed(std::string text) {
  damaged_ = is_damage(db_);
  // A damaged file is given up: the next opening starts over.
  if (damaged_) close();
  return core::fail(std::move(text));
}

core::Status ActivityStoreConnection::open() {
  if (db_ != nullptr) return core::ok();
  damaged_ = false;
  auto db = open_db(path_);
  WENDLE_TRY(db);
  if (auto made = make_schema(db->get()); !made) {
    damaged_ = is_damage(db->get());
    return made;
  }
  if (auto checked = check_pages(db->get()); !checked) {
    damaged_ = true;
    return checked;
  }
  auto stmt = prepare(db->get(), kUpsertSql);
  WENDLE_TRY(stmt);
  upsert_ = stmt->release();
  db_ = db->release();
  return core::ok();
}

core::Status ActivityStoreConnection::upsert(const DesktopActivityEvent& event) {
  if (auto opened = open(); !opened) return opened;
  const std::string raw_json = write_desktop_activity_event_json(event);
  sqlite3_reset(upsert_);
  sqlite3_clear_bindings(upsert_);
  bind_event(upsert_, event, raw_json);
  auto done = step_to_done(db_, upsert_);
  sqlite3_reset(upsert_);
  if (!done) return failed(std::move(done.error()).text());
  return core::ok();
}

core::Status ActivityStoreConnection::upsert_all(const std::vector<DesktopActivityEvent>& events) {
  if (auto opened = open(); !opened) return opened;
  if (auto begun = exec(db_, "BEGIN IMMEDIATE;"); !begun) return failed(std::move(begun.error()).text());
  for (const auto& event : events) {
    if (auto stored = upsert(event); !stored) {
      if (db_ != nullptr) (void)exec(db_, "ROLLBACK;");
      return stored;
    }
  }
  if (auto committed = exec(db_, "COMMIT;"); !committed) {
    (void)exec(db_, "ROLLBACK;");
    return failed(std::move(committed.error()).text());
  }
  return core::ok();
}

core::Result<std::size_t> ActivityStoreConnection::insert_missing(const std::vector<DesktopActivityEvent>& events) {
  WENDLE_TRY(open());
  auto stmt = prepare(db_, kInsertMissingSql);
  if (!stmt) return std::unexpected(failed(std::move(stmt.error()).text()).error());
  if (auto begun = exec(db_, "BEGIN IMMEDIATE;"); !begun) return std::unexpected(failed(std::move(begun.error()).text()).error());
  std::size_t added = 0;
  for (const auto& event : events) {
    sqlite3_reset(stmt->get());
    sqlite3_clear_bindings(stmt->get());
    bind_event(stmt->get(), event, write_desktop_activity_event_json(event));
    bind_text(stmt->get(), 18, event.analyzeText);
    if (auto done = step_to_done(db_, stmt->get()); !done) {
      auto error = failed(std::move(done.error()).text());
      stmt->reset();
      if (db_ != nullptr) (void)exec(db_, "ROLLBACK;");
      return std::unexpected(std::move(error.error()));
    }
    added += static_cast<std::size_t>(sqlite3_changes(db_));
  }
  stmt->reset();
  if (auto committed = exec(db_, "COMMIT;"); !committed) {
    auto error = failed(std::move(committed.error()).text());
    if (db_ != nullptr) (void)exec(db_, "ROLLBACK;");
    return std::unexpected(std::move(error.error()));
  }
  return added;
}

core::Status ActivityStoreConnection::delete_rows_before(std::uint64_t cutoff_ms) {
  if (auto opened = open(); !opened) return opened;
  if (auto deleted = delete_rows(db_, cutoff_ms); !deleted) return failed(std::move(deleted.error()).text());
  return core::ok();
}

core::Result<std::vector<ActivityRow>> read_recent_activity_rows(const std::filesystem::path& db_path,
                                                                 std::uint64_t limit) {
  Db db(nullptr);
  auto fail_with = [&](std::string text) -> core::Result<std::vector<ActivityRow>> {
    return core::fail(is_damage(db.get()) ? core::ErrorKind::damaged : core::ErrorKind::other, std::move(text));
  };
  auto opened = open_db(db_path);
  WENDLE_TRY(opened);
  db = std::move(*opened);
  if (auto made = make_schema(db.get()); !made) return fail_with(std::move(made.error()).text());
  auto stmt = prepare(db.get(),
                      "SELECT raw_json, analyze_text FROM desktop_activity_events ORDER BY captured_at_ms DESC "
                      "LIMIT ?1;");
  if (!stmt) return fail_with(std::move(stmt.error()).text());
  sqlite3_bind_int64(stmt->get(), 1, static_cast<sqlite3_int64>(limit));
  std::vector<ActivityRow> rows;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    ActivityRow row;
    row.raw_json = column_text(stmt->get(), 0);
    if (sqlite3_column_type(stmt->get(), 1) != SQLITE_NULL) row.analyze_text = column_text(stmt->get(), 1);
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return fail_with(db_error(db.get()));
  return rows;
}

namespace {

constexpr std::string_view kUpdateAnalyzeTextSql =
    "UPDATE desktop_activity_events SET analyze_text = ?1, raw_json = json_set(raw_json, '$.analyzeText', ?1) "
    "WHERE id = ?2;";

core::Result<bool> set_analyze_text(sqlite3* db, std::string_view event_id, std::string_view analyze_text) {
  auto stmt = prepare(db, kUpdateAnalyzeTextSql);
  WENDLE_TRY(stmt);
  bind_text(stmt->get(), 1, analyze_text);
  bind_text(stmt->get(), 2, event_id);
  WENDLE_TRY(step_to_done(db, stmt->get()));
  return sqlite3_changes(db) > 0;
}

}  // namespace

core::Result<bool> update_activity_analyze_text(const std::filesystem::path& db_path, std::string_view event_id,
                                                std::string_view analyze_text) {
  auto db = open_store(db_path);
  WENDLE_TRY(db);
  return set_analyze_text(db->get(), event_id, analyze_text);
}

core::Status store_activity_event_with_analyze_text(const std::filesystem::path& db_path,
                                                    const DesktopActivityEvent& event) {
  auto db = open_store(db_path);
  WENDLE_TRY(db);
  auto insert = prepare(db->get(), kInsertMissingSql);
  WENDLE_TRY(insert);
  bind_event(insert->get(), event, write_desktop_activity_event_json(event));
  bind_text(insert->get(), 18, event.analyzeText);
  if (auto done = step_to_done(db->get(), insert->get()); !done) return done;
  if (sqlite3_changes(db->get()) > 0 || !event.analyzeText) return core::ok();
  auto set = set_analyze_text(db->get(), event.id, *event.analyzeText);
  WENDLE_TRY(set);
  return core::ok();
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
