#pragma once
// A collector on the simulated desktop and a fake clock: the loop runs on the
// test's thread (or its own, through the commands) and its sleeps pass at
// once, so back-offs, pauses and hourly passes are crossed without waiting.
#include <filesystem>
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
