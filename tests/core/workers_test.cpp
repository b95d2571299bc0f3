// The owner of the background work: named workers stopped and joined within
// a bound, a worker that ignores its stop reported and left, timers on the
// injectable clock, the serial queue, and the one rule for late work over
// every executor.
#include "core/workers.h"
#include "core/serial_worker.h"
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

using testing_support::eventually;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A gate a worker can be held at, and that its stop can open.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
};

TEST(Workers, ShutdownStopsAndJoinsEveryWorkerWithinItsBound) {
  // A sanitizer starts a thread of its own with the first thread made.
  std::thread([] {}).join();
  const std::size_t before = thread_count();
  core::Workers owner;
  std::atomic<int> ended{0};
  // A loop pausing on the real clock, one pausing through the thread's own
  // token, and one blocked where only its stop hook reaches it.
  ASSERT_TRUE(owner.start("poller", [&](const core::StopToken& stop) {
    while (stop.sleep_for(core::real_clock(), 1h)) {
    }
    ++ended;
  }));
  ASSERT_TRUE(owner.start("watcher", [&] {
    while (core::sleep_unless_stopped(core::real_clock(), 1h)) {
    }
    ++ended;
  }));
  auto gate = std::make_shared<Gate>();
  core::WorkerOptions options;
  options.on_stop = [gate] { gate->release(); };
  ASSERT_TRUE(owner.start("blocked", [&, gate] {
    gate->wait();
    ++ended;
  }, options));
  // A worker that ended on its own is joined before shutdown.
  ASSERT_TRUE(owner.start("quick", [] {}));
  ASSERT_TRUE(eventually([&] { return owner.running().size() == 3; }));

  const auto started = std::chrono::steady_clock::now();
  const auto report = owner.shutdown(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(report.joined, (std::vector<std::string>{"poller", "watcher", "blocked"}));
  EXPECT_TRUE(report.left.empty());
  EXPECT_EQ(ended.load(), 3);
  EXPECT_TRUE(owner.running().empty());
  EXPECT_EQ(thread_count(), before);
  // Nothing starts once shut down, and a second shutdown reports nothing.
  EXPECT_FALSE(owner.start("late", [] {}));
  EXPECT_EQ(owner.after("late timer", nullptr, 1ms, [] {}), 0u);
  EXPECT_TRUE(owner.shutdown(1s).joined.empty());
}

TEST(Workers, AWorkerIgnoringItsStopIsReportedAndLeft) {
  auto held = std::make_shared<Gate>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  core::Workers owner;
  ASSERT_TRUE(owner.start("stubborn", [held, done] {
    held->wait();
    *done = true;
  }));
  ASSERT_TRUE(owner.start("obedient", [](const core::StopToken& stop) {
    while (stop.sleep_for(core::real_clock(), 1h)) {
    }
  }));
  const auto report = owner.shutdown(100ms);
  EXPECT_EQ(report.left, std::vector<std::string>{"stubborn"});
  EXPECT_EQ(report.joined, std::vector<std::string>{"obedient"});
  EXPECT_FALSE(*done);
  // Let it end, so the test leaves no thread behind.
  held->release();
  EXPECT_TRUE(eventually([&] { return owner.running().empty(); }));
  EXPECT_TRUE(*done);
}

TEST(Workers, LastWorkersStopOnlyAfterEveryOtherHasEnded) {
  core::Workers owner;
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    order.push_back(name);
  };
  core::WorkerOptions last;
  last.last = true;
  ASSERT_TRUE(owner.start("spawner", [&](const core::StopToken& stop) {
    while (stop.sleep_for(core::real_clock(), 1h)) {
    }
    record("spawner");
  }, last));
  ASSERT_TRUE(owner.start("slow to stop", [&](const core::StopToken& stop) {
    while (stop.sleep_for(core::real_clock(), 1h)) {
    }
    // Still working after its stop: the last one must not be stopped yet.
    std::this_thread::sleep_for(50ms);
    record("slow to stop");
  }));
  const auto report = owner.shutdown(20s);
  EXPECT_TRUE(report.left.empty());
  EXPECT_EQ(order, (std::vector<std::string>{"slow to stop", "spawner"}));
}

TEST(Workers, AWorkerEndedByAnExceptionIsReapedLikeAnyOther) {
  core::Workers owner;
  ASSERT_TRUE(owner.start("thrower", [] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(eventually([&] { return owner.running().empty(); }));
  EXPECT_TRUE(owner.shutdown(1s).left.empty());
}

TEST(Workers, TimersFireInTheOrderOfTheirTimeOnTheirClock) {
  auto clock = std::make_shared<core::FakeClock>();
  core::Workers owner;
  std::mutex mutex;
  std::vector<std::pair<std::string, core::Clock::Duration>> fired;
  auto timer = [&](std::string name, core::Clock::Duration delay) {
    return owner.after(name, clock, delay, [&, name] {
      std::lock_guard lock(mutex);
      fired.emplace_back(name, clock->elapsed());
    });
  };
  // The timer thread is held by a first timer until the others are all
  // scheduled: the fake clock passes the time at once.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> gate_entered{false};
  ASSERT_NE(owner.after("gate", clock, 0s, [&, released] {
    gate_entered = true;
    released.wait();
  }), 0u);
  ASSERT_TRUE(eventually([&] { return gate_entered.load(); }));
  // Scheduled out of order.
  ASSERT_NE(timer("thirty", 30s), 0u);
  ASSERT_NE(timer("ten", 10s), 0u);
  ASSERT_NE(timer("twenty", 20s), 0u);
  release.set_value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return fired.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(fired, (std::vector<std::pair<std::string, core::Clock::Duration>>{
                       {"ten", 10s}, {"twenty", 20s}, {"thirty", 30s}}));
  // One timer thread served them all.
  EXPECT_EQ(owner.running(), std::vector<std::string>{"timers"});
}

TEST(Workers, ATimerHoldsItsClockUntilItHasFired) {
  core::Workers owner;
  std::weak_ptr<core::FakeClock> weak;
  std::atomic<bool> clock_alive_at_fire{false};
  std::atomic<bool> fired{false};
  {
    auto clock = std::make_shared<core::FakeClock>();
    weak = clock;
    ASSERT_NE(owner.after("held clock", clock, 10s, [&] {
      auto c = weak.lock();
      clock_alive_at_fire = c && c->elapsed() >= 10s;
      fired = true;
    }), 0u);
  }  // the caller lets go of its clock at once
  ASSERT_TRUE(eventually([&] { return fired.load(); }));
  EXPECT_TRUE(clock_alive_at_fire);
  EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "released once the timer is gone";
  EXPECT_TRUE(owner.shutdown(5s).left.empty());
}

TEST(Workers, ACancelledOrPendingTimerNeverFiresAndShutdownDropsTheRest) {
  core::Workers owner;
  std::atomic<int> fired{0};
  const auto cancelled = owner.after("cancelled", nullptr, 50ms, [&] { ++fired; });
  owner.after("pending", nullptr, 1h, [&] { ++fired; });
  EXPECT_TRUE(owner.cancel(cancelled));
  EXPECT_FALSE(owner.cancel(cancelled));
  EXPECT_EQ(owner.pending_timers(), 1u);
  // Past the cancelled one's time, and a short one that does fire.
  std::atomic<bool> soon{false};
  owner.after("soon", nullptr, 100ms, [&] { soon = true; });
  ASSERT_TRUE(eventually([&] { return soon.load(); }));
  EXPECT_EQ(fired.load(), 0);

  // The timer thread waiting an hour is joined at once.
  const auto report = owner.shutdown(20s);
  EXPECT_EQ(report.joined, std::vector<std::string>{"timers"});
  EXPECT_EQ(owner.pending_timers(), 0u);
  EXPECT_EQ(fired.load(), 0);
}

TEST(Workers, SerialWorkerRunsTasksOneAtATimeInOrderAndStopsAtShutdown) {
  core::Workers owner;
  core::SerialWorker queue("serial test", owner);
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 20; ++i) {
    (void)queue.submit([&, i] {
      if (++inside > 1) overlapped = true;
      std::this_thread::yield();
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      --inside;
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 20;
  }));
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(owner.running(), std::vector<std::string>{"serial test"});

  const auto report = owner.shutdown(20s);
  EXPECT_EQ(report.joined, std::vector<std::string>{"serial test"});
  // A task given after the shutdown is refused, and destroyed unrun.
  bool ran = false;
  EXPECT_FALSE(queue.submit([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(Workers, OffAWorkerAPauseIsThePlainClockSleep) {
  core::FakeClock clock;
  EXPECT_FALSE(core::current_stop_token().stop_requested());
  EXPECT_TRUE(core::sleep_unless_stopped(clock, 5s));
  EXPECT_EQ(clock.elapsed(), 5s);
}

// One rule for work handed in once the shutdown has begun, whatever the
// executor and whether or not one of its threads is still busy: it never
// runs, it is destroyed on the caller's thread (so what it carries answers),
// and the hand-in says so. What was handed in before still runs to its end.
TEST(LateWork, EveryExecutorRefusesWorkHandedInAfterTheShutdownBeganBusyOrIdle) {
  using HandIn = std::function<core::Status(std::function<void()>)>;
  auto said = [](bool taken) { return taken ? core::ok() : core::fail(core::ErrorKind::late, std::string(core::kLateWorkError)); };
  struct Executor {
    std::string name;
    // Built on the given owner; the hand-in of that executor.
    std::function<std::pair<std::shared_ptr<void>, HandIn>(core::Workers&)> make;
  };
  const std::vector<Executor> executors = {
      {"worker pool",
       [&](core::Workers& owner) {
         auto pool = std::make_shared<core::WorkerPool>("late-pool", 2, owner);
         return std::pair<std::shared_ptr<void>, HandIn>(
             pool, [pool, said](std::function<void()> w) { return said(pool->submit(std::move(w))); });
       }},
      {"async task",
       [&](core::Workers& owner) {
         auto runtime = std::make_shared<core::AsyncRuntime>(2, 2, owner);
         return std::pair<std::shared_ptr<void>, HandIn>(
             runtime, [runtime, said](std::function<void()> w) { return said(runtime->spawn(std::move(w))); });
       }},
      {"async blocking work",
       [&](core::Workers& owner) {
         auto runtime = std::make_shared<core::AsyncRuntime>(2, 2, owner);
         return std::pair<std::shared_ptr<void>, HandIn>(
             runtime, [runtime](std::function<void()> w) { return runtime->run_blocking(std::move(w)); });
       }},
      {"serial worker",
       [&](core::Workers& owner) {
         auto serial = std::make_shared<core::SerialWorker>("late-serial", owner);
         return std::pair<std::shared_ptr<void>, HandIn>(
             serial, [serial, said](std::function<void()> w) { return said(serial->submit(std::move(w))); });
       }},
      {"thread of its own",
       [&](core::Workers& owner) {
         return std::pair<std::shared_ptr<void>, HandIn>(nullptr, [&owner, said](std::function<void()> w) {
           return said(core::run_detached("late", std::move(w), owner));
         });
       }},
  };
  for (const auto& e : executors) {
    for (const bool busy : {false, true}) {
      const std::string what = e.name + (busy ? ", busy" : ", idle");
      core::Workers owner;
      auto [keep, hand_in] = e.make(owner);
      // Busy: a task handed in before the shutdown holds one of its threads
      // until the late work was answered.
      Gate hold;
      std::latch held(1);
      std::atomic<bool> early_ran = false;
      std::thread feeder;
      if (busy) {
        feeder = std::thread([&] {
          EXPECT_TRUE(hand_in([&] {
            held.count_down();
            hold.wait();
            early_ran = true;
          })) << what;
        });
        held.wait();
      }
      std::thread stopper([&] { (void)owner.shutdown(10s); });
      ASSERT_TRUE(eventually([&] { return owner.stopping(); })) << what;

      const auto caller = std::this_thread::get_id();
      bool ran = false;
      std::thread::id dropped_on;
      auto carried = std::shared_ptr<int>(new int(0), [&](int* p) {
        dropped_on = std::this_thread::get_id();
        delete p;
      });
      const auto taken = hand_in([&ran, carried = std::move(carried)] { ran = true; });
      EXPECT_EQ(taken, core::fail(core::ErrorKind::late, std::string(core::kLateWorkError))) << what;
      EXPECT_FALSE(ran) << what;
      EXPECT_EQ(dropped_on, caller) << what << ": dropped where it was handed in";

      hold.release();
      stopper.join();
      if (feeder.joinable()) feeder.join();
      EXPECT_EQ(early_ran.load(), busy) << what << ": work handed in before the shutdown still ran";
      EXPECT_FALSE(ran) << what;
    }
  }
}

}  // namespace
