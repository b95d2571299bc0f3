// The activity store: folders, day logs, the event record, and the SQLite
// file read back by the sqlite3 program as an independent reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <future>
#include <thread>

#include "core/program_paths.h"
#include "core/runner.h"
#include "native_desktop/activity_store.h"
#include "native_desktop/activity_store_paths.h"
#include "tests/native_desktop/stand_in.h"

namespace wendle::native_desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::IsolatedHome;
using testing_support::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The sqlite3 program's answer, for reading the file independently.
std::string sqlite3_cli(const fs::path& db, std::vector<std::string> args) {
  args.insert(args.begin(), db.string());
  auto out = core::run_to_completion("sqlite3", args);
  if (!out) return "failed to run: " + out.error().text();
  if (!out->status.success()) return "sqlite3 failed: " + out->stderr_text;
  std::string text = out->stdout_text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

DesktopActivityEvent sample_event(std::uint64_t ms) {
  DesktopActivityEvent e;
  e.id = "evt-" + std::to_string(ms);
  e.capturedAtMs = ms;
  e.appName = "Notes";
  e.bundleId = "com.apple.Notes";
  e.windowTitle = "Plans";
  e.sessionState = "active";
  e.idleSeconds = 4;
  e.onAcPower = true;
  e.batteryPercent = 80;
  e.batteryCharging = false;
  e.fingerprint = "fp-" + std::to_string(ms);
  return e;
}

TEST(ActivityStorePaths, RootFromDataDirThenHomeAndPrivateFolders) {
  IsolatedHome home;
  auto root = resolve_native_desktop_root();
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, home.root() / "data" / "native-desktop");
  EXPECT_TRUE(fs::is_directory(*root));
  EXPECT_EQ(mode_of(*root), 0700u);
  EXPECT_EQ(mode_of(home.root() / "data"), 0700u);
  auto shots = ensure_screenshot_dir();
  ASSERT_TRUE(shots);
  EXPECT_EQ(*shots, *root / "screenshots");
  EXPECT_EQ(mode_of(*shots), 0700u);

  home.env().unset("KEELWORK_DATA_DIR");
  auto from_home = ensure_event_dir();
  ASSERT_TRUE(from_home) << from_home.error();
  EXPECT_EQ(*from_home, home.home() / ".keelwork" / "native-desktop" / "events");
  EXPECT_EQ(mode_of(*from_home), 0700u);

  // A folder an older build left open is made private again.
  ::chmod(from_home->c_str(), 0755);
  ASSERT_TRUE(ensure_event_dir());
  EXPECT_EQ(mode_of(*from_home), 0700u);

  home.env().set("KEELWORK_DATA_DIR", (home.root() / "file").string());
  testing_support::write_file(home.root() / "file", "not a folder");
  auto blocked = resolve_native_desktop_root();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "Failed to create native desktop root: Not a directory");
}

TEST(ActivityStorePaths, DayLogNamedByDateAndWrittenPrivately) {
  IsolatedHome home;
  TempDir bin;
  auto events = ensure_event_dir();
  ASSERT_TRUE(events);
  {
    core::ScopedProgramPath date("date", testing_support::write_stand_in(bin.path(), "date", {{"+%F", "2025-03-14\n"}}));
    auto path = daily_event_log_path(*events);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, *events / "2025-03-14.jsonl");
    EXPECT_EQ(testing_support::stand_in_log(bin.path(), "date"), "+%F\n");
    ASSERT_TRUE(append_event_log_line(*path, "{\"a\":1}"));
    ASSERT_TRUE(append_event_log_line(*path, "{\"b\":2}"));
    EXPECT_EQ(testing_support::read_file(*path), "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_EQ(mode_of(*path), 0600u);
  }
  core::ScopedProgramPath missing("date", (bin / "no-date").string());
  auto unknown = daily_event_log_path(*events);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, *events / "unknown-date.jsonl");
}

TEST(ActivityStorePaths, PruneByModificationTime) {
  TempDir dir;
  const auto old_dir = dir / "2025-01-01";
  testing_support::write_file(old_dir / "collector_1.jpg", "x");
  const auto exact = dir / "exact.jsonl";
  testing_support::write_file(exact, "x");
  const auto outside = dir / "outside";
  testing_support::write_file(outside / "keep.txt", "x");
  fs::create_directory_symlink(outside, dir / "link");

  auto set_mtime = [](const fs::path& p, time_t sec) {
    timespec times[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  set_mtime(old_dir, 1000);
  set_mtime(exact, 5000);
  set_mtime(outside, 1000);
  const timespec cutoff{5000, 0};

  EXPECT_EQ(prune_expired_path(exact, cutoff), false);  // equal to the cut-off: stays
  EXPECT_TRUE(fs::exists(exact));
  EXPECT_EQ(prune_expired_path(old_dir, cutoff), true);
  EXPECT_FALSE(fs::exists(old_dir));
  // A link to an old folder goes; the folder it points to stays.
  EXPECT_EQ(prune_expired_path(dir / "link", cutoff), true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  auto missing = prune_expired_path(dir / "gone", cutoff);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to stat " + (dir / "gone").string() + ": No such file or directory");
}

TEST(ActivityEventRecord, JsonFormAndReading) {
  DesktopActivityEvent bare;
  bare.id = "evt-1";
  bare.capturedAtMs = 1;
  bare.appName = "Finder";
  bare.fingerprint = "f";
  EXPECT_EQ(write_desktop_activity_event_json(bare),
            R"({"id":"evt-1","capturedAtMs":1,"appName":"Finder","bundleId":null,"windowTitle":null,"browserUrl":null,)"
            R"("browserTitle":null,"documentPath":null,"sessionState":null,"idleSeconds":null,"powerSource":null,)"
            R"("onAcPower":null,"batteryPercent":null,"batteryCharging":null,"screenshotPath":null,"analyzeText":null,)"
            R"("fingerprint":"f"})");

  auto no_fingerprint = read_desktop_activity_event(R"({"id":"evt-1","capturedAtMs":1,"appName":"F"})");
  ASSERT_FALSE(no_fingerprint);
  EXPECT_EQ(no_fingerprint.error().text(), "missing field `fingerprint`");
  auto lean = read_desktop_activity_event(R"({"id":"e","capturedAtMs":2,"appName":"F","fingerprint":"x","extra":[1]})");
  ASSERT_TRUE(lean) << lean.error();
  EXPECT_EQ(lean->bundleId, std::nullopt);
  auto twice = read_desktop_activity_event(R"({"id":"e","id":"f","capturedAtMs":2,"appName":"F","fingerprint":"x"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "duplicate field `id`");
  auto wide = read_desktop_activity_event(R"({"id":"e","capturedAtMs":2,"appName":"F","fingerprint":"x","batteryPercent":256})");
  EXPECT_FALSE(wide);
  const auto full = sample_event(77);
  auto as_array = read_desktop_activity_event(
      R"(["evt-77",77,"Notes","com.apple.Notes","Plans",null,null,null,"active",4,null,true,80,false,null,null,"fp-77"])");
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(*as_array, full);
}

TEST(ActivityStoreSql, Literals) {
  EXPECT_EQ(sql_text_literal(std::string("it's")), "'it''s'");
  EXPECT_EQ(sql_text_literal(std::nullopt), "NULL");
  EXPECT_EQ(sql_bool_literal(true), "1");
  EXPECT_EQ(sql_bool_literal(false), "0");
  EXPECT_EQ(sql_bool_literal(std::nullopt), "NULL");
}

TEST(ActivityStoreSql, SchemaInWalModeAndMigration) {
  TempDir dir;
  const auto db = dir / "desktop-activity.sqlite3";
  ASSERT_TRUE(ensure_activity_schema(db));
  EXPECT_EQ(sqlite3_cli(db, {"PRAGMA journal_mode;"}), "wal");
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(sqlite3_cli(db, {"SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx%' ORDER BY name;"}),
            "idx_desktop_activity_events_app_name\nidx_desktop_activity_events_browser_url\n"
            "idx_desktop_activity_events_captured_at_ms");
  ASSERT_TRUE(ensure_activity_schema(db));  // again: the migration's failure is ignored

  const auto old_db = dir / "old.sqlite3";
  // The table as an earlier build made it, without the analysis text.
  ASSERT_EQ(sqlite3_cli(old_db, {"CREATE TABLE desktop_activity_events (id TEXT PRIMARY KEY, captured_at_ms INTEGER "
                                 "NOT NULL, app_name TEXT NOT NULL, bundle_id TEXT, window_title TEXT, browser_url TEXT, "
                                 "browser_title TEXT, document_path TEXT, session_state TEXT, idle_seconds INTEGER, "
                                 "power_source TEXT, on_ac_power INTEGER, battery_percent INTEGER, battery_charging "
                                 "INTEGER, screenshot_path TEXT, fingerprint TEXT NOT NULL, raw_json TEXT NOT NULL);"}),
            "");
  EXPECT_EQ(sqlite3_cli(old_db, {"PRAGMA table_info(desktop_activity_events);"}).find("analyze_text"),
            std::string::npos);
  ASSERT_TRUE(ensure_activity_schema(old_db));
  EXPECT_NE(sqlite3_cli(old_db, {"PRAGMA table_info(desktop_activity_events);"}).find("|analyze_text|TEXT|"),
            std::string::npos);

  auto bad = run_sqlite_script(db, "SELEC 1;");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "near \"SELEC\": syntax error");
}

TEST(ActivityStoreSql, HostileTextRoundTripsAndTheSqlite3ProgramReadsIt) {
  TempDir dir;
  const auto db = dir / "desktop-activity.sqlite3";
  ASSERT_TRUE(ensure_activity_schema(db));
  DesktopActivityEvent e = sample_event(1'750'000'000'000);
  std::string title = "it's a '); DROP TABLE desktop_activity_events; --";
  title.push_back('\0');
  title += "after NUL ";
  title += std::string(200 * 1024, 'x');
  e.windowTitle = title;
  e.browserUrl = "https://example.org/?q='\"";
  ASSERT_TRUE(upsert_activity_event(db, e));

  auto rows = read_recent_activity_rows(db, 10);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].analyze_text, std::nullopt);
  auto back = read_desktop_activity_event((*rows)[0].raw_json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
  EXPECT_EQ((*rows)[0].raw_json, write_desktop_activity_event_json(e));

  // The sqlite3 program sees the same row: the column's exact bytes, and the
  // raw JSON that decodes to the same event.
  EXPECT_EQ(sqlite3_cli(db, {"SELECT hex(window_title) FROM desktop_activity_events;"}), hex_of(title));
  EXPECT_EQ(sqlite3_cli(db, {"SELECT count(*), typeof(on_ac_power), on_ac_power, battery_charging, "
                             "screenshot_path IS NULL FROM desktop_activity_events;"}),
            "1|integer|1|0|1");
  auto listed = core::run_to_completion(
      "sqlite3", {"-json", db.string(), "SELECT raw_json, analyze_text FROM desktop_activity_events;"});
  ASSERT_TRUE(listed);
  auto parsed = core::parse_json_text(listed->stdout_text);
  ASSERT_TRUE(parsed) << parsed.error();
  auto from_cli = read_desktop_activity_event((*parsed)[0]["raw_json"].get<std::string>());
  ASSERT_TRUE(from_cli) << from_cli.error();
  EXPECT_EQ(*from_cli, e);
}

TEST(ActivityStoreSql, UpsertReplacesListsNewestFirstUpdatesAndPrunes) {
  TempDir dir;
  const auto db = dir / "desktop-activity.sqlite3";
  ASSERT_TRUE(ensure_activity_schema(db));
  for (std::uint64_t ms : {1000u, 3000u, 2000u}) ASSERT_TRUE(upsert_activity_event(db, sample_event(ms)));
  auto replaced = sample_event(2000);
  replaced.appName = "Mail";
  ASSERT_TRUE(upsert_activity_event(db, replaced));
  EXPECT_EQ(sqlite3_cli(db, {"SELECT id, app_name FROM desktop_activity_events ORDER BY id;"}),
            "evt-1000|Notes\nevt-2000|Mail\nevt-3000|Notes");

  auto rows = read_recent_activity_rows(db, 2);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(read_desktop_activity_event((*rows)[0].raw_json)->id, "evt-3000");
  EXPECT_EQ(read_desktop_activity_event((*rows)[1].raw_json)->appName, "Mail");

  ASSERT_TRUE(update_activity_analyze_text(db, "evt-2000", "note's \"text\""));
  ASSERT_TRUE(update_activity_analyze_text(db, "evt-none", "nothing matches"));
  rows = read_recent_activity_rows(db, 10);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[1].analyze_text, "note's \"text\"");
  EXPECT_EQ(read_desktop_activity_event((*rows)[1].raw_json)->analyzeText, "note's \"text\"");

  ASSERT_TRUE(delete_activity_rows_before(db, 2000));
  EXPECT_EQ(sqlite3_cli(db, {"SELECT id FROM desktop_activity_events ORDER BY id;"}), "evt-2000\nevt-3000");
}

TEST(ActivityStoreSql, WritersWaitForEachOtherWithinTheBusyTimeout) {
  TempDir dir;
  const auto db = dir / "desktop-activity.sqlite3";
  ASSERT_TRUE(ensure_activity_schema(db));

  // Another connection holds the write lock for a while: the upsert waits
  // for it instead of failing with "database is locked".
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    sqlite3* other = nullptr;
    sqlite3_open(db.c_str(), &other);
    sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO desktop_activity_events (id, captured_at_ms, app_name, "
                        "fingerprint, raw_json) VALUES ('evt-held', 1, 'Held', 'f', '{}');",
                 nullptr, nullptr, nullptr);
    locked.set_value();
    release.get_future().wait();
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  });
  locked.get_future().wait();
  auto writer = std::async(std::launch::async, [&] { return upsert_activity_event(db, sample_event(5)); });
  // The writer is still waiting while the lock is held.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set_value();
  holder.join();
  auto written = writer.get();
  EXPECT_TRUE(written) << written.error();

  // Two writers at once, many rows each: every write succeeds.
  auto many = [&](std::uint64_t base) {
    for (std::uint64_t i = 0; i < 40; ++i) {
      if (auto w = upsert_activity_event(db, sample_event(base + i)); !w) return w;
    }
    return core::Status{};
  };
  auto a = std::async(std::launch::async, many, 100000);
  auto b = std::async(std::launch::async, many, 200000);
  auto ra = a.get(), rb = b.get();
  EXPECT_TRUE(ra) << ra.error();
  EXPECT_TRUE(rb) << rb.error();
  EXPECT_EQ(sqlite3_cli(db, {"SELECT count(*) FROM desktop_activity_events;"}), "82");
}

}  // namespace
}  // namespace wendle::native_desktop
