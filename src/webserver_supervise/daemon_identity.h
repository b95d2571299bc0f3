#pragma once
// A resident daemon is adopted only when the process named in "daemon.pid" is
// the very process that wrote it: same start time, a Node command, not a zombie.
#include <optional>
#include <string>
#include <string_view>

#include "shell_records/app_state.h"

namespace wendle {

// "daemon.pid": a JSON object {pid, startTime} or a bare decimal pid.
std::optional<AttachedDaemon> parse_daemon_pid_text(std::string_view text);

bool matches_daemon_identity(const AttachedDaemon& daemon, const std::optional<std::string>& identity);

}  // namespace wendle
