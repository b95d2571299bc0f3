// The collector commands through the router, on the simulated desktop: the
// argument forms, the answers, and start and stop running off the caller's
// thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <sstream>

#include "native_desktop/collector_commands.h"
#include "native_desktop/collector_control.h"
#include "platform/services.h"
#include "shell_records/shell_event_log.h"
#include "tests/native_desktop/collector_test_support.h"
#include "tests/main/router/router_shell.h"
#include "tests/support/eventually.h"

namespace wendle {
namespace {

namespace fs = std::filesystem;
using test::json;

struct Shell : test::RouterShell {
  std::shared_ptr<platform::sim::SimDesktopContext> desktop = std::make_shared<platform::sim::SimDesktopContext>();
  std::shared_ptr<platform::sim::PermissionProbesSim> permissions =
      std::make_shared<platform::sim::PermissionProbesSim>();
  std::shared_ptr<NativeDesktopState> state = std::make_shared<NativeDesktopState>();

  Shell() : RouterShell(collector_commands()) {
    services->desktop_context = desktop;
    services->permission_probes = permissions;
    states->manage(state);
    permissions->screen_capture_access = true;
    desktop->set_front(native_desktop::test::front("Editor", "notes.txt"));
  }
  ~Shell() { (void)native_desktop::stop_desktop_collector(*state); }

  core::Result<core::JsonValue> call(std::string command, std::string_view payload) {
    return answer(std::move(command), payload, std::chrono::seconds(60));
  }
};

TEST(CollectorCommands, StartStopAndStatusThroughTheRouter) {
  Shell shell;
  auto status = shell.call("desktop_get_collector_status", "{}");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["running"], false);
  EXPECT_TRUE((*status)["eventsFile"].is_null());

  auto refused = shell.call("desktop_start_collector", R"({"request":{"intervalSecs":-1}})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("invalid args `request` for command `desktop_start_collector`: "))
      << refused.error();
  EXPECT_EQ((*shell.call("desktop_get_collector_status", "{}"))["running"], false);

  // A field it does not know is refused by name, not started on the defaults.
  auto unknown = shell.call("desktop_start_collector", R"({"request":{"intervalSecs":5,"unknown":1}})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find("unknown field `unknown`"), std::string::npos) << unknown.error();
  EXPECT_EQ((*shell.call("desktop_get_collector_status", "{}"))["running"], false);

  auto started = shell.call("desktop_start_collector", R"({"request":{"intervalSecs":5}})");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["intervalSecs"], 5);
  // The first sample runs at once; it reaches the list before any stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  core::Result<core::JsonValue> listed = core::JsonValue::array();
  while (std::chrono::steady_clock::now() < deadline) {
    listed = shell.call("desktop_list_recent_events", R"({"limit":null})");
    if (listed && !listed->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ((*listed)[0]["windowTitle"], "notes.txt");

  const std::string id = (*listed)[0]["id"];
  auto updated = shell.call("desktop_update_analyze_text",
                            R"({"eventId":")" + id + R"(","analyzeText":"write to bob@example.org"})");
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(*updated, true);
  EXPECT_EQ((*shell.call("desktop_list_recent_events", R"({"limit":3})"))[0]["analyzeText"],
            "write to [email hidden]");

  for (int i = 0; i < 2; ++i) {
    auto stopped = shell.call("desktop_stop_collector", "{}");
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ((*stopped)["running"], false);
    EXPECT_EQ((*stopped)["totalEventsWritten"], 1);
  }
}

// A store that is not a database, found by a collector started through the
// router: the shell's event log tells of its recovery, and so does the
// status.
TEST(CollectorCommands, RecoveredStoreIsWrittenToTheShellEventLog) {
  Shell shell;
  const auto root = shell.home.root() / "data" / "native-desktop";
  testing_support::write_file(root / "desktop-activity.sqlite3", std::string(4096, 'x'));
  const auto log_dir = resolve_shell_log_dir(ShellIdentity{});
  ASSERT_TRUE(log_dir);
  auto started = shell.call("desktop_start_collector", R"({"request":{"intervalSecs":5}})");
  ASSERT_TRUE(started) << started.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<nlohmann::json> records;
  while (records.empty() && std::chrono::steady_clock::now() < deadline) {
    std::istringstream lines(testing_support::read_file(*log_dir / "desktop-shell-events.ndjson"));
    for (std::string line; std::getline(lines, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded() && record.value("event", "") == "desktop-activity-store-recovered") {
        records.push_back(record);
      }
    }
    if (records.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "warn");
  EXPECT_EQ(records[0]["details"]["restoredEvents"], 0);
  const std::string damaged = records[0]["details"]["damagedPath"];
  EXPECT_TRUE(damaged.starts_with((root / "desktop-activity.sqlite3.damaged-").string())) << damaged;
  EXPECT_EQ(testing_support::read_file(damaged), std::string(4096, 'x'));
  auto status = shell.call("desktop_get_collector_status", "{}");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["lastError"], records[0]["message"]);
}

// A sample that hangs in a probe: the stop cannot end before the probe
// returns, yet the caller's thread is back at once and the answer follows
// from the control worker.
class HeldDesktop final : public platform::DesktopContext {
 public:
  explicit HeldDesktop(std::shared_ptr<platform::DesktopContext> inner) : inner_(std::move(inner)) {}
  std::string platform_name() const override { return inner_->platform_name(); }
  core::Result<platform::FrontWindow> front_window() override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return inner_->front_window();
  }
  platform::BrowserTab browser_tab(const platform::FrontWindow& f) override { return inner_->browser_tab(f); }
  std::optional<std::string> document_path() override { return inner_->document_path(); }
  platform::SessionInfo session(const platform::FrontWindow& f) override { return inner_->session(f); }
  platform::PowerInfo power() override { return inner_->power(); }
  core::Status capture_screen(const std::string& path, platform::ImageFormat format, bool silent) override {
    return inner_->capture_screen(path, format, silent);
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<platform::DesktopContext> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(CollectorCommands, StopDuringASampleDoesNotHoldTheCaller) {
  Shell shell;
  auto held = std::make_shared<HeldDesktop>(shell.desktop);
  auto services = std::make_shared<platform::Services>();
  services->desktop_context = held;
  services->permission_probes = shell.permissions;
  auto states = std::make_shared<StateRegistry>();
  states->manage(services);
  states->manage(shell.state);
  shell.context.states = states;

  ASSERT_TRUE(shell.call("desktop_start_collector", "{}"));
  ASSERT_TRUE(held->wait_entered());
  auto box = std::make_shared<test::AnswerBox>();
  test::invoke(test::make_call("desktop_stop_collector", json("{}"), box), shell.context);
  // Back on the caller's thread while the sample still hangs.
  EXPECT_FALSE(box->answered());
  held->release();
  auto answer = box->wait(std::chrono::seconds(60));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->value) << answer->value.error();
  EXPECT_NE(answer->thread, std::this_thread::get_id());
  EXPECT_EQ((*answer->value)["running"], false);
  EXPECT_EQ((*answer->value)["totalEventsWritten"], 1);
}

// Each file the collector writes, replaced by what a writer must not wait on
// or write through: the start and the stop are answered, and the status says
// what could not be written. A day log that cannot be written keeps the
// event from the other places; a store that cannot be opened does not keep
// it from the day log and the list. The status file is replaced whole.
TEST(CollectorCommands, WrittenFilesReplacedAreReportedAndTheStopIsAnswered) {
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* is;         // what the day log's writer says of it; empty: written
    const char* store_is;   // what the store says, following links as SQLite does
  };
  const Kind kinds[] = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a named pipe", "a named pipe"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "a link", "a device"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "a folder", "a folder"},
      {"2 GB sparse file", [](const fs::path& p) {
         testing_support::write_file(p, "");
         ASSERT_EQ(::truncate(p.c_str(), 2ll << 30), 0);
       }, "", ""},
  };
  enum class Writer { day_log, store, whole };
  const std::pair<std::string, Writer> files[] = {
      {"events/" + native_desktop::test::today() + ".jsonl", Writer::day_log},
      {"desktop-activity.sqlite3", Writer::store},
      {"desktop-activity.sqlite3-wal", Writer::store},
      {"collector-status.json", Writer::whole},
  };
  for (const auto& [name, writer] : files) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(name + " as a " + kind.name);
      Shell shell;
      const fs::path path = shell.home.root() / "data" / "native-desktop" / name;
      fs::create_directories(path.parent_path());
      kind.make(path);
      std::string said;
      if (writer == Writer::day_log && *kind.is) {
        said = "Failed to open event log: " + path.string() + " is " + kind.is + ", not a regular file";
      } else if (writer == Writer::store && *kind.store_is) {
        said = "Failed to open sqlite activity log: " + path.string() + " is " + kind.store_is + ", not a regular file";
      }
      const bool kept = writer != Writer::day_log || !*kind.is;

      auto started = shell.call("desktop_start_collector", R"({"request":{"intervalSecs":5}})");
      ASSERT_TRUE(started) << started.error();
      core::JsonValue status;
      ASSERT_TRUE(testing_support::eventually([&] {
        auto now = shell.call("desktop_get_collector_status", "{}");
        if (!now) return false;
        status = *now;
        return kept ? status["totalEventsWritten"] == 1 : status["lastError"] == said;
      }, std::chrono::seconds(60))) << status.dump();
      EXPECT_EQ(status["running"], true);
      EXPECT_EQ(status["totalEventsWritten"], kept ? 1 : 0);
      if (!said.empty()) {
        EXPECT_EQ(status["lastError"], said);
      }
      auto stopped = shell.call("desktop_stop_collector", "{}");
      ASSERT_TRUE(stopped) << stopped.error();
      EXPECT_EQ((*stopped)["running"], false);

      struct stat st {};
      if (std::string_view(kind.name) == "named pipe") {
        // Nothing was written into the pipe; the status file is a file again.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(S_ISFIFO(st.st_mode), writer != Writer::whole);
      }
    }
  }
}

}  // namespace
}  // namespace wendle
