/*
 * Answers the system's terminate request and delivers the answer later when it had to be
 * postponed. A postponed request sets terminate_reply_pending and starts the quit guard thread;
 * the reply is then posted to the main loop, which hands it to the terminate hook. The pending
 * flag is cleared by atomic exchange, so an exit path can tell whether a request still waits for
 * its answer.
 */
#include "quit_guard/terminate_reply.h"

#include <fmt/format.h>

#include "shell_records/shell_event_log.h"
#include "quit_guard/exit_watchdog.h"
#include "quit_guard/quit_guard.h"

namespace wendle {

platform::TerminateReply decide_terminate_request(const QuitShellPtr& shell) {
  if (!shell || !shell->coordinator) return platform::TerminateReply::Now;
  auto& c = *shell->coordinator;
  // Each of these flags means the process is already on its way out, so asking the user would only
  // hold it up.
  if (c.power_off.load(std::memory_order_acquire) || c.signal_exit.load(std::memory_order_acquire) ||
      c.update_shutdown.load(std::memory_order_acquire)) {
    return platform::TerminateReply::Now;
  }
  // The exchange uses the permission up: one request passes, and the next one goes through the
  // guard again.
  if (c.allow_next_quit.exchange(false, std::memory_order_acq_rel)) return platform::TerminateReply::Now;
  bool expected = false;
  if (c.quit_in_progress.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    // Set before the thread starts. A quick guard could otherwise clear the flag first, leaving it
    // set with no request waiting.
    c.terminate_reply_pending.store(true, std::memory_order_release);
    spawn_quit_guard_thread(shell, shell->coordinator, true);
    return platform::TerminateReply::Later;
  }
  // A quit decision is already running. This request is dropped, and the pending flag is left as
  // it is for the earlier one.
  return platform::TerminateReply::Cancel;
}

void reply_to_terminate_request(const QuitShellPtr& shell, bool terminate) {
  if (shell->coordinator) (void)shell->coordinator->terminate_reply_pending.exchange(false, std::memory_order_acq_rel);
  // The shell owns the application whose queue keeps this closure until the
  // main loop runs it: a strong reference would be a cycle when it never runs.
  auto posted = shell->app ? shell->app->post_to_main([weak = std::weak_ptr<QuitShell>(shell), terminate] {
    if (auto strong = weak.lock()) answer_terminate_on_main_thread(*strong, terminate);
  })
                           : core::Status(core::fail(core::ErrorKind::loop_ended, std::string(platform::kLoopNotRunningError)));
  if (!posted) shell->say(fmt::format("quit guard: failed to dispatch macOS termination reply: {}", posted.error()));
}

void answer_terminate_on_main_thread(const QuitShell& shell, bool terminate) {
  if (!shell.app || !shell.app->on_main_thread()) {
    shell.say("quit guard: failed to acquire macOS main-thread marker");
    return;
  }
  if (shell.terminate_hook) (void)shell.terminate_hook->reply(terminate);
}

void flush_pending_terminate_reply(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator,
                                   QuitReason reason) {
  // Of several threads that get here together, only one sees true and sends the reply. The
  // watchdog starts in either case.
  if (coordinator->terminate_reply_pending.exchange(false, std::memory_order_acq_rel)) {
    write_shell_event(shell->web->identity, "warn", "desktop-shell-terminate-reply-flushed",
                      fmt::format("pending macOS terminate request replied true before exit: reason={}",
                                  quit_reason_text(reason)),
                      shell->time());
    reply_to_terminate_request(shell, true);
  }
  spawn_exit_watchdog(shell, coordinator, reason);
}

}  // namespace wendle
