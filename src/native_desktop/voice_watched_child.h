#pragma once
// A child process that one thread waits for while others may signal it. The
// waiter first waits without reaping, then reaps under the lock that a
// signal takes, so a signal never reaches a pid that was reaped and reused.
#include <sys/types.h>

#include <expected>
#include <mutex>

#include "core/process.h"

namespace wendle::native_desktop {

class WatchedChild {
 public:
  explicit WatchedChild(core::Child child) : pid_(child.pid()), child_(std::move(child)) {}
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child ends, then reaps it. One waiter at a time.
  std::expected<core::ExitStatus, core::WaitError> wait();
  // True once the child has ended (reaped or not); never reaps.
  bool has_ended();
  // Refused once the child was reaped.
  core::Status signal(int sig);

 private:
  const pid_t pid_;
  std::mutex mutex_;
  core::Child child_;
};

// "wait status 256 (exit status: 1)", or the failed wait's own text.
std::string describe_wait_outcome(const std::expected<core::ExitStatus, core::WaitError>& outcome);

}  // namespace wendle::native_desktop
