#pragma once
// Bounds the time an exit may take once it is certain: the process ends with
// status 1 after 8 s, or 70 s once the web server accepted the quit intent.
// Started at most once per process; its firing is recorded first.
#include <chrono>
#include <memory>

#include "quit_guard/quit_shell.h"

namespace wendle {

inline constexpr std::chrono::seconds kExitWatchdogLimit{8};
inline constexpr std::chrono::seconds kExitWatchdogIntentLimit{70};
inline constexpr std::chrono::milliseconds kExitWatchdogPoll{20};

// Starts the worker "exit-watchdog" unless one was started before
// (the first caller's reason stays in force).
void spawn_exit_watchdog(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator,
                         QuitReason reason);

// The thread's body: returns only when `end_process` returns (tests), or
// when the shell it watches has gone.
void exit_watchdog_main(const std::weak_ptr<QuitShell>& shell, const std::shared_ptr<QuitCoordinator>& coordinator,
                        QuitReason reason);

}  // namespace wendle
