#pragma once
// A collector on the simulated desktop and a fake clock: the loop runs on the
// test's thread (or its own, through the commands) and its sleeps pass at
// once, so back-offs, pauses and hourly passes are crossed without waiting.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/runner.h"
#include "native_desktop/activity_store.h"
#include "native_desktop/collector_loop.h"
#include "platform/sim/permission_probes_sim.h"
#include "platform/sim/sim_desktop_context.h"
#include "tests/support/temp_dir.h"

namespace wendle::native_desktop::test {

namespace fs = std::filesystem;

inline platform::FrontWindow front(std::string app, std::string title) {
  platform::FrontWindow w;
  w.app_name = std::move(app);
  w.window_title = std::move(title);
  return w;
}

inline std::string today() {
  auto day = core::run_command_with_timeout("date", {"+%F"}, 5);
  return day ? *day : std::string("unknown-date");
}

struct CollectorRig {
  testing_support::IsolatedHome home;
  fs::path root = home.root() / "data" / "native-desktop";
  std::shared_ptr<platform::sim::SimDesktopContext> desktop = std::make_shared<platform::sim::SimDesktopContext>();
  std::shared_ptr<platform::sim::PermissionProbesSim> permissions =
      std::make_shared<platform::sim::PermissionProbesSim>();
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  ScreenRecordingRequestFlag flag;

  CollectorRig() {
    permissions->screen_capture_access = true;
    desktop->set_front(front("Editor", "notes.txt"));
  }

  CollectorServices services() {
    CollectorServices s;
    s.desktop = desktop;
    s.permissions = permissions;
    s.clock = clock;
    s.screen_recording_flag = &flag;
    return s;
  }

  CollectorConfig config(std::shared_ptr<SharedCollectorStatus> status = std::make_shared<SharedCollectorStatus>()) {
    CollectorConfig c;
    c.root = root;
    c.db_path = root / "desktop-activity.sqlite3";
    c.events_dir = root / "events";
    c.screenshots_dir = root / "screenshots";
    fs::create_directories(c.events_dir);
    fs::create_directories(c.screenshots_dir);
    c.status = std::move(status);
    c.stop = std::make_shared<std::atomic<bool>>(false);
    return c;
  }

  std::int64_t start_ms() const { return clock->epoch_ms() - static_cast<std::int64_t>(
                                                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      clock->elapsed())
                                                                      .count()); }
};

// An event as a day-log line (with its line feed) would carry it.
inline DesktopActivityEvent logged_event(std::uint64_t ms, std::string title) {
  DesktopActivityEvent e;
  e.id = "evt-" + std::to_string(ms);
  e.capturedAtMs = ms;
  e.appName = "Editor";
  e.windowTitle = std::move(title);
  e.fingerprint = "Editor||" + *e.windowTitle;
  return e;
}

inline std::string day_log_line(const DesktopActivityEvent& e) { return write_desktop_activity_event_json(e) + "\n"; }

// What SQLite's own quick check says of the file, as the sqlite3 program
// reports it ("ok" for a sound store).
inline std::string quick_check(const fs::path& db) {
  auto out = core::run_to_completion("sqlite3", {db.string(), "PRAGMA quick_check;"});
  if (!out) return "sqlite3 did not run: " + out.error().text();
  std::string text = out->stdout_text + out->stderr_text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A store whose header is sound and whose pages are not, as a bad sector
// leaves it: the events go in (the file closed, its journal folded in), then
// every page after the first two has its b-tree header overwritten.
inline void make_store_with_damaged_pages(const fs::path& db, const std::vector<DesktopActivityEvent>& events) {
  {
    ActivityStoreConnection store(db);
    ASSERT_TRUE(store.upsert_all(events));
  }
  ASSERT_EQ(quick_check(db), "ok");
  const auto size = fs::file_size(db);
  constexpr std::size_t kPage = 4096;
  ASSERT_GT(size, 3 * kPage) << "too few pages to damage";
  std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
  const std::string junk(16, '\xee');
  for (std::size_t page = 2; (page + 1) * kPage <= size; ++page) {
    file.seekp(static_cast<std::streamoff>(page * kPage));
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  file.close();
  ASSERT_NE(quick_check(db), "ok");
  std::string header(16, '\0');
  std::ifstream(db, std::ios::binary).read(header.data(), 16);
  ASSERT_EQ(header, std::string("SQLite format 3\0", 16)) << "the header stays sound";
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace wendle::native_desktop::test
