/*
 * Feeds exit requests, menu items and close requests to handle_run_event and checks how the quit
 * coordinator's flags steer it. The fixture swaps three quit operations for recorders, so a held
 * exit can show as a guard start and one let through as a flush followed by a cleanup. Some tests
 * hand the handler an exit event directly; others make it the callback of the simulated
 * application's loop. The last test puts the interim quit operations in place of the recorders, so
 * that a quit really ends the loop.
 */
#include <atomic>
#include <chrono>

#include "main/run_events.h"
#include "shell_fixture.h"

namespace wendle::testing {
namespace {

using namespace std::chrono_literals;

class RunEventsTest : public ShellFixture {
 protected:
  // The base SetUp comes first because the lines after it write into rt_.
  void SetUp() override {
    ShellFixture::SetUp();
    // Only notes the call and starts no thread, so nothing here carries a held quit to its end.
    rt_->quit.spawn_quit_guard_thread = [this](const RuntimePtr&, std::shared_ptr<QuitCoordinator>, bool from_hook) {
      guard_starts_.push_back(from_hook);
    };
    rt_->quit.flush_pending_terminate_reply = [this](const RuntimePtr&, QuitCoordinator&, std::string_view reason) {
      steps_.push_back(std::string("flush:") + std::string(reason));
    };
    rt_->quit.cleanup_web_server_on_exit = [this](const RuntimePtr&) { steps_.push_back("cleanup"); };
  }

  // The handler answers by setting `prevented` in the event it is given, so the event is a local
  // that is read back afterwards. True means the exit was held.
  bool exit_request(std::optional<int> code) {
    platform::RunEvent event = platform::ExitRequestedEvent{code};
    handle_run_event(rt_, event);
    return std::get<platform::ExitRequestedEvent>(event).prevented;
  }

  // One entry for each guard start; the value tells whether it came from the terminate hook.
  std::vector<bool> guard_starts_;
  std::vector<std::string> steps_;
};

// A plain exit is held and starts the guard, whatever its code. The restart code passes even while
// a quit runs, whereas code 0 is then held without a second guard.
TEST_F(RunEventsTest, ExitDecisionTable) {
  enum Flag { None, AllowNext, PowerOff, Signal, Update };
  struct Case {
    const char* name;
    std::optional<int> code;
    Flag flag;
    bool quit_running;
    bool prevented;
    bool guard_started;
  };
  const Case cases[] = {
      {"no code, nothing set", std::nullopt, None, false, true, true},
      {"code 0, nothing set", 0, None, false, true, true},
      {"code 1, nothing set", 1, None, false, true, true},
      {"restart code", platform::kRestartExitCode, None, false, false, false},
      {"restart code while a quit runs", platform::kRestartExitCode, None, true, false, false},
      {"allow next quit", 0, AllowNext, false, false, false},
      {"power off", 0, PowerOff, false, false, false},
      {"signal exit", std::nullopt, Signal, false, false, false},
      {"update shutdown", 0, Update, false, false, false},
      {"held while a quit runs", 0, None, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The coordinator lives through the whole loop and a held exit leaves quit_in_progress set.
    // Without this reset the second row would look like a quit already running and start no guard.
    coordinator_->watchdog_started = false;
    coordinator_->allow_next_quit = c.flag == AllowNext;
    coordinator_->power_off = c.flag == PowerOff;
    coordinator_->signal_exit = c.flag == Signal;
    coordinator_->update_shutdown = c.flag == Update;
    coordinator_->quit_in_progress = c.quit_running;
    guard_starts_.clear();
    steps_.clear();

    EXPECT_EQ(exit_request(c.code), c.prevented);
    EXPECT_EQ(guard_starts_.size(), c.guard_started ? 1u : 0u);
    if (c.guard_started) {
      EXPECT_FALSE(guard_starts_[0]) << "not from the terminate hook";
    }
    // A held exit must not touch the web server or the pending reply, and a quit counts as running
    // whether it began now or earlier. An exit let through flushes the reply before it cleans up,
    // in that order.
    if (c.prevented) {
      EXPECT_TRUE(steps_.empty());
      EXPECT_TRUE(coordinator_->quit_in_progress);
    } else {
      EXPECT_EQ(steps_, (std::vector<std::string>{"flush:exit_requested", "cleanup"}));
    }
    EXPECT_FALSE(coordinator_->allow_next_quit) << "the one-shot pass is used up";
  }
}

// The first request uses up the pass and starts no guard. The second, with the same code 0, is
// held and accounts for the single guard start.
TEST_F(RunEventsTest, OneShotPassLetsExactlyOneExitThrough) {
  coordinator_->allow_next_quit = true;
  EXPECT_FALSE(exit_request(0));
  EXPECT_TRUE(exit_request(0));
  EXPECT_EQ(guard_starts_.size(), 1u);
}

TEST_F(RunEventsTest, QuitItemTwiceStartsOneGuard) {
  create_main_window();
  app_->start([this](platform::RunEvent& e) { handle_run_event(rt_, e); });
  app_->play_menu_item("quit_app");
  app_->play_menu_item("quit_app");
  app_->drain();
  // The second click finds the first one's quit still in progress, as in the table's last row, so
  // the count stays at 1.
  EXPECT_EQ(guard_starts_.size(), 1u);
  EXPECT_FALSE(app_->loop_ended());
}

TEST_F(RunEventsTest, ClosingMainMinimisesItAndOtherWindowsClose) {
  create_main_window(true);
  platform::WindowDescription other;
  other.label = "computer-use-pip";
  ASSERT_TRUE(app_->create_window(other));
  app_->start([this](platform::RunEvent& e) { handle_run_event(rt_, e); });

  // False means the window was kept: main is minimised instead of closed. The other window's close
  // returns true, and its label then finds no window.
  EXPECT_FALSE(app_->play_close_request("main"));
  EXPECT_TRUE(app_->window_state("main")->minimised);
  EXPECT_TRUE(app_->play_close_request("computer-use-pip"));
  EXPECT_EQ(app_->window("computer-use-pip"), nullptr);
  EXPECT_TRUE(steps_.empty()) << "the web server keeps running";
}

TEST_F(RunEventsTest, MenuItems) {
  create_main_window();
  // Counted on the threads the handlers run on, read by the test.
  std::atomic<int> reloads = 0, full_quits = 0;
  rt_->quit.reload_main_window = [&](const RuntimePtr&) { ++reloads; };
  rt_->quit.run_full_quit = [&](const RuntimePtr&, std::shared_ptr<QuitCoordinator>) { ++full_quits; };
  app_->start([this](platform::RunEvent& e) { handle_run_event(rt_, e); });

  app_->play_menu_item("open_settings");
  app_->drain();
  auto state = app_->window_state("main");
  EXPECT_TRUE(state->visible && state->focused);
  EXPECT_EQ(emitted(), std::vector<std::string>{"menu:open-settings"});

  app_->play_menu_item("reload_window");
  app_->play_menu_item("full_quit");
  app_->play_menu_item("quick_ask");  // the status-bar handler's, not this one's
  // Waits on the counters instead of draining, since they are raised on other threads and an empty
  // loop would not prove that the handlers had run.
  ASSERT_TRUE(app_->run_until([&] { return reloads == 1 && full_quits == 1; }, 10s));
  // Still the one settings event: neither the reload, the full quit nor quick_ask emitted anything
  // to the page.
  EXPECT_EQ(emitted().size(), 1u);
}

// Without the quit guard the quit goes ahead at once and stops the owned
// child; the exit event after it finds nothing left.
TEST_F(RunEventsTest, InterimQuitEndsTheLoopWithCodeZero) {
  // Replaces the whole set of operations, the recorders from SetUp included, so steps_ and
  // guard_starts_ say nothing in this test.
  rt_->quit = interim_quit_operations();
  app_->start([this](platform::RunEvent& e) { handle_run_event(rt_, e); });
  app_->play_menu_item("quit_app");
  ASSERT_TRUE(app_->run_until([&] { return app_->loop_ended(); }, 10s));
  EXPECT_EQ(app_->exit_code(), 0);
  EXPECT_TRUE(rt_->states->get<AppState>()->shutting_down);
  EXPECT_FALSE(coordinator_->quit_in_progress);
}

}  // namespace
}  // namespace wendle::testing
