// The serial worker: tasks run in submission order, one at a time, off the
// submitting thread; a stop answers what it drops and joins within its bound.
#include "core/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs `fn` when destroyed: stands for a call that is answered when its task
// is dropped unrun.
struct OnDrop {
  std::function<void()> fn;
  explicit OnDrop(std::function<void()> f) : fn(std::move(f)) {}
  ~OnDrop() {
    if (fn) fn();
  }
};

// Holds the worker in a task and queues three more behind it, each counted in
// `dropped` when it is dropped unrun. The held task is let go once the three
// are dropped, or at the latest after a bound, so that a stop which keeps the
// queue fails instead of hanging.
class HeldWithThreeQueued {
 public:
  explicit HeldWithThreeQueued(core::SerialWorker& worker) {
    worker.submit([this] {
      entered_.set_value();
      released_.wait();
    });
    entered_.get_future().wait();
    for (int i = 0; i < 3; ++i) {
      auto drop = std::make_shared<OnDrop>([this] { dropped.fetch_add(1); });
      worker.submit([drop, this] { queued_ran = true; });
    }
    releaser_ = std::thread([this] {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (dropped.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      release_.set_value();
    });
  }
  HeldWithThreeQueued(const HeldWithThreeQueued&) = delete;
  HeldWithThreeQueued& operator=(const HeldWithThreeQueued&) = delete;
  ~HeldWithThreeQueued() { join_releaser(); }
  void join_releaser() {
    if (releaser_.joinable()) releaser_.join();
  }

  std::atomic<int> dropped{0};
  std::atomic<bool> queued_ran{false};

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread releaser_;
};

TEST(SerialWorker, RunsTasksInOrderOneAtATimeOffTheCaller) {
  core::SerialWorker worker("serial-test");
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_caller{false};
  const auto caller = std::this_thread::get_id();
  std::promise<void> all_done;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(worker.submit([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (std::this_thread::get_id() == caller) on_caller = true;
      if (!worker.on_worker_thread()) on_caller = true;
      std::this_thread::yield();
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
      if (i == kTasks - 1) all_done.set_value();
    }));
  }
  all_done.get_future().wait();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_caller);
  EXPECT_FALSE(worker.on_worker_thread());
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialWorker, ATaskThatThrowsDoesNotStopTheOnesBehindIt) {
  core::SerialWorker worker("serial-test");
  std::promise<void> ran;
  worker.submit([] { throw std::runtime_error("boom"); });
  worker.submit([&] { ran.set_value(); });
  ran.get_future().wait();
}

TEST(SerialWorker, StopDropsQueuedTasksAnsweringThemAndRefusesNewOnes) {
  core::SerialWorker worker("serial-test");
  HeldWithThreeQueued held(worker);
  EXPECT_TRUE(worker.stop_and_join(60s));
  held.join_releaser();
  EXPECT_EQ(held.dropped.load(), 3);
  EXPECT_FALSE(held.queued_ran);
  auto drop = std::make_shared<OnDrop>([&] { held.dropped.fetch_add(1); });
  EXPECT_FALSE(worker.submit([drop] {}));
  drop.reset();
  EXPECT_EQ(held.dropped.load(), 4) << "a refused task is destroyed, not kept";
}

TEST(SerialWorker, TheOwnersShutdownDropsQueuedTasksAnsweringThem) {
  core::Workers owner;
  core::SerialWorker worker("serial-test", owner);
  HeldWithThreeQueued held(worker);
  const auto report = owner.shutdown(60s);
  held.join_releaser();
  EXPECT_TRUE(report.left.empty());
  EXPECT_EQ(held.dropped.load(), 3) << "answered by the shutdown, while the worker object still lives";
  EXPECT_FALSE(held.queued_ran);
}

TEST(SerialWorker, AStopOutlastedByItsTaskReturnsFalseAndLeavesTheThread) {
  auto worker = std::make_unique<core::SerialWorker>("serial-test");
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> finished;
  worker->submit([&] {
    entered.set_value();
    released.wait();
    finished.set_value();
  });
  entered.get_future().wait();
  EXPECT_FALSE(worker->stop_and_join(1ms));
  worker.reset();  // the left thread keeps what it needs
  release.set_value();
  finished.get_future().wait();
}

TEST(SerialWorker, AStopWithoutTasksHasNothingToJoin) {
  core::SerialWorker worker("serial-test");
  EXPECT_TRUE(worker.stop_and_join(0ms));
  EXPECT_FALSE(worker.submit([] {}));
}

TEST(SerialWorker, ATaskMayStopItsOwnWorker) {
  auto worker = std::make_shared<core::SerialWorker>("serial-test");
  std::promise<bool> stopped;
  worker->submit([&] { stopped.set_value(worker->stop_and_join(60s)); });
  EXPECT_FALSE(stopped.get_future().get()) << "it cannot join itself";
  EXPECT_FALSE(worker->submit([] {}));
}

}  // namespace
