/*
 * A worker polls the clock and ends the process when a certain exit takes too long. Each round
 * reads the shared coordinator afresh, so the time allowed can change while it waits; at the limit
 * it records an event and then calls the shell's exit hook.
 */
#include "quit_guard/exit_watchdog.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <thread>

#include "core/runner.h"
#include "core/workers.h"
#include "shell_records/shell_event_log.h"

namespace wendle {

void spawn_exit_watchdog(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator,
                         QuitReason reason) {
  // The exchange sets the flag and reads its old value in one step, so of two racing callers just
  // one goes on to start the worker.
  if (coordinator->watchdog_started.exchange(true, std::memory_order_acq_rel)) return;
  // It holds the shell weakly, so a shell that has gone is not kept alive by
  // its own watchdog. It guards the shutdown too: stopped among the last.
  core::WorkerOptions last;
  last.last = true;
  auto started = core::workers().start(
      "exit-watchdog",
      [shell = std::weak_ptr<QuitShell>(shell), coordinator, reason] { exit_watchdog_main(shell, coordinator, reason); },
      std::move(last));
  if (!started) shell->say(fmt::format("exit watchdog: failed to spawn thread: {}", started.error()));
}

void exit_watchdog_main(const std::weak_ptr<QuitShell>& watched, const std::shared_ptr<QuitCoordinator>& coordinator,
                        QuitReason reason) {
  std::optional<core::Clock::TimePoint> start;
  for (;;) {
    // The strong reference is dropped at the end of each round, so the shell can go between two
    // polls.
    const QuitShellPtr shell = watched.lock();
    if (!shell) return;
    core::Clock& clock = shell->time();
    if (!start) start = clock.now();
    const bool intent = coordinator->stop_intent_landed.load(std::memory_order_acquire);
    const auto limit = intent ? kExitWatchdogIntentLimit : kExitWatchdogLimit;
    // Fractions are cut off, so 7.98 s counts as 7 and stays under the limit of 8. An intent
    // landing at 5 s moves the limit to 70 s, still counted from the same start.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - *start);
    if (elapsed >= limit) {
      const bool pending = coordinator->terminate_reply_pending.load(std::memory_order_acquire);
      write_shell_event(shell->web->identity, "error", "desktop-shell-exit-watchdog-fired",
                        fmt::format("exit watchdog fired: reason={} terminate_reply_pending={} deadline_s={} "
                                    "stop_intent_landed={}",
                                    quit_reason_text(reason), pending, limit.count(), intent),
                        clock);
      shell->end_process(1);
      return;
    }
    if (!core::sleep_unless_stopped(clock, kExitWatchdogPoll)) return;
  }
}

}  // namespace wendle
