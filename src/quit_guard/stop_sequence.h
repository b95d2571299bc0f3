#pragma once
// Stopping the web server the shell is responsible for when the application
// exits or installs an update: its own child, else an adopted daemon whose
// identity still matches. Gracefully first (end of input after a landed quit
// intent, else SIGTERM), killed only after the deadline; every stop is
// recorded as "desktop-shell-process-cleanup".
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/process.h"
#include "quit_guard/quit_shell.h"

namespace wendle {

inline constexpr std::chrono::seconds kStopIntentDeadline{65};
inline constexpr std::chrono::seconds kStopSigtermDeadline{3};
inline constexpr std::chrono::milliseconds kStopPoll{100};

// The exit reason and the wait status text (none when waiting failed).
using ChildStopOutcome = std::pair<std::string, std::optional<std::string>>;

// SIGKILL unless the child was already reaped, then close its input and wait.
ChildStopOutcome force_kill_child(core::Child& child, std::string reason);

// Stops the capture children, sets `shutting_down` for good, then takes and
// stops the child or daemon. Blocks up to 65 s (3 s without a landed intent)
// plus the final wait and the capture children's bounded stop.
void cleanup_web_server_on_exit(QuitShell& shell);

// The stop for an update install: marks the update shutdown and stops the
// server like the exit does, but leaves the slots open afterwards, so that
// a failed install does not keep the shell from running a server again.
void shutdown_web_server_for_update(QuitShell& shell);

}  // namespace wendle
