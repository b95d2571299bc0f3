/*
 * Waits in two stages, so the mutex stays free for signal() and has_ended() while the child still
 * runs.
 */
#include "native_desktop/voice_watched_child.h"

#include <string.h>
#include <sys/wait.h>

#include <cerrno>

namespace wendle::native_desktop {

std::expected<core::ExitStatus, core::WaitError> WatchedChild::wait() {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, which keeps its pid from being reused until the
    // locked reap below.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    // Nothing to wait for without reaping (already reaped here): let the
    // handle report it.
    break;
  }
  std::lock_guard lock(mutex_);
  return child_.wait();
}

bool WatchedChild::has_ended() {
  std::lock_guard lock(mutex_);
  if (child_.reaped()) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  // With WNOHANG the call also succeeds for a running child, but leaves si_pid at the 0 set above.
  return info.si_pid == pid_;
}

core::Status WatchedChild::signal(int sig) {
  std::lock_guard lock(mutex_);
  return child_.send_signal(sig);
}

std::string describe_wait_outcome(const std::expected<core::ExitStatus, core::WaitError>& outcome) {
  if (outcome) return fmt::format("wait status {} ({})", outcome->raw, outcome->describe());
  return fmt::format("wait failed: {}", outcome.error().message);
}

}  // namespace wendle::native_desktop
