// Reading back recent events from the store, the collector's list or the
// day logs, and storing a page's analysis text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/runner.h"
#include "native_desktop/activity_store.h"
#include "native_desktop/collector_recent_events.h"
#include "native_desktop/privacy_filter.h"
#include "tests/native_desktop/collector_test_support.h"

namespace wendle::native_desktop {
namespace {

namespace fs = std::filesystem;

DesktopActivityEvent event_at(std::uint64_t ms, std::string app = "Editor") {
  DesktopActivityEvent e;
  e.id = "evt-" + std::to_string(ms);
  e.capturedAtMs = ms;
  e.appName = std::move(app);
  e.fingerprint = "fp";
  return e;
}

std::string sqlite3_cli(const fs::path& db, const std::string& sql) {
  auto out = core::run_to_completion("sqlite3", {db.string(), sql});
  if (!out) return "failed to run: " + out.error().text();
  if (!out->status.success()) return "sqlite3 failed: " + out->stderr_text;
  std::string text = out->stdout_text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> ids_of(const core::Result<core::JsonValue>& answer) {
  std::vector<std::string> ids;
  if (!answer) return {"error: " + answer.error().text()};
  for (const auto& e : *answer) ids.push_back(e["id"].get<std::string>());
  return ids;
}

struct Store {
  testing_support::IsolatedHome home;
  fs::path root = home.root() / "data" / "native-desktop";
  fs::path db = root / "desktop-activity.sqlite3";
  fs::path events = root / "events";
  NativeDesktopState state;

  Store() { fs::create_directories(events); }
  void add_rows(std::uint64_t count) {
    EXPECT_TRUE(ensure_activity_schema(db));
    for (std::uint64_t i = 1; i <= count; ++i) EXPECT_TRUE(upsert_activity_event(db, event_at(i * 1000)));
  }
  void add_recent(std::uint64_t count) {
    auto shared = state.status->lock();
    for (std::uint64_t i = 1; i <= count; ++i) {
      (*shared)->recent_events.insert((*shared)->recent_events.begin(), event_at(i * 10, "Recent"));
    }
  }
};

TEST(RecentEvents, LimitsFromTheStore) {
  Store store;
  store.add_rows(120);
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t count;
  };
  for (const Case& c : {Case{std::nullopt, 10}, Case{0, 1}, Case{500, 100}, Case{7, 7}}) {
    const auto ids = ids_of(desktop_list_recent_events(store.state, c.limit));
    ASSERT_EQ(ids.size(), c.count);
    EXPECT_EQ(ids.front(), "evt-120000");
    EXPECT_EQ(ids.back(), "evt-" + std::to_string((121 - c.count) * 1000));
  }
}

TEST(RecentEvents, EmptyStoreFallsBackToTheListThenTheLogs) {
  Store store;
  ASSERT_TRUE(ensure_activity_schema(store.db));
  testing_support::write_file(store.events / "2025-01-01.jsonl", write_desktop_activity_event_json(event_at(5)) + "\n");
  EXPECT_EQ(ids_of(desktop_list_recent_events(store.state, std::nullopt)), std::vector<std::string>{"evt-5"});
  store.add_recent(20);
  const auto ids = ids_of(desktop_list_recent_events(store.state, 5));
  EXPECT_EQ(ids, (std::vector<std::string>{"evt-200", "evt-190", "evt-180", "evt-170", "evt-160"}));
}

TEST(RecentEvents, StoreProblemsAndRowForms) {
  Store store;
  store.add_recent(3);
  testing_support::write_file(store.db, "");
  ASSERT_EQ(sqlite3_cli(store.db, "CREATE TABLE other (x);"), "");
  // A store without its table (a start on a full disk) gets it when opened:
  // the listing answers from the recent events instead of failing.
  auto missing_table = desktop_list_recent_events(store.state, std::nullopt);
  ASSERT_TRUE(missing_table) << missing_table.error();
  EXPECT_EQ(missing_table->size(), 3u);
  EXPECT_EQ(sqlite3_cli(store.db, "SELECT count(*) FROM desktop_activity_events;"), "0");

  Store rows;
  rows.add_rows(3);
  auto with_note = event_at(2000);
  with_note.analyzeText = "own note";
  ASSERT_TRUE(upsert_activity_event(rows.db, with_note));
  ASSERT_EQ(sqlite3_cli(rows.db, "UPDATE desktop_activity_events SET raw_json = '{\"id\":1}' WHERE id = 'evt-3000';"
                                 "UPDATE desktop_activity_events SET analyze_text = 'column note';"
                                 "INSERT INTO desktop_activity_events (id, captured_at_ms, app_name, fingerprint, "
                                 "raw_json, analyze_text) VALUES ('evt-0', 0, 'E', 'f', "
                                 "json_object('id','evt-0','capturedAtMs',0,'appName','E','fingerprint','f'), '');"),
            "");
  auto answer = desktop_list_recent_events(rows.state, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(ids_of(answer), (std::vector<std::string>{"evt-2000", "evt-1000", "evt-0"}));
  EXPECT_EQ((*answer)[0]["analyzeText"], "own note");
  EXPECT_EQ((*answer)[1]["analyzeText"], "column note");
  EXPECT_TRUE((*answer)[2]["analyzeText"].is_null());
}

TEST(RecentEvents, DayLogsNewestDayAndLineFirst) {
  testing_support::TempDir dir;
  const auto line = [](std::uint64_t ms) { return write_desktop_activity_event_json(event_at(ms)); };
  testing_support::write_file(dir / "2025-03-13.jsonl", line(1) + "\n" + line(2) + "\n" + line(3) + "\n");
  testing_support::write_file(dir / "2025-03-14.jsonl", line(4) + "\r\n\n" + line(5) + "\nnot json\n" + line(6));
  testing_support::write_file(dir / "2025-03-15.JSONL", line(7) + "\n");
  testing_support::write_file(dir / ".jsonl", line(8) + "\n");
  testing_support::write_file(dir / "2025-03-16.json", line(9) + "\n");
  auto events = read_event_logs(dir.path(), 4);
  ASSERT_TRUE(events) << events.error();
  std::vector<std::uint64_t> times;
  for (const auto& e : *events) times.push_back(e.capturedAtMs);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{6, 5, 4, 3}));

  // "unknown-date" sorts after the dated logs, so it is read first.
  testing_support::write_file(dir / "unknown-date.jsonl", line(10) + "\n");
  EXPECT_EQ(read_event_logs(dir.path(), 1)->front().capturedAtMs, 10u);

  EXPECT_TRUE(read_event_logs(dir / "missing", 5)->empty());
}

// A line cut inside a character costs neither the answer nor its event: it
// is read with U+FFFD in place of the broken bytes; a line of bytes that is
// no event at all is skipped like any line that does not parse.
TEST(RecentEvents, ADayLogLineWithInvalidUtf8IsReadLossily) {
  testing_support::TempDir dir;
  auto cut = event_at(3);
  cut.windowTitle = "caf\xc3\xa9 menu";
  std::string cut_line = write_desktop_activity_event_json(cut);
  const auto at = cut_line.find("\xc3\xa9");
  ASSERT_NE(at, std::string::npos);
  cut_line.erase(at + 1, 1);  // the character's first byte alone
  testing_support::write_file(dir / "2025-03-13.jsonl", write_desktop_activity_event_json(event_at(1)) + "\n\xff\xfe\n" +
                                                            write_desktop_activity_event_json(event_at(2)) + "\n");
  testing_support::write_file(dir / "2025-03-14.jsonl", cut_line + "\n" +
                                                            write_desktop_activity_event_json(event_at(4)) + "\n");
  auto events = read_event_logs(dir.path(), 10);
  ASSERT_TRUE(events) << events.error();
  std::vector<std::uint64_t> times;
  for (const auto& e : *events) times.push_back(e.capturedAtMs);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{4, 3, 2, 1}));
  EXPECT_EQ((*events)[1].windowTitle, "caf\xef\xbf\xbd menu");
}

// A day log that is no file, or far past the cap, answers at once through
// the command: a clear error naming the log, or the newest whole lines.
TEST(RecentEvents, ADayLogThatIsNoFileOrTooLongAnswersAtOnce) {
  struct Case {
    std::string kind;
    std::function<void(const fs::path&)> make;
    std::string expected;  // the ids, or the error
  };
  const std::string newest = write_desktop_activity_event_json(event_at(7000)) + "\n";
  const Case cases[] = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is a named pipe, not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "is a device, not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "is a folder, not a regular file"},
      // 2 GB of nothing, then the newest event: only the file's end is read.
      {"past the cap", [&](const fs::path& p) {
         testing_support::write_file(p, "");
         ASSERT_EQ(::truncate(p.c_str(), 2ll << 30), 0);
         std::ofstream(p, std::ios::binary | std::ios::app) << "\n" << newest;
       }, "evt-7000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Store store;
    const fs::path log = store.events / "2025-03-14.jsonl";
    c.make(log);
    const auto ids = ids_of(desktop_list_recent_events(store.state, 5));
    ASSERT_EQ(ids.size(), 1u);
    if (c.expected.starts_with("evt-")) {
      EXPECT_EQ(ids[0], c.expected);
    } else {
      EXPECT_EQ(ids[0], "error: Failed to read event log " + log.string() + ": " + c.expected);
    }
  }
}

TEST(AnalyzeText, StoredRedactedInRowJsonAndList) {
  Store store;
  store.add_rows(2);
  store.add_recent(0);
  {
    auto shared = store.state.status->lock();
    (*shared)->recent_events = {event_at(2000), event_at(9999)};
  }
  struct Case {
    std::string id;
    std::string text;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"evt-1000", "it's fine", "it's fine"},
      {"evt-2000", "mail ana@example.com now", "mail [email hidden] now"},
      {"evt-9999", "only in the list", "only in the list"},
  };
  for (const auto& c : cases) {
    auto answer = desktop_update_analyze_text(store.state, c.id, c.text);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, true);
  }
  // The event only the list holds (its row was never written) is stored
  // with its text.
  EXPECT_EQ(sqlite3_cli(store.db, "SELECT id, analyze_text, json_extract(raw_json, '$.analyzeText') FROM "
                                  "desktop_activity_events ORDER BY id;"),
            "evt-1000|it's fine|it's fine\nevt-2000|mail [email hidden] now|mail [email hidden] now\n"
            "evt-9999|only in the list|only in the list");
  auto shared = store.state.status->lock();
  EXPECT_EQ((*shared)->recent_events[0].analyzeText, "mail [email hidden] now");
  EXPECT_EQ((*shared)->recent_events[1].analyzeText, "only in the list");
}

// A text of 100 KiB goes whole into the row and the event JSON (no command
// line carries it).
TEST(AnalyzeText, HundredKibText) {
  Store store;
  store.add_rows(1);
  std::string text;
  while (text.size() < 100 * 1024) text += "analysis with a quote ' and \"double\" quotes ";
  text.resize(100 * 1024);
  ASSERT_EQ(redact_sensitive_text(text), text);  // nothing in it to hide
  ASSERT_TRUE(desktop_update_analyze_text(store.state, "evt-1000", text));
  auto rows = read_recent_activity_rows(store.db, 1);
  ASSERT_TRUE(rows);
  EXPECT_TRUE((*rows)[0].analyze_text == text);
  auto event = read_desktop_activity_event((*rows)[0].raw_json);
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->analyzeText == text);
  auto listed = desktop_list_recent_events(store.state, 1);
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)[0]["analyzeText"] == text);
}

// A store whose pages are damaged: the listing answers from the recent list,
// else the day logs, while the collector rebuilds the store; an update says
// it could not be stored.
TEST(RecentEvents, DamagedStoreAnswersFromTheListThenTheDayLogs) {
  Store store;
  std::vector<DesktopActivityEvent> events;
  std::string day_log;
  for (std::uint64_t i = 1; i <= 150; ++i) {
    events.push_back(test::logged_event(i * 1000, std::string(120, 'a' + i % 26)));
    day_log += test::day_log_line(events.back());
  }
  testing_support::write_file(store.events / "2025-06-15.jsonl", day_log);
  test::make_store_with_damaged_pages(store.db, events);
  // The store's own reading says the file is damaged, which the listing acts on.
  auto rows = read_recent_activity_rows(store.db, 10);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), core::ErrorKind::damaged) << rows.error();

  EXPECT_EQ(ids_of(desktop_list_recent_events(store.state, 2)), (std::vector<std::string>{"evt-150000", "evt-149000"}));
  store.add_recent(2);
  EXPECT_EQ(ids_of(desktop_list_recent_events(store.state, 5)), (std::vector<std::string>{"evt-20", "evt-10"}));
  auto update = desktop_update_analyze_text(store.state, "evt-150000", "note");
  ASSERT_FALSE(update) << update->dump();
  EXPECT_EQ(update.error().text(), "database disk image is malformed");
}

TEST(AnalyzeText, MissingDatabaseChangesNothing) {
  Store store;
  {
    auto shared = store.state.status->lock();
    (*shared)->recent_events = {event_at(1000)};
  }
  auto answer = desktop_update_analyze_text(store.state, "evt-1000", "note");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "SQLite database not found");
  auto shared = store.state.status->lock();
  EXPECT_EQ((*shared)->recent_events[0].analyzeText, std::nullopt);
}

}  // namespace
}  // namespace wendle::native_desktop
