#pragma once
// Runs one short outside program to its end under a time limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/env.h"
#include "core/process.h"
#include "core/result.h"
#include "core/thread_name.h"
#include "core/workers.h"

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

// What a timed run may add: the program's environment (this process's when
// none), and an end as soon as the worker that runs it is told to stop: a
// capture's helper must not hold the shell's quit for the rest of its limit.
struct TimedRun {
  std::optional<EnvBlock> env;
  bool end_at_worker_stop = false;
};
// The same, with `extra`; a run ended by the worker's stop fails as one that
// passed its limit.
Result<std::string> run_command_with_timeout(std::string_view program, const std::vector<std::string>& args,
                                             std::uint64_t limit_secs, Clock& clock, const TimedRun& extra);

inline constexpr std::chrono::milliseconds kCommandPollInterval{50};

// How a child awaited by `wait_or_kill` ended.
struct WaitOrKill {
  // The reaped status; none when a wait failed (`wait_error` says why) or
  // the SIGKILL could not be sent (`kill_error`).
  std::optional<ExitStatus> status;
  // The limit passed and SIGKILL was sent.
  bool killed = false;
  std::string wait_error;
  std::string kill_error;
};

// Polls `child` every `poll` on `clock` until it ends or `limit` has passed;
// then sends it SIGKILL (its whole process group when it leads one, so what
// it started dies too) and reaps it. A failed poll ends the wait at once,
// without a kill. A child reaped before the call answers its status.
// With `stop`, a stop asked of it ends the wait as the limit does.
WaitOrKill wait_or_kill(Child& child, std::chrono::nanoseconds limit, Clock& clock = real_clock(),
                        std::chrono::milliseconds poll = kCommandPollInterval, const StopToken* stop = nullptr);

// The outcome of a program run to its end without a limit.
struct CommandOutput {
  ExitStatus status;
  std::string stdout_text;  // raw bytes
  std::string stderr_text;
  // The limit of RunOptions passed: the program was killed (SIGKILL) and
  // reaped, and `status` says so.
  bool timed_out = false;
};

struct RunOptions {
  // Nothing means a snapshot of this process's environment.
  std::optional<EnvBlock> env;
  // Written to the program's standard input, which is then closed; without
  // it standard input is /dev/null.
  std::optional<std::string> stdin_data;
  // Without it the program is awaited however long it takes; with it the
  // program's end is polled on `clock` (the real clock when null) and it is
  // killed once the limit has passed.
  std::optional<std::chrono::milliseconds> limit;
  Clock* clock = nullptr;
  // How often the end is looked at under a limit.
  std::chrono::milliseconds poll = kCommandPollInterval;
  // With a limit: the program is also killed as soon as the worker running
  // this is told to stop (TimedRun).
  bool end_at_worker_stop = false;
};

// Runs a program to its end (or to the limit of `options`), reading both
// output pipes while it runs. The error is the system's description of a
// failed start or wait.
Result<CommandOutput> run_to_completion(std::string_view program, const std::vector<std::string>& args,
                                        const RunOptions& options = {});

// This process's environment with LC_ALL=C, for reading the output of
// programs such as `ps` whose format follows the locale.
EnvBlock c_locale_env();

}  // namespace core
