// The serial worker: tasks run in submission order, one at a time, off the
// submitting thread; a stop answers what it drops and joins within its bound.
#include "core/serial_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/stepped_clock.h"

namespace {

using namespace std::chrono_literals;

// Runs `fn` when destroyed: stands for a call that is answered when its task
// is dropped unrun.
struct OnDrop {
  std::function<void()> fn;
  explicit OnDrop(std::function<void()> f) : fn(std::move(f)) {}
  ~OnDrop() {
    // Calling an empty std::function throws, and an exception leaving a destructor ends the
    // process.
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
    // The three tasks are queued only once the worker is inside the first, so none of them can run
    // before the stop.
    entered_.get_future().wait();
    for (int i = 0; i < 3; ++i) {
      // Copies of the task share one OnDrop, so each task counts once, when its last copy goes.
      // The local pointer ends with the iteration and leaves the task as the owner.
      auto drop = std::make_shared<OnDrop>([this] { dropped.fetch_add(1); });
      worker.submit([drop, this] { queued_ran = true; });
    }
    // A thread of its own is needed because the test thread is blocked in the stop while the tasks
    // are dropped. The 30 seconds lie below the 60 that the tests allow for a stop, so the held
    // task ends in time for the join.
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
    // Lets a test join early and the destructor call this again. Destroying a thread that is still
    // joinable would end the process.
    if (releaser_.joinable()) releaser_.join();
  }

  std::atomic<int> dropped{0};
  std::atomic<bool> queued_ran{false};

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  // Initialised from release_, so it must stay declared after it: members are set up in order of
  // declaration.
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
      // fetch_add returns the value before the addition, so anything but 0 means another task is
      // still inside.
      if (running.fetch_add(1) != 0) overlapped = true;
      if (std::this_thread::get_id() == caller) on_caller = true;
      // Shares the flag with the check above, so a failure of on_caller can also mean that
      // on_worker_thread() gave the wrong answer inside a task.
      if (!worker.on_worker_thread()) on_caller = true;
      std::this_thread::yield();
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
      // Only the task submitted last signals. Had it overtaken others, the size or order checks
      // below would show it.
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
  // Getting past this wait is the whole check: it would block for good if the exception had ended
  // the worker.
  ran.get_future().wait();
}

TEST(SerialWorker, StopDropsQueuedTasksAnsweringThemAndRefusesNewOnes) {
  core::SerialWorker worker("serial-test");
  HeldWithThreeQueued held(worker);
  EXPECT_TRUE(worker.stop_and_join(60s));
  held.join_releaser();
  EXPECT_EQ(held.dropped.load(), 3);
  EXPECT_FALSE(held.queued_ran);
  // Held by both the test and the refused task. If the task is destroyed, the reset below drops
  // the last reference and the count goes from 3 to 4; a task that was kept would leave it at 3.
  auto drop = std::make_shared<OnDrop>([&] { held.dropped.fetch_add(1); });
  EXPECT_FALSE(worker.submit([drop] {}));
  drop.reset();
  EXPECT_EQ(held.dropped.load(), 4) << "a refused task is destroyed, not kept";
}

TEST(SerialWorker, TheOwnersShutdownDropsQueuedTasksAnsweringThem) {
  core::Workers owner;
  // Declared after the owner, so it is destroyed before it.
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
  // The task is held until release is set further down, so a bound of 1 ms has to run out.
  EXPECT_FALSE(worker->stop_and_join(1ms));
  worker.reset();  // the left thread keeps what it needs
  release.set_value();
  // Returns only if the left thread finished its task after the worker object was gone.
  finished.get_future().wait();
}

TEST(SerialWorker, AStopWithoutTasksHasNothingToJoin) {
  core::SerialWorker worker("serial-test");
  // Without a task a bound of zero is enough.
  EXPECT_TRUE(worker.stop_and_join(0ms));
  EXPECT_FALSE(worker.submit([] {}));
}

TEST(SerialWorker, ATaskMayStopItsOwnWorker) {
  auto worker = std::make_shared<core::SerialWorker>("serial-test");
  std::promise<bool> stopped;
  // Called on the worker's own thread. It has to return false instead of waiting out the 60
  // seconds.
  worker->submit([&] { stopped.set_value(worker->stop_and_join(60s)); });
  EXPECT_FALSE(stopped.get_future().get()) << "it cannot join itself";
  // The stop counts even though it returned false: new tasks are refused from then on.
  EXPECT_FALSE(worker->submit([] {}));
}

// What the tasks behind a watched one saw: which ran, which were refused
// and with what.
struct Outcomes {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::vector<std::string> refused;

  // Builds a task from its name, the work and the handler for a refusal. Both functions keep a
  // pointer to this object, so it must outlive the tasks. A refusal is stored as "a: not run
  // behind blocker".
  core::SerialTask task(std::string name) {
    return core::SerialTask{name,
                            [this, name] {
                              std::lock_guard lock(mutex);
                              ran.push_back(name);
                            },
                            [this, name](const std::string& error) {
                              std::lock_guard lock(mutex);
                              refused.push_back(name + ": " + error);
                            }};
  }
  std::vector<std::string> snapshot_refused() {
    // Returns a copy made under the lock, because other threads may add entries while the test
    // polls.
    std::lock_guard lock(mutex);
    return refused;
  }
  std::vector<std::string> snapshot_ran() {
    std::lock_guard lock(mutex);
    return ran;
  }
};

TEST(SerialWorker, AWatchdogAnswersTheTasksBehindAnOverdueOneUntilItEnds) {
  auto clock = std::make_shared<testing_support::SteppedClock>();
  core::Workers owner;
  core::SerialWatchdog watchdog;
  watchdog.limit = 30s;
  watchdog.clock = clock;
  watchdog.report_text = [](std::string_view task) { return std::string(task) + " is overdue"; };
  watchdog.refusal_text = [](std::string_view task) { return "not run behind " + std::string(task); };
  // Declared outside the block that holds the worker, so it is still there when the worker is
  // destroyed.
  Outcomes outcomes;
  ::testing::internal::CaptureStderr();
  {
    core::SerialWorker worker("serial-test", watchdog, owner);
    // A task in time is not reported, and leaves nothing behind it.
    ASSERT_TRUE(worker.submit(outcomes.task("quick")));
    // The clock may move only after the quick task has run, or the 60 seconds could count against
    // it.
    ASSERT_TRUE(testing_support::eventually([&] { return outcomes.snapshot_ran().size() == 1; }));
    clock->advance(60s);

    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE(worker.submit(core::SerialTask{"blocker", [&] {
                                                 entered.set_value();
                                                 released.wait();
                                               },
                                               {}}));
    entered.get_future().wait();
    ASSERT_TRUE(worker.submit(outcomes.task("a")));
    ASSERT_TRUE(worker.submit(outcomes.task("b")));

    // One second short of the limit of 30.
    clock->advance(29s);
    // Without this wait an empty list might only mean that the new time had not been looked at
    // yet.
    ASSERT_TRUE(clock->wait_until_seen());
    EXPECT_TRUE(outcomes.snapshot_refused().empty()) << "refused before the limit";

    // 29 + 1 reaches the limit exactly, and that already counts as overdue. The waiting tasks are
    // refused in the order they were submitted.
    clock->advance(1s);
    const std::vector<std::string> behind{"a: not run behind blocker", "b: not run behind blocker"};
    EXPECT_TRUE(testing_support::eventually([&] { return outcomes.snapshot_refused() == behind; }));
    // One that comes while the task still runs is answered at once.
    EXPECT_FALSE(worker.submit(outcomes.task("c")));
    EXPECT_EQ(outcomes.snapshot_refused().back(), "c: not run behind blocker");

    release.set_value();
    // The queue serves again once the task has ended.
    EXPECT_TRUE(testing_support::eventually([&] { return worker.submit(outcomes.task("d")); }));
    // The list is not empty here, since "quick" is in it, so back() is valid.
    EXPECT_TRUE(testing_support::eventually([&] { return outcomes.snapshot_ran().back() == "d"; }));
    EXPECT_TRUE(worker.stop_and_join(60s));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The exact match also shows that the overdue task is reported once and the quick one not at
  // all.
  EXPECT_EQ(err, "serial-test: blocker is overdue\n");
  const auto ran = outcomes.snapshot_ran();
  // A refused task must not run later, when the queue serves again.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "a") + std::count(ran.begin(), ran.end(), "b"), 0);
}

}  // namespace
