#pragma once
// Termination signals (SIGINT, SIGTERM, SIGHUP) carry out the whole exit on a
// thread of their own; a power-off announcement only raises a flag that makes
// every later quit decision pass at once.
#include <functional>
#include <memory>

#include "core/result.h"
#include "platform/workspace.h"
#include "quit_guard/quit_shell.h"

namespace wendle {

// Starts the signal thread; false when it could not be started.
using ThreadStarter = std::function<bool(std::function<void()>)>;
// As the shell's worker "signal-exit", woken and ended by the shutdown.
bool start_signal_worker(std::function<void()> body);

// Starts the thread that waits for the life of the process, then installs
// the handlers, which only raise a process-wide semaphore. When the thread
// cannot start, no handler is installed: the signals keep their default
// effect. The error is for tests; the program prints nothing.
core::Status start_termination_signal_thread(const QuitShellPtr& shell, std::shared_ptr<QuitCoordinator> coordinator,
                                             const ThreadStarter& start_thread = start_signal_worker);

// The thread's entry; returns only once the shell's shutdown stops its worker.
void run_signal_thread(QuitShellPtr shell, std::shared_ptr<QuitCoordinator> coordinator);
void handle_termination_signals(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator);

// One pass, after a signal was taken: set `signal_exit`, answer a pending
// terminate request, start the watchdog, stop the web server, ask the event
// loop to exit with status 0.
void on_termination_signal(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator);

// Registers the observer that sets `power_off` when the system powers off.
core::Status install_power_off_observer(platform::Workspace& workspace, std::shared_ptr<QuitCoordinator> coordinator);

}  // namespace wendle
