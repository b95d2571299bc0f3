#include "platform/shared/main_thread_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/application.h"

namespace platform::shared {

struct MainThreadWaits::Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<core::Status> result;
  // Set by the main thread as it takes the task up: from then on the caller
  // waits for its end, however long, for the task works on the caller's frame.
  bool started = false;

  // False once the caller was answered without the task.
  bool start() {
    std::lock_guard lock(mutex);
    if (result.has_value()) return false;
    started = true;
    return true;
  }
  void finish(core::Status status) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result = std::move(status);
    }
    cv.notify_all();
  }
  core::Status wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, bound, [&] { return result.has_value(); }) && !started) {
      result = core::fail(core::ErrorKind::busy, "{} within {} ms", kMainThreadBusyError, bound.count());
      return *result;
    }
    cv.wait(lock, [&] { return result.has_value(); });
    return *result;
  }
};

namespace {

using Waiter = MainThreadWaits::Waiter;

// Travels with the task: a queue that drops it unrun (the loop ended)
// releases the caller.
struct Release {
  explicit Release(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { waiter->finish(core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError))); }
  std::shared_ptr<Waiter> waiter;
};

core::Status wait_for(const std::shared_ptr<Waiter>& waiter, const PostToMain& post, std::function<void()> task,
                      std::chrono::milliseconds bound) {
  auto release = std::make_shared<Release>(waiter);
  auto posted = post([release = std::move(release), task = std::move(task)]() mutable {
    auto& w = *release->waiter;
    if (!w.start()) return;
    task();
    w.finish(core::ok());
  });
  if (!posted) return posted;
  return waiter->wait(bound);
}

}  // namespace

core::Status wait_on_main(const PostToMain& post, std::function<void()> task, std::chrono::milliseconds bound) {
  return wait_for(std::make_shared<Waiter>(), post, std::move(task), bound);
}

core::Status MainThreadWaits::wait(const PostToMain& post, std::function<void()> task, std::chrono::milliseconds bound) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    waiting_.insert(waiter);
  }
  auto result = wait_for(waiter, post, std::move(task), bound);
  std::lock_guard lock(mutex_);
  waiting_.erase(waiter);
  return result;
}

void MainThreadWaits::release() {
  std::set<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(waiting_);
  }
  for (const auto& waiter : waiting) waiter->finish(core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError)));
}

}  // namespace platform::shared
