#pragma once
// A capture child (echotap, ffmpeg) and the one thread that owns it. The
// thread reaps the child, and once asked to stop it ends it whatever state it
// is in: first it releases a child that waits to open a named pipe, then it
// sends SIGTERM, and SIGKILL when the grace period has passed. Only that
// thread signals and reaps, so a signal never reaches a reused pid.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/process.h"
#include "core/result.h"

namespace wendle::native_desktop {

using WaitOutcome = core::Result<core::ExitStatus>;

struct CaptureChildOptions {
  std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
  // The child's standard error, read all along so that the child never
  // blocks on it; only its last line is kept.
  core::UniqueFd stderr_pipe;
  // Called on the owner thread when the stop begins, before SIGTERM: an end
  // of the pipe the child may be waiting to open. It is held, and drained,
  // until the child has been reaped.
  std::function<core::UniqueFd()> release;
  // Called on the owner thread once the child has been reaped, with whether
  // a stop had been asked for.
  std::function<void(pid_t pid, const WaitOutcome& outcome, bool stopped)> on_reaped;
};

class CaptureChild {
 public:
  // Takes the child over and starts its owner thread. Without a thread the
  // child is killed and reaped here, and the error is the system's text.
  static core::Result<std::shared_ptr<CaptureChild>> own(core::Child child, CaptureChildOptions options);

  pid_t pid() const { return pid_; }
  // Asks the owner to end the child; returns at once.
  void stop();
  // True once the child has been reaped and `on_reaped` has returned.
  bool wait_reaped(std::chrono::milliseconds limit);
  // True once the child can no longer open its pipe's path: it has been
  // reaped, or it held the released pipe open for writing when its stop
  // began (an open already done is never restarted, so the path may take a
  // new pipe while the child is still being ended).
  bool wait_done_with_pipe_path(std::chrono::milliseconds limit);
  // True once the child has ended, reaped or not.
  bool has_ended();
  // The last line the child wrote on its standard error, without line end.
  std::string last_stderr_line();
  // How the child ended, once reaped.
  std::optional<WaitOutcome> outcome();

  struct State;

 private:
  CaptureChild(pid_t pid, std::shared_ptr<State> state) : pid_(pid), state_(std::move(state)) {}
  const pid_t pid_;
  std::shared_ptr<State> state_;
};

// Children that were asked to stop, for whoever must wait until they have
// been reaped: a new start, and the shell's exit.
class StoppedChildren {
 public:
  // Asks the child to stop and keeps it until it has been reaped.
  void hand_over(std::shared_ptr<CaptureChild> child);
  // True when every child handed over has been reaped within `limit`.
  bool await(std::chrono::milliseconds limit);
  // True when no child handed over can open its pipe's path any more
  // (`wait_done_with_pipe_path`) within `limit`; they are still reaped by
  // their owners, and `await` still waits for that.
  bool await_done_with_pipe_paths(std::chrono::milliseconds limit);

 private:
  bool await_each(std::chrono::milliseconds limit, bool (CaptureChild::*wait)(std::chrono::milliseconds));
  std::mutex mutex_;
  std::vector<std::shared_ptr<CaptureChild>> children_;
};

// "wait status 256 (exit status: 1)", or the failed wait's own text.
std::string describe_wait_outcome(const WaitOutcome& outcome);

}  // namespace wendle::native_desktop
