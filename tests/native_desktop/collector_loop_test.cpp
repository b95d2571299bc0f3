// The collector loop on a fake clock: cycles, repeats, screenshots with their
// back-off and disk cap, retention, and failures recorded as `lastError`.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/program_paths.h"
#include "native_desktop/collector_recent_events.h"
#include "tests/native_desktop/collector_test_support.h"
#include "tests/native_desktop/sqlite_disk_shim.h"

namespace wendle::native_desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::CollectorRig;
using test::front;

constexpr std::int64_t kStart = 1'750'000'000'000;

std::int64_t secs_of(core::Clock::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

void set_mtime(const fs::path& path, std::int64_t epoch_ms) {
  const timespec times[2] = {{epoch_ms / 1000, 0}, {epoch_ms / 1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::uint64_t> captured_secs(const std::vector<DesktopActivityEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back((e.capturedAtMs - kStart) / 1000);
  return out;
}

// Ten cycles 30 s apart; the title changes every third cycle, so within the
// 60 s window the second sample of each title repeats the first, the third
// (60 s later) is written again.
TEST(CollectorLoop, TenCyclesWriteLogRowsStatusAndRecentEvents) {
  CollectorRig rig;
  auto config = rig.config();
  config.intervalSecs = 30;
  config.dedupeWindowSecs = 60;
  rig.desktop->set_front(front("Editor", "title 0"));
  rig.clock->set_sleep_hook([&](core::Clock::Duration elapsed) {
    const auto s = secs_of(elapsed);
    if (s % 30 != 0) return;
    const auto cycle = s / 30;
    if (cycle >= 10) config.stop->store(true);
    rig.desktop->set_front(front("Editor", "title " + std::to_string(cycle / 3)));
  });
  run_desktop_collector(config, rig.services());

  const std::vector<std::uint64_t> written = {0, 60, 90, 150, 180, 240, 270};
  const auto log = rig.root / "events" / (test::today() + ".jsonl");
  const auto lines = test::lines_of(testing_support::read_file(log));
  ASSERT_EQ(lines.size(), written.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto event = read_desktop_activity_event(lines[i]);
    ASSERT_TRUE(event) << lines[i];
    EXPECT_EQ((event->capturedAtMs - kStart) / 1000, written[i]);
    EXPECT_EQ(event->id, "evt-" + std::to_string(event->capturedAtMs));
    EXPECT_TRUE(event->fingerprint.starts_with("Editor||title " + std::to_string(written[i] / 90) + "|||"))
        << event->fingerprint;
    ASSERT_TRUE(event->screenshotPath);
    EXPECT_EQ(fs::path(*event->screenshotPath).parent_path(), rig.root / "screenshots" / test::today());
    EXPECT_TRUE(fs::exists(*event->screenshotPath));
  }
  EXPECT_NE(lines[0].find(R"("analyzeText":null,"fingerprint")"), std::string::npos) << lines[0];

  auto rows = read_recent_activity_rows(config.db_path, 100);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), written.size());
  for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].raw_json, lines[lines.size() - 1 - i]);

  auto shared = config.status->lock();
  ASSERT_TRUE(shared);
  const CollectorStatus& status = (*shared)->status;
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.totalEventsWritten, written.size());
  EXPECT_EQ(status.lastEventAtMs, kStart + 270'000);
  EXPECT_EQ(status.lastCleanupAtMs, kStart);
  EXPECT_EQ(status.lastError, std::nullopt);
  EXPECT_EQ(status.lastFingerprint, read_desktop_activity_event(lines.back())->fingerprint);
  EXPECT_EQ(status.eventsFile, log.string());
  std::vector<std::uint64_t> newest_first(written.rbegin(), written.rend());
  EXPECT_EQ(captured_secs((*shared)->recent_events), newest_first);
  EXPECT_EQ(testing_support::read_file(rig.root / "collector-status.json"), write_collector_status_pretty(status));
}

TEST(CollectorLoop, FingerprintTakesEightFieldsOnly) {
  FrontmostContext base;
  base.appName = "Safari";
  base.bundleId = "com.apple.Safari";
  base.windowTitle = "Inbox";
  base.browserUrl = "https://mail.example";
  base.sessionState = "active";
  base.powerSource = "battery";
  base.batteryPercent = 80;
  EXPECT_EQ(compute_event_fingerprint(base), "Safari|com.apple.Safari|Inbox|https://mail.example||active|battery|80");
  FrontmostContext other = base;
  other.browserTitle = "changed";
  other.idleSeconds = 99;
  other.batteryCharging = true;
  other.capturedAtMs = 5;
  EXPECT_EQ(compute_event_fingerprint(other), compute_event_fingerprint(base));
  other.batteryPercent = 79;
  EXPECT_NE(compute_event_fingerprint(other), compute_event_fingerprint(base));
}

// Capture fails: back-offs of 10, 20, 40 and 80 s before the events are
// written, then a one-hour pause with no attempt; after the pause the count
// starts again, and a success in between resets it.
TEST(CollectorLoop, ScreenshotFailuresBackOffThenPause) {
  CollectorRig rig;
  auto config = rig.config();
  config.intervalSecs = 600;
  config.dedupeWindowSecs = 5;
  rig.desktop->set_capture_error("display gone");
  std::vector<std::string> errors;
  rig.clock->set_sleep_hook([&](core::Clock::Duration elapsed) {
    const auto s = secs_of(elapsed);
    if (s == 6500) rig.desktop->set_capture_error("");
    if (s == 7000) rig.desktop->set_capture_error("second error");
    if (s >= 7500) config.stop->store(true);
    auto shared = config.status->lock();
    if (shared && (*shared)->status.lastError && (errors.empty() || errors.back() != *(*shared)->status.lastError)) {
      errors.push_back(*(*shared)->status.lastError);
    }
  });
  run_desktop_collector(config, rig.services());

  auto shared = config.status->lock();
  ASSERT_TRUE(shared);
  std::vector<std::uint64_t> times = captured_secs((*shared)->recent_events);
  std::reverse(times.begin(), times.end());
  // Samples 600 s apart plus the back-off of the sample before: 10, 20, 40,
  // 80 s; none while paused (until 2550 + 3600 s); 10 s again after the pause.
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 610, 1230, 1870, 2550, 3150, 3750, 4350, 4950, 5550, 6150, 6760,
                                               7360}));
  EXPECT_EQ(rig.desktop->captures().size(), 8u);  // five, none while paused, then 6150, 6760, 7360
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "screencapture failed (1/5), backing off 10s. Error: display gone",
                        "screencapture failed (2/5), backing off 20s. Error: display gone",
                        "screencapture failed (3/5), backing off 40s. Error: display gone",
                        "screencapture failed (4/5), backing off 80s. Error: display gone",
                        "screencapture failed 5 consecutive times, pausing screenshots for 1 hour. Last error: "
                        "display gone",
                        "screencapture failed (1/5), backing off 10s. Error: display gone",
                        "screencapture failed (1/5), backing off 10s. Error: second error"}));
  EXPECT_EQ((*shared)->status.totalEventsWritten, 13u);
  EXPECT_FALSE((*shared)->recent_events[0].screenshotPath);
  EXPECT_TRUE((*shared)->recent_events[1].screenshotPath);
}

TEST(CollectorLoop, SensitiveWindowAndScreenshotsOffTakeNoScreenshot) {
  struct Case {
    std::string title;
    bool capture;
  };
  for (const Case& c : {Case{"Enter your password", true}, Case{"notes.txt", false}}) {
    CollectorRig rig;
    auto config = rig.config();
    config.captureScreenshots = c.capture;
    rig.desktop->set_capture_error("must not be asked");
    rig.desktop->set_front(front("Editor", c.title));
    rig.clock->set_sleep_hook([&](auto) { config.stop->store(true); });
    run_desktop_collector(config, rig.services());
    auto shared = config.status->lock();
    ASSERT_EQ((*shared)->recent_events.size(), 1u) << c.title;
    EXPECT_FALSE((*shared)->recent_events[0].screenshotPath);
    EXPECT_EQ((*shared)->status.lastError, std::nullopt) << c.title;
    EXPECT_TRUE(rig.desktop->captures().empty());
  }
}

TEST(CollectorLoop, DiskCapRemovesOldestFilesAndEmptiedDayFolders) {
  testing_support::TempDir dir;
  const fs::path shots = dir / "screenshots";
  struct File {
    std::string path;
    std::size_t bytes;
    std::int64_t mtime_s;
  };
  const std::vector<File> files = {{"2025-01-01/collector_1.jpg", 400, 100}, {"2025-01-01/collector_2.jpg", 400, 200},
                                   {"2025-01-02/collector_3.jpg", 400, 300}, {"2025-01-02/collector_4.jpg", 400, 400},
                                   {"native_screenshot_5.jpg", 400, 150}};
  for (const auto& f : files) {
    fs::create_directories((shots / f.path).parent_path());
    testing_support::write_file(shots / f.path, std::string(f.bytes, 'x'));
    set_mtime(shots / f.path, f.mtime_s * 1000);
  }
  enforce_screenshot_disk_cap(shots, 2000);  // at the cap: untouched
  EXPECT_TRUE(fs::exists(shots / files[0].path));

  enforce_screenshot_disk_cap(shots, 900);  // keeps the two newest
  for (const auto& f : files) EXPECT_EQ(fs::exists(shots / f.path), f.mtime_s >= 300) << f.path;
  EXPECT_FALSE(fs::exists(shots / "2025-01-01"));
  EXPECT_TRUE(fs::exists(shots / "2025-01-02"));

  enforce_screenshot_disk_cap(dir / "missing", 0);  // no folder: nothing to do
}

// The first cycle prunes at once; the next pass waits an hour. Day logs and
// screenshot day folders older than the retention go, as do old rows.
TEST(CollectorLoop, RetentionPassesHourlyAndPrunesOldEntries) {
  CollectorRig rig;
  auto config = rig.config();
  config.intervalSecs = 600;
  config.retentionDays = 7;
  const std::int64_t day_ms = 86'400'000;
  const auto old_log = config.events_dir / "2025-06-07.jsonl";
  const auto recent_log = config.events_dir / "2025-06-09.jsonl";
  const auto old_shots = config.screenshots_dir / "2025-06-07";
  testing_support::write_file(old_log, "");
  testing_support::write_file(recent_log, "");
  fs::create_directories(old_shots);
  testing_support::write_file(old_shots / "collector_1.jpg", "x");
  set_mtime(old_log, kStart - 8 * day_ms);
  set_mtime(recent_log, kStart - 6 * day_ms);
  set_mtime(old_shots, kStart - 8 * day_ms);
  ASSERT_TRUE(ensure_activity_schema(config.db_path));
  for (std::int64_t age_days : {8, 6}) {
    DesktopActivityEvent e;
    e.capturedAtMs = static_cast<std::uint64_t>(kStart - age_days * day_ms);
    e.id = "evt-" + std::to_string(e.capturedAtMs);
    e.appName = "Old";
    ASSERT_TRUE(upsert_activity_event(config.db_path, e));
  }
  std::vector<std::uint64_t> cleanups;
  rig.clock->set_sleep_hook([&](core::Clock::Duration elapsed) {
    if (secs_of(elapsed) >= 4200) config.stop->store(true);
    auto shared = config.status->lock();
    const auto at = (*shared)->status.lastCleanupAtMs;
    if (at && (cleanups.empty() || cleanups.back() != *at)) cleanups.push_back(*at);
  });
  run_desktop_collector(config, rig.services());

  EXPECT_EQ(cleanups, (std::vector<std::uint64_t>{kStart, kStart + 3'600'000}));
  EXPECT_FALSE(fs::exists(old_log));
  EXPECT_FALSE(fs::exists(old_shots));
  EXPECT_TRUE(fs::exists(recent_log));
  auto rows = read_recent_activity_rows(config.db_path, 100);
  ASSERT_TRUE(rows);
  std::size_t old_rows = 0;
  for (const auto& row : *rows) old_rows += row.raw_json.find("\"Old\"") != std::string::npos;
  EXPECT_EQ(old_rows, 1u);
}

// A day log that cannot be opened stops the sample before the store; a store
// that fails still counts the event, which stays in the log and the list.
TEST(CollectorLoop, WriteFailuresBecomeLastError) {
  {
    CollectorRig rig;
    auto config = rig.config();
    fs::create_directories(config.events_dir / (test::today() + ".jsonl"));
    rig.clock->set_sleep_hook([&](auto) { config.stop->store(true); });
    run_desktop_collector(config, rig.services());
    auto shared = config.status->lock();
    EXPECT_EQ((*shared)->status.lastError, "Failed to open event log: " +
                                               (config.events_dir / (test::today() + ".jsonl")).string() +
                                               " is a folder, not a regular file");
    EXPECT_EQ((*shared)->status.totalEventsWritten, 0u);
    EXPECT_TRUE((*shared)->recent_events.empty());
    auto rows = read_recent_activity_rows(config.db_path, 10);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
  }
  {
    CollectorRig rig;
    auto config = rig.config();
    fs::create_directories(config.db_path);  // the store cannot be opened
    rig.clock->set_sleep_hook([&](auto) { config.stop->store(true); });
    run_desktop_collector(config, rig.services());
    auto shared = config.status->lock();
    ASSERT_TRUE((*shared)->status.lastError);
    EXPECT_NE((*shared)->status.lastError->find("sqlite"), std::string::npos) << *(*shared)->status.lastError;
    EXPECT_EQ((*shared)->status.totalEventsWritten, 1u);
    EXPECT_EQ((*shared)->recent_events.size(), 1u);
    auto logged = read_event_logs(config.events_dir, 10);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->size(), 1u);
  }
  {
    CollectorRig rig;
    auto config = rig.config();
    rig.desktop->set_front(core::fail("Could not resolve frontmost application from lsappinfo."));
    rig.clock->set_sleep_hook([&](auto) { config.stop->store(true); });
    run_desktop_collector(config, rig.services());
    auto shared = config.status->lock();
    EXPECT_EQ((*shared)->status.lastError, "Could not resolve frontmost application from lsappinfo.");
  }
}

TEST(CollectorLoop, DateFailureFilesScreenshotUnderUnknownDate) {
  CollectorRig rig;
  testing_support::TempDir bin;
  const auto failing_date = bin / "date";
  testing_support::write_file(failing_date, "#!/bin/sh\nexit 3\n");
  fs::permissions(failing_date, fs::perms::owner_all);
  core::ScopedProgramPath date("date", failing_date.string());
  auto config = rig.config();
  rig.clock->set_sleep_hook([&](auto) { config.stop->store(true); });
  run_desktop_collector(config, rig.services());
  auto shared = config.status->lock();
  ASSERT_EQ((*shared)->recent_events.size(), 1u);
  ASSERT_TRUE((*shared)->recent_events[0].screenshotPath);
  EXPECT_EQ(fs::path(*(*shared)->recent_events[0].screenshotPath).parent_path().filename(), "unknown-date");
  EXPECT_EQ(fs::path(*(*shared)->status.eventsFile).filename(), "unknown-date.jsonl");
}

// The ids in the store, oldest first, as the sqlite3 program reads them.
std::vector<std::string> stored_ids(const fs::path& db) {
  auto out = core::run_to_completion("sqlite3", {db.string(), "SELECT id FROM desktop_activity_events ORDER BY "
                                                              "captured_at_ms;"});
  if (!out || !out->status.success()) return {"sqlite3 failed"};
  return test::lines_of(out->stdout_text);
}

// The disk is full when the collector starts: the store's file is made but
// its table is not. Once space is freed the next write makes the schema, and
// the event written while the disk was full comes from the day log into the
// store too.
TEST(CollectorStore, FullDiskAtTheFirstStartThenSpaceFreed) {
  test::SqliteDiskShim disk;
  disk.set_full(true);
  CollectorRig rig;
  auto config = rig.config();
  config.intervalSecs = 30;
  EXPECT_EQ(ensure_activity_schema(config.db_path), core::fail("database or disk is full"));  // the start's own try
  ASSERT_TRUE(fs::exists(config.db_path));
  std::optional<std::string> error_while_full;
  rig.clock->set_sleep_hook([&](core::Clock::Duration elapsed) {
    if (secs_of(elapsed) == 30) {
      error_while_full = (*config.status->lock())->status.lastError;
      disk.set_full(false);
      rig.desktop->set_front(front("Editor", "after"));
    }
    if (secs_of(elapsed) >= 60) config.stop->store(true);
  });
  run_desktop_collector(config, rig.services());

  EXPECT_EQ(error_while_full, "database or disk is full");
  EXPECT_EQ(stored_ids(config.db_path), (std::vector<std::string>{"evt-" + std::to_string(kStart),
                                                                   "evt-" + std::to_string(kStart + 30'000)}));
  NativeDesktopState state;
  state.status = config.status;
  auto listed = desktop_list_recent_events(state, 10, {});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["windowTitle"], "after");
  EXPECT_EQ((*listed)[1]["windowTitle"], "notes.txt");
  EXPECT_EQ((*config.status->lock())->status.totalEventsWritten, 2u);
}

// A store that is not a database goes aside with its journal; a fresh store
// takes the events of the day logs, each once, and the recovery is told.
TEST(CollectorStore, DamagedStoreIsMovedAsideAndRebuiltFromTheDayLogs) {
  CollectorRig rig;
  auto config = rig.config();
  auto logged = [](std::uint64_t ms, std::string title) {
    return test::day_log_line(test::logged_event(ms, std::move(title)));
  };
  const std::uint64_t day = 86'400'000;
  testing_support::write_file(config.events_dir / "2025-06-13.jsonl", logged(kStart - 2 * day, "older"));
  // A line written twice (a retried append) and one that does not read.
  testing_support::write_file(config.events_dir / "2025-06-14.jsonl",
                              logged(kStart - day, "newer") + logged(kStart - day, "newer") + "{not json\n");
  const std::string junk(4096, 'x');
  testing_support::write_file(config.db_path, junk);
  fs::path wal = config.db_path;
  wal += "-wal";
  testing_support::write_file(wal, "old journal");
  std::vector<StoreRecovery> recoveries;
  auto services = rig.services();
  services.store_recovered = [&](const StoreRecovery& r) { recoveries.push_back(r); };
  rig.clock->set_sleep_hook([&](auto) { config.stop->store(true); });
  run_desktop_collector(config, services);

  const std::time_t start_s = kStart / 1000;
  std::tm local{};
  ::localtime_r(&start_s, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const fs::path damaged = config.root / (std::string("desktop-activity.sqlite3.damaged-") + stamp);
  EXPECT_EQ(testing_support::read_file(damaged), junk);
  // The old journal is not replayed into the fresh store (SQLite drops one
  // it cannot use; else it goes aside with the file).
  EXPECT_NE(testing_support::read_file(wal), "old journal");
  EXPECT_EQ(stored_ids(config.db_path),
            (std::vector<std::string>{"evt-" + std::to_string(kStart - 2 * day), "evt-" + std::to_string(kStart - day),
                                      "evt-" + std::to_string(kStart)}));
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_EQ(recoveries[0].damaged_path, damaged);
  EXPECT_EQ(recoveries[0].restored_events, 2u);
  EXPECT_NE(recoveries[0].message.find("file is not a database"), std::string::npos) << recoveries[0].message;
  EXPECT_NE(recoveries[0].message.find(damaged.string()), std::string::npos) << recoveries[0].message;
  auto shared = config.status->lock();
  EXPECT_EQ((*shared)->status.lastError, recoveries[0].message);
  EXPECT_EQ(testing_support::read_file(config.root / "collector-status.json"),
            write_collector_status_pretty((*shared)->status));
}

// A store whose pages are damaged (its header sound) is found at the start,
// goes aside like one that is not a database, and a fresh store takes the
// events of the day logs.
TEST(CollectorStore, StoreWithDamagedPagesIsMovedAsideAndRebuilt) {
  CollectorRig rig;
  auto config = rig.config();
  std::vector<DesktopActivityEvent> events;
  std::string day_log;
  std::vector<std::string> ids;
  for (std::uint64_t i = 0; i < 200; ++i) {
    events.push_back(test::logged_event(kStart - 3'600'000 + i * 1000, "window " + std::string(100, 'a' + i % 26)));
    day_log += test::day_log_line(events.back());
    ids.push_back(events.back().id);
  }
  testing_support::write_file(config.events_dir / "2025-06-15.jsonl", day_log);
  test::make_store_with_damaged_pages(config.db_path, events);
  const std::string damaged_bytes = testing_support::read_file(config.db_path);
  std::vector<StoreRecovery> recoveries;
  auto services = rig.services();
  services.store_recovered = [&](const StoreRecovery& r) { recoveries.push_back(r); };
  rig.clock->set_sleep_hook([&](auto) { config.stop->store(true); });
  run_desktop_collector(config, services);

  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_NE(recoveries[0].message.find("database disk image is malformed"), std::string::npos)
      << recoveries[0].message;
  EXPECT_EQ(recoveries[0].restored_events, 200u);
  EXPECT_EQ(testing_support::read_file(recoveries[0].damaged_path), damaged_bytes);
  EXPECT_EQ(test::quick_check(config.db_path), "ok");
  ids.push_back("evt-" + std::to_string(kStart));
  EXPECT_EQ(stored_ids(config.db_path), ids);
  EXPECT_EQ((*config.status->lock())->status.lastError, recoveries[0].message);
}

// A run that ended between an event's line and its row (killed, or a full
// disk until it quit): the next start stores every day-log event the store
// lacks, keeps the rows it has as they are, and leaves out what retention
// has dropped.
TEST(CollectorStore, DayLogEventsMissingFromTheStoreAreStoredAtTheStart) {
  CollectorRig rig;
  auto config = rig.config();
  config.retentionDays = 7;
  const std::uint64_t day = 86'400'000;
  const auto expired = test::logged_event(kStart - 8 * day, "expired");
  auto stored = test::logged_event(kStart - 2 * day, "stored");
  const auto missed = test::logged_event(kStart - day, "missed");
  std::string day_log;
  for (const auto& e : {expired, stored, missed}) day_log += test::day_log_line(e);
  testing_support::write_file(config.events_dir / "2025-06-14.jsonl", day_log);
  ASSERT_TRUE(upsert_activity_event(config.db_path, stored));
  ASSERT_TRUE(update_activity_analyze_text(config.db_path, stored.id, "the page's note"));
  rig.clock->set_sleep_hook([&](auto) { config.stop->store(true); });
  run_desktop_collector(config, rig.services());

  EXPECT_EQ(stored_ids(config.db_path),
            (std::vector<std::string>{stored.id, missed.id, "evt-" + std::to_string(kStart)}));
  auto rows = read_recent_activity_rows(config.db_path, 10);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].analyze_text, "the page's note");
  EXPECT_EQ((*config.status->lock())->status.lastError, std::nullopt);
}

// The event is listed from the day log while the collector is held between
// its line and its row; the page's update for it, answered true, is in the
// row, the recent list and the next listing once the collector goes on.
TEST(CollectorStore, AnUpdateForAnEventListedBeforeItsRowIsKept) {
  CollectorRig rig;
  auto config = rig.config();
  NativeDesktopState state;
  state.status = config.status;
  state.event_writes = config.event_writes;
  std::promise<void> line_written, go_on;
  auto services = rig.services();
  services.after_day_log_line = [&, once = std::make_shared<std::once_flag>()](const DesktopActivityEvent&) {
    std::call_once(*once, [&] {
      line_written.set_value();
      go_on.get_future().wait();
    });
  };
  rig.clock->set_sleep_hook([&](auto) { config.stop->store(true); });
  std::thread collector([&] { run_desktop_collector(config, services); });
  line_written.get_future().wait();

  auto listed = desktop_list_recent_events(state, 10, {});
  ASSERT_TRUE(listed && listed->size() == 1u) << (listed ? listed->dump() : listed.error().text());
  const std::string id = (*listed)[0]["id"];
  auto update = std::async(std::launch::async, [&] { return desktop_update_analyze_text(state, id, "the note"); });
  // The update either has ended or waits for the collector.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (update.wait_for(1ms) != std::future_status::ready && state.event_writes->waiting() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
  }
  go_on.set_value();
  collector.join();
  auto answer = update.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, true);

  auto rows = read_recent_activity_rows(config.db_path, 10);
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].analyze_text, "the note");
  EXPECT_EQ((*config.status->lock())->recent_events.at(0).analyzeText, "the note");
  auto again = desktop_list_recent_events(state, 10, {});
  ASSERT_TRUE(again && again->size() == 1u);
  EXPECT_EQ((*again)[0]["analyzeText"], "the note");
}

// The collector keeps one connection to the store for its run: ten written
// samples and an hourly clean-up open the file once.
TEST(CollectorStore, OneConnectionForTheWholeRun) {
  test::SqliteDiskShim disk;
  CollectorRig rig;
  auto config = rig.config();
  config.intervalSecs = 600;
  rig.clock->set_sleep_hook([&](core::Clock::Duration elapsed) {
    const auto cycle = secs_of(elapsed) / 600;
    if (cycle >= 10) config.stop->store(true);
    rig.desktop->set_front(front("Editor", "title " + std::to_string(cycle)));
  });
  run_desktop_collector(config, rig.services());
  EXPECT_EQ(stored_ids(config.db_path).size(), 10u);
  EXPECT_EQ((*config.status->lock())->status.lastCleanupAtMs, kStart + 3'600'000) << "a second clean-up ran";
  EXPECT_EQ(disk.main_db_opens(), 1);
}

}  // namespace
}  // namespace wendle::native_desktop
