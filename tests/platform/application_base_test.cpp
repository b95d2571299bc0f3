// What every backend's application shares, on a backend whose queue the test
// holds in its hands: the loop can end with a task still queued, and the
// queue may be run later, as GLib does when someone iterates its context.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/shared/application_base.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

class QueueApplication final : public shared::ApplicationBase {
 public:
  std::string_view backend_name() const override { return "queue"; }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  core::Status post_to_main(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
    return core::ok();
  }
  core::Result<std::shared_ptr<Window>> create_window(const WindowDescription&) override {
    return core::fail("no windows");
  }
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  std::vector<std::string> window_labels() override { return {}; }
  core::Result<std::vector<Monitor>> monitors() override { return std::vector<Monitor>{}; }
  core::Result<Point> pointer_position() override { return Point{}; }
  core::Status emit(std::string_view, const core::JsonValue&) override { return core::ok(); }
  core::Status emit_to(std::string_view, std::string_view, const core::JsonValue&) override { return core::ok(); }
  core::Status set_default_window_icon(const std::vector<std::filesystem::path>&) override { return core::ok(); }

  std::size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  // Ends the loop at once, leaving whatever is queued.
  void end_now() {
    {
      std::lock_guard lock(mutex_);
      end_ = true;
    }
    cv_.notify_all();
  }
  // Runs what the loop left behind.
  void run_leftovers() {
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(queue_);
    }
    for (auto& task : left) task();
  }

 protected:
  void run_loop() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return end_; });
  }
  void quit_loop() override { end_now(); }

 private:
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool end_ = false;
};

TEST(ApplicationBase, ACallReleasedAtTheLoopsEndNeverRunsItsTaskLater) {
  auto app = std::make_shared<QueueApplication>();
  auto ran_late = std::make_shared<std::atomic<bool>>(false);
  std::optional<core::Status> answer;
  std::thread caller;
  const int code = app->run([&](RunEvent& event) {
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    caller = std::thread([&, ran_late] {
      int on_callers_stack = 0;
      answer = app->run_on_main([&on_callers_stack, ran_late] {
        on_callers_stack = 1;
        ran_late->store(true);
      });
    });
    // The loop ends with the caller's task still queued.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (app->queued() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(app->queued(), 1u);
    app->end_now();
  });
  caller.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), core::Error(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError)));
  // The caller has returned: its task must not touch that stack any more.
  app->run_leftovers();
  EXPECT_FALSE(ran_late->load());
}

}  // namespace
