#pragma once
// Child processes. Spawned with posix_spawn and an explicit environment; the
// child starts with default signal dispositions and an empty signal mask (the
// shell ignores SIGPIPE and its signal thread blocks termination signals,
// neither of which a child should inherit) and with every descriptor above
// standard error closed.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/fd.h"
#include "core/result.h"

namespace core {

// Ignores SIGPIPE for the whole process: writing to a closed pipe or socket
// then fails with EPIPE instead of ending the shell. Call once at start.
void ignore_sigpipe();

enum class StdinMode { Inherit, Null, Pipe };
enum class OutputMode { Inherit, Null, Capture, AppendFile };

struct SpawnOptions {
  // An absolute or relative path, or a bare name looked up on PATH.
  std::string program;
  // Arguments after argv[0]; argv[0] is `program`.
  std::vector<std::string> args;
  // The child's environment; nothing means a snapshot of this process's.
  std::optional<EnvBlock> env;
  std::optional<std::filesystem::path> cwd;
  StdinMode stdin_mode = StdinMode::Null;
  OutputMode stdout_mode = OutputMode::Inherit;
  OutputMode stderr_mode = OutputMode::Inherit;
  // For AppendFile: created 0666 before the umask when missing. When both
  // streams append, they share one open file description.
  std::filesystem::path output_file;
  // The child gets SIGKILL when the shell ends, however it ends (a crash or
  // SIGKILL included). The kernel sends that signal when the thread that
  // started the child ends, so such children are started from one thread
  // that lasts as long as the process.
  bool die_with_shell = false;
  // Starts the child as the leader of a process group of its own, so that
  // `signal_group` reaches whatever it starts in turn.
  bool own_process_group = false;
};

// How a child ended.
struct ExitStatus {
  int raw = 0;  // the waitpid status word

  bool exited() const;
  int code() const;  // exit code when exited()
  bool signaled() const;
  int signal() const;  // signal number when signaled()
  bool core_dumped() const;
  bool success() const { return raw == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string describe() const;
};


class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the pipes; neither signals nor reaps the process.
  ~Child() = default;

  pid_t pid() const { return pid_; }
  // The status once this handle has reaped the child.
  std::optional<ExitStatus> reaped() const { return status_; }

  // waitpid(WNOHANG): nothing while it runs. A failure is the system's text;
  // no such child (reaped elsewhere) is of kind `missing`.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends (EINTR is retried); fails as try_wait does.
  Result<ExitStatus> wait();
  // Refused once the child was reaped, so a reused pid is never signalled.
  Status send_signal(int sig);
  // Signals the child's whole process group (spawned with
  // `own_process_group`); refused once the child was reaped, as the group's
  // number is only surely ours while its leader is unreaped.
  Status signal_group(int sig);

  bool has_stdin() const { return stdin_.valid(); }
  // Writes all of `data` (EINTR and short writes handled).
  Status write_stdin(std::string_view data);
  void close_stdin() { stdin_.reset(); }
  // The write end of a piped standard input, taken over by the caller.
  UniqueFd take_stdin() { return std::move(stdin_); }

  // Captured streams (non-blocking read ends), taken over by the caller.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  pid_t pid_ = -1;
  bool group_leader_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts the child. The error is the system's description of the failure
// (strerror text), for the caller to put into its own message.
Result<Child> spawn(const SpawnOptions& options);

// Starts `program` with `args` fully detached: an intermediate child forks
// it, the program calls setsid and the intermediate exits at once, so the
// program is not this process's child and is never waited for. Standard
// input, output and error are /dev/null. Answers once the program has been
// exec'd; the error is the start failure (strerror text).
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Reads everything available on a non-blocking descriptor into `out`;
// returns false at end of file or on a read error.
bool drain_fd(int fd, std::string& out);

}  // namespace core
