// The collector commands through the router, on the simulated desktop: the
// argument forms, the answers, and start and stop running off the caller's
// thread.
#include <gtest/gtest.h>

#include <sstream>

#include "main/async_runtime.h"
#include "native_desktop/collector_commands.h"
#include "native_desktop/collector_control.h"
#include "platform/services.h"
#include "shell_records/shell_event_log.h"
#include "tests/native_desktop/collector_test_support.h"
#include "tests/router/router_test_support.h"

namespace wendle {
namespace {

using test::json;

struct Shell {
  testing_support::IsolatedHome home;
  std::shared_ptr<platform::sim::SimDesktopContext> desktop = std::make_shared<platform::sim::SimDesktopContext>();
  std::shared_ptr<platform::sim::PermissionProbesSim> permissions =
      std::make_shared<platform::sim::PermissionProbesSim>();
  std::shared_ptr<NativeDesktopState> state = std::make_shared<NativeDesktopState>();
  core::AsyncRuntime runtime{2, 2};
  RouterContext context;

  Shell() {
    auto states = std::make_shared<StateRegistry>();
    auto services = std::make_shared<platform::Services>();
    services->desktop_context = desktop;
    services->permission_probes = permissions;
    states->manage(services);
    states->manage(state);
    auto handlers = std::make_shared<CommandRegistry>();
    EXPECT_TRUE(handlers->add(collector_commands()));
    context = RouterContext{states, handlers, &runtime};
    permissions->screen_capture_access = true;
    desktop->set_front(native_desktop::test::front("Editor", "notes.txt"));
  }
  ~Shell() { (void)native_desktop::stop_desktop_collector(*state); }

  core::Result<core::JsonValue> call(std::string command, std::string_view payload) {
    auto box = std::make_shared<test::AnswerBox>();
    test::invoke(test::make_call(std::move(command), json(payload), box), context);
    auto answer = box->wait(std::chrono::seconds(60));
    if (!answer) return core::fail("<no answer>");
    return answer->value;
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
  EXPECT_TRUE(refused.error().starts_with("invalid args `request` for command `desktop_start_collector`: "))
      << refused.error();
  EXPECT_EQ((*shell.call("desktop_get_collector_status", "{}"))["running"], false);

  // A field it does not know is refused by name, not started on the defaults.
  auto unknown = shell.call("desktop_start_collector", R"({"request":{"intervalSecs":5,"unknown":1}})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown field `unknown`"), std::string::npos) << unknown.error();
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

}  // namespace
}  // namespace wendle
