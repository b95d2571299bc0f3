#pragma once
// The one wait for a task on the main thread, whoever queues it there (the
// application, or the GLib loop a notification-only program runs).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "core/result.h"

namespace platform::shared {

using PostToMain = std::function<core::Status(std::function<void()>)>;

// Queues `task` through `post` and waits for it. Answers once it has run;
// with `kMainThreadBusyError` when the main thread has not taken it up
// within `bound`, and with `kLoopNotRunningError` when the queue dropped it
// unrun (the loop ended), or what `post` answered when it refused it. In
// those cases the task never runs: its captures may point into the caller's
// frame, gone by then. A task once begun is waited for to its end.
core::Status wait_on_main(const PostToMain& post, std::function<void()> task, std::chrono::milliseconds bound);

// The same, for an owner that can tell when its loop has ended, even where
// its queue keeps the tasks (GLib keeps a source nobody iterates): `release`
// answers every caller still waiting with `kLoopNotRunningError`.
class MainThreadWaits {
 public:
  struct Waiter;
  core::Status wait(const PostToMain& post, std::function<void()> task, std::chrono::milliseconds bound);
  void release();

 private:
  std::mutex mutex_;
  std::set<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace platform::shared
