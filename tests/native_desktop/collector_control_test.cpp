// Starting and stopping the collector thread on a fake clock: the settings,
// the status file, one thread at a time, and a thread that died.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "native_desktop/collector_control.h"
#include "tests/native_desktop/collector_test_support.h"
#include "tests/support/eventually.h"

namespace wendle::native_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CollectorRig;

using testing_support::eventually;

// ThreadSanitizer starts a thread of its own with the first thread a process
// creates: one thread made and joined first keeps it out of the counts.
std::size_t thread_count() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The simulated desktop, noting which threads (kernel ids, never reused
// soon) ask it; it can be told to throw.
class WatchedDesktop final : public platform::DesktopContext {
 public:
  explicit WatchedDesktop(std::shared_ptr<platform::sim::SimDesktopContext> inner) : inner_(std::move(inner)) {}
  std::string platform_name() const override { return inner_->platform_name(); }
  core::Result<platform::FrontWindow> front_window() override {
    {
      std::lock_guard lock(mutex_);
      callers_.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
    if (throw_.load()) throw std::runtime_error("boom");
    return inner_->front_window();
  }
  platform::BrowserTab browser_tab(const platform::FrontWindow& f) override { return inner_->browser_tab(f); }
  std::optional<std::string> document_path() override { return inner_->document_path(); }
  platform::SessionInfo session(const platform::FrontWindow& f) override { return inner_->session(f); }
  platform::PowerInfo power() override { return inner_->power(); }
  core::Status capture_screen(const std::string& path, platform::ImageFormat format, bool silent) override {
    return inner_->capture_screen(path, format, silent);
  }

  std::vector<pid_t> callers() {
    std::lock_guard lock(mutex_);
    return callers_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    callers_.clear();
  }
  std::atomic<bool> throw_{false};

 private:
  std::shared_ptr<platform::sim::SimDesktopContext> inner_;
  std::mutex mutex_;
  std::vector<pid_t> callers_;
};

struct ControlRig : CollectorRig {
  NativeDesktopState state;
  std::shared_ptr<WatchedDesktop> watched = std::make_shared<WatchedDesktop>(desktop);

  ControlRig() {
    // The thread's sleeps pass at once in fake time but still let it yield.
    clock->set_real_pause(2ms);
  }
  CollectorServices watched_services() {
    auto s = services();
    s.desktop = watched;
    return s;
  }
  CollectorStatus status() { return *snapshot_collector_status(state); }
  std::uint64_t written() { return status().totalEventsWritten; }
};

TEST(CollectorControl, RequestsAreClamped) {
  struct Case {
    CollectorStartRequest request;
    CollectorSettings expected;
  };
  const std::vector<Case> cases = {
      {{}, {30, true, true, 7, 60, 20, 5120}},
      {{1, false, false, 0, 1, 1, 10}, {5, false, false, 1, 5, 5, 100}},
      {{10000, {}, {}, 365, 10000, 500, 100000}, {3600, true, true, 90, 3600, 100, 51200}},
      {{45, {}, {}, 30, 120, 50, 2048}, {45, true, true, 30, 120, 50, 2048}},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_collector_request(c.request), c.expected);
  EXPECT_EQ(clamp_collector_request(std::nullopt), CollectorSettings{});
}

TEST(CollectorControl, StatusBeforeAnyStartFillsFoldersOnlyInTheAnswer) {
  ControlRig rig;
  auto answer = desktop_get_collector_status(rig.state);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["running"], false);
  EXPECT_EQ((*answer)["intervalSecs"], 30);
  EXPECT_EQ((*answer)["eventDir"], (rig.root / "events").string());
  EXPECT_EQ((*answer)["screenshotDir"], (rig.root / "screenshots").string());
  EXPECT_EQ((*answer)["sqliteDbPath"], (rig.root / "desktop-activity.sqlite3").string());
  EXPECT_TRUE((*answer)["eventsFile"].is_null());
  EXPECT_TRUE(fs::is_directory(rig.root / "screenshots"));
  EXPECT_EQ(rig.status().eventDir, std::nullopt);
  EXPECT_EQ(write_collector_status_json(CollectorStatus{}),
            R"({"running":false,"phase":"p1_background_collector","intervalSecs":30,"captureScreenshots":true,)"
            R"("redactSensitiveContexts":true,"retentionDays":7,"dedupeWindowSecs":60,"maxRecentEvents":20,)"
            R"("lastEventAtMs":null,"lastCleanupAtMs":null,"lastError":null,"lastFingerprint":null,)"
            R"("totalEventsWritten":0,"eventDir":null,"screenshotDir":null,"eventsFile":null,"sqliteDbPath":null})");
}

TEST(CollectorControl, StartWritesStatusFileAndStopTwiceAnswersStopped) {
  ControlRig rig;
  auto started = desktop_start_collector(rig.state, CollectorStartRequest{.intervalSecs = 1, .retentionDays = 365},
                                         rig.services());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["intervalSecs"], 5);
  EXPECT_EQ((*started)["retentionDays"], 90);
  EXPECT_EQ((*started)["eventsFile"], (rig.root / "events" / (test::today() + ".jsonl")).string());
  const std::string file = testing_support::read_file(rig.root / "collector-status.json");
  EXPECT_TRUE(file.starts_with("{\n  \"running\": true,\n  \"phase\": \"p1_background_collector\",\n"
                               "  \"intervalSecs\": 5,\n"))
      << file;
  EXPECT_TRUE(file.ends_with("\n}")) << file;
  ASSERT_TRUE(eventually([&] { return rig.written() >= 1; }, 60s));

  for (int i = 0; i < 2; ++i) {
    auto stopped = desktop_stop_collector(rig.state);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ((*stopped)["running"], false);
    EXPECT_EQ((*stopped)["totalEventsWritten"], rig.written());
  }
  // The loop wrote the file as it ended.
  EXPECT_NE(testing_support::read_file(rig.root / "collector-status.json").find("\"running\": false"),
            std::string::npos);
}

// A second start stops and joins the first thread before its own runs: only
// one thread samples afterwards, the thread count is back where it was, the
// counters carry over, the error is cleared and the list is cut.
TEST(CollectorControl, StartWhileRunningReplacesTheCollector) {
  ControlRig rig;
  const std::size_t threads_before = thread_count();
  ASSERT_TRUE(desktop_start_collector(rig.state, CollectorStartRequest{.dedupeWindowSecs = 5, .maxRecentEvents = 50},
                                      rig.watched_services()));
  ASSERT_TRUE(eventually([&] { return rig.written() >= 12; }, 60s));
  EXPECT_EQ(thread_count(), threads_before + 1);
  {
    auto shared = rig.state.status->lock();
    (*shared)->status.lastError = "old failure";
  }

  // The first collector's threads, read before the restart: once it has
  // returned, the new collector may already have sampled.
  const auto first_callers = rig.watched->callers();
  auto restarted = desktop_start_collector(rig.state, CollectorStartRequest{.maxRecentEvents = 5},
                                           rig.watched_services());
  ASSERT_TRUE(restarted) << restarted.error();
  const std::uint64_t carried = (*restarted)["totalEventsWritten"];
  EXPECT_GE(carried, 12u);
  EXPECT_TRUE((*restarted)["lastError"].is_null());
  EXPECT_EQ(thread_count(), threads_before + 1);
  rig.watched->clear();
  ASSERT_TRUE(eventually([&] { return rig.watched->callers().size() >= 3; }, 60s));
  const auto later = rig.watched->callers();
  EXPECT_EQ(std::set<pid_t>(later.begin(), later.end()).size(), 1u);
  EXPECT_EQ(std::count(first_callers.begin(), first_callers.end(), later.front()), 0);
  {
    auto shared = rig.state.status->lock();
    EXPECT_LE((*shared)->recent_events.size(), 5u);
  }

  ASSERT_TRUE(desktop_stop_collector(rig.state));
  EXPECT_EQ(thread_count(), threads_before);
}

// A collector whose body throws does not end the process: the join reports
// it once, the status no longer claims a running collector, and a new start
// proceeds.
TEST(CollectorControl, ThreadThatThrowsIsReportedAtItsJoin) {
  ControlRig rig;
  rig.watched->throw_ = true;
  ASSERT_TRUE(desktop_start_collector(rig.state, std::nullopt, rig.watched_services()));
  ASSERT_TRUE(eventually([&] { return !rig.status().running; }, 60s));
  EXPECT_EQ(rig.status().lastError, "Collector thread panicked: boom");

  auto stopped = desktop_stop_collector(rig.state);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "Collector thread panicked");
  ASSERT_TRUE(desktop_stop_collector(rig.state));  // the slot is empty now

  rig.watched->throw_ = false;
  ASSERT_TRUE(desktop_start_collector(rig.state, std::nullopt, rig.watched_services()));
  ASSERT_TRUE(eventually([&] { return rig.written() >= 1; }, 60s));
  ASSERT_TRUE(desktop_stop_collector(rig.state));
}

TEST(CollectorControl, PoisonedLocksAnswerTheirTexts) {
  ControlRig rig;
  try {
    auto shared = rig.state.status->lock();
    throw std::runtime_error("while holding the status lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(desktop_get_collector_status(rig.state).error().text(), "Collector shared state poisoned");
  EXPECT_EQ(desktop_stop_collector(rig.state).error().text(), "Collector shared state poisoned");

  ControlRig other;
  try {
    auto slot = other.state.handle_slot.lock();
    throw std::runtime_error("while holding the slot");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(desktop_start_collector(other.state, std::nullopt, other.services()).error().text(), "Collector mutex poisoned");
}

}  // namespace
}  // namespace wendle::native_desktop

namespace wendle::native_desktop {
namespace {

// A killed program leaves "running": true in the status file; the next start
// of the program sets it to false and keeps the rest. A file that does not
// claim a running collector, or that does not read, stays as it is.
TEST(CollectorStatusFile, NextStartSetsAKilledRunsStatusToStopped) {
  testing_support::TempDir dir;
  CollectorStatus killed;
  killed.running = true;
  killed.totalEventsWritten = 12;
  killed.lastError = "screencapture failed (1/5), backing off 10s. Error: x";
  killed.sqliteDbPath = "/data/native-desktop/desktop-activity.sqlite3";
  CollectorStatus stopped = killed;
  stopped.running = false;
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  } cases[] = {
      {"killed while running", write_collector_status_pretty(killed), write_collector_status_pretty(stopped)},
      {"stopped", write_collector_status_pretty(stopped), write_collector_status_pretty(stopped)},
      {"not JSON", std::string("{\"running\": tru"), std::string("{\"running\": tru")},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "collector-status.json";
    fs::remove(file);
    if (c.before) testing_support::write_file(file, *c.before);
    ASSERT_TRUE(settle_collector_status_file(dir.path()));
    if (c.after) {
      EXPECT_EQ(testing_support::read_file(file), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
  }
}

}  // namespace
}  // namespace wendle::native_desktop
