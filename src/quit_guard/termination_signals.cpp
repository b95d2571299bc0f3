/*
 * Turns termination signals into a full shell exit on an ordinary thread. The handler only notes
 * the signal and posts a semaphore; the signal thread wakes up, answers a pending terminate
 * request, starts the watchdog, stops the web server and asks the loop to end. The shutdown posts
 * the same semaphore, and the stop token tells the two wake-ups apart. Semaphore, thread and
 * handlers have to be set up in that order.
 */
#include "quit_guard/termination_signals.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/runner.h"
#include "core/termination_signal.h"
#include "core/workers.h"
#include "shell_records/shell_event_log.h"
#include "quit_guard/exit_watchdog.h"
#include "quit_guard/stop_sequence.h"
#include "quit_guard/terminate_reply.h"

namespace wendle {

namespace {

sem_t g_signal_semaphore;

// Runs in signal context, where only async-signal-safe calls such as sem_post are allowed: no
// locks, allocation or logging. errno is restored because the interrupted code may be just about
// to read it.
extern "C" void raise_signal_semaphore(int) {
  const int saved = errno;
  core::note_termination_signal();
  ::sem_post(&g_signal_semaphore);
  errno = saved;
}

void wait_for_signal() {
  // EINTR means a handler interrupted the wait without a post being consumed, so the wait starts
  // again.
  while (::sem_wait(&g_signal_semaphore) != 0 && errno == EINTR) {
  }
}

}  // namespace

void on_termination_signal(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& c) {
  // Raised first, so a terminate request that arrives during the cleanup is answered at once and
  // starts no quit guard.
  c->signal_exit.store(true, std::memory_order_release);
  if (c->terminate_reply_pending.exchange(false, std::memory_order_acq_rel)) {
    write_shell_event(shell->web->identity, "warn", "desktop-shell-terminate-reply-flushed",
                      fmt::format("pending macOS terminate request replied true before exit: reason={}",
                                  quit_reason_text(QuitReason::Signal)),
                      shell->time());
    reply_to_terminate_request(shell, true);
  }
  // Started before the cleanup, which can block for more than a minute after a landed intent.
  spawn_exit_watchdog(shell, c, QuitReason::Signal);
  cleanup_web_server_on_exit(*shell);
  request_shell_exit(shell);
}

void handle_termination_signals(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator) {
  // The token belongs to the current thread, so this has to run on the worker that the shutdown
  // will stop.
  const auto stop = core::current_stop_token();
  for (;;) {
    wait_for_signal();
    // The shutdown's wake-up, not a signal.
    if (stop.stop_requested()) return;
    on_termination_signal(shell, coordinator);
  }
}

void run_signal_thread(QuitShellPtr shell, std::shared_ptr<QuitCoordinator> coordinator) {
  handle_termination_signals(shell, coordinator);
}

bool start_signal_worker(std::function<void()> body) {
  core::WorkerOptions options;
  // The thread sleeps in sem_wait, which a stop request alone does not end; this post wakes it to
  // see the token.
  options.on_stop = [] { ::sem_post(&g_signal_semaphore); };
  return static_cast<bool>(core::workers().start("signal-exit", std::move(body), std::move(options)));
}

core::Status start_termination_signal_thread(const QuitShellPtr& shell, std::shared_ptr<QuitCoordinator> coordinator,
                                             const ThreadStarter& start_thread) {
  static std::once_flag once;
  // The outcome of the first call is kept. Later calls return it again and ignore their arguments.
  static core::Status installed = core::ok();
  std::call_once(once, [&] {
    // Both the thread and the handlers use the semaphore, so it has to exist before either of
    // them.
    if (::sem_init(&g_signal_semaphore, 0, 0) != 0) {
      installed = core::fail("failed to create the signal semaphore: {}", std::strerror(errno));
      return;
    }
    // The thread first: a handler without it would swallow every signal.
    const bool started = start_thread([shell, coordinator = std::move(coordinator)] {
      core::set_current_thread_name("signal-exit");
      run_signal_thread(shell, coordinator);
    });
    if (!started) {
      installed = core::fail("failed to start the signal thread");
      return;
    }
    struct sigaction action {};
    action.sa_handler = raise_signal_semaphore;
    sigemptyset(&action.sa_mask);
    // Lets many interrupted system calls in other code resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (std::size_t i = 0; i < std::size(signals); ++i) {
      if (::sigaction(signals[i], &action, nullptr) != 0) {
        // If SIGHUP at index 2 fails, for example, SIGINT and SIGTERM at 0 and 1 are set back.
        installed = core::fail("failed to install the handler of signal {}: {}", signals[i], std::strerror(errno));
        // All or nothing: the signals keep their default effect.
        for (std::size_t k = 0; k < i; ++k) ::signal(signals[k], SIG_DFL);
        return;
      }
    }
  });
  return installed;
}

core::Status install_power_off_observer(platform::Workspace& workspace, std::shared_ptr<QuitCoordinator> coordinator) {
  return workspace.observe_power_off(
      [coordinator = std::move(coordinator)] { coordinator->power_off.store(true, std::memory_order_release); });
}

}  // namespace wendle
