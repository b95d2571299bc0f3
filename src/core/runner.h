#pragma once
// Runs one short outside program to its end under a time limit.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace core {

// Starts `program` (a name looked up on PATH, or a path) with `args`, each
// passed unchanged as one argument, with the shell's environment, working
// folder and standard input. Both output pipes are read while it runs, so a
// program writing more than a pipe holds still ends. Its end is polled every
// 50 ms on `clock`; at `limit_secs` it is killed (SIGKILL) and reaped.
//
// Success: standard output, trimmed, of an exit with status 0 (empty when it
// is not valid UTF-8). Failure texts: "Failed to run {}: {}",
// "Failed to wait for {}: {}", "{} timed out after {}s", the trimmed standard
// error (else standard output) of a failed program, else
// "{} exited with status {}" with ExitStatus::describe().
Result<std::string> run_command_with_timeout(std::string_view program, const std::vector<std::string>& args,
                                             std::uint64_t limit_secs, Clock& clock = real_clock());

inline constexpr std::chrono::milliseconds kCommandPollInterval{50};

// Names the calling thread; Linux keeps at most 15 characters, so the name
// is cut there.
void set_current_thread_name(std::string_view name);

}  // namespace core
