// The one way onto the main thread: tasks run there in order while the loop
// runs; the loop's end drops the ones still waiting, which releases whoever
// waits on them, and refuses later ones.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/linux/main_thread.h"

namespace {

using namespace std::chrono_literals;
using platform::linux_gtk::MainLoopQueue;
using platform::linux_gtk::MainThread;

// Iterates the default context on this thread until `done` holds.
bool iterate_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return true;
}

TEST(MainLoopQueue, TasksFromAnyThreadRunOnTheLoopInOrder) {
  auto queue = MainLoopQueue::create();
  const auto loop_thread = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<bool> elsewhere{false};
  std::thread poster([&] {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(queue->post([&, i] {
        if (std::this_thread::get_id() != loop_thread) elsewhere = true;
        order.push_back(i);
      }));
    }
  });
  poster.join();
  ASSERT_TRUE(iterate_until([&] { return order.size() == 10; }));
  EXPECT_FALSE(elsewhere);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  queue->close();
}

TEST(MainLoopQueue, TheLoopsEndReleasesWaitersAndRefusesLaterTasks) {
  auto queue = MainLoopQueue::create();
  MainThread main;
  main.is_current = [] { return false; };
  main.post = [queue](std::function<void()> task) { return queue->post(std::move(task)); };
  // A caller waiting for a task the loop will never run.
  std::atomic<bool> ran{false};
  auto waiter = std::async(std::launch::async, [&] { return main.run([&] { ran = true; }); });
  ASSERT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  // A dropped task's captures go at once.
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watched = held;
  ASSERT_TRUE(queue->post([held = std::move(held)] {}));

  queue->close();
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  const auto status = waiter.get();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "event loop is not running");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(queue->post([] {}));
  // The sources GLib still holds find nothing to do.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

// Without an application (the notification-only mode) a caller waits for a
// busy main loop no longer than the bound, as every caller of the
// application does; the task given up never runs.
TEST(MainLoopQueue, ACallerOfABusyLoopWithoutTheApplicationIsAnsweredAndItsTaskNeverRuns) {
  MainThread main = platform::linux_gtk::glib_main_thread();
  main.bound = 50ms;
  // This thread's loop holds the context and runs nothing while the caller waits.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  std::atomic<bool> ran{false};
  core::Status answer = core::ok();
  std::thread caller([&] { answer = main.run([&] { ran = true; }); });
  caller.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text().starts_with(platform::kMainThreadBusyError)) << answer.error();
  EXPECT_TRUE(answer.error().is(core::ErrorKind::busy));
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran) << "a call given up never runs";
  // Taken up in time, it runs on the loop's thread.
  std::thread::id ran_on;
  main.bound = platform::kMainThreadWaitBound;
  std::atomic<bool> answered{false};
  std::thread second([&] {
    answer = main.run([&] { ran_on = std::this_thread::get_id(); });
    answered = true;
  });
  ASSERT_TRUE(iterate_until([&] { return answered.load(); }));
  second.join();
  EXPECT_TRUE(answer) << answer.error();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  g_main_context_release(nullptr);
}

}  // namespace
