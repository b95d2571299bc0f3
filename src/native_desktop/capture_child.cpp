#include "native_desktop/capture_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.h"
#include "core/thread_name.h"
#include "core/utf8_lossy.h"
#include "core/workers.h"

namespace wendle::native_desktop {

namespace {

using Clock = std::chrono::steady_clock;
// How often a child is looked at where the kernel offers no process handle.
constexpr auto kPollWithoutPidfd = std::chrono::milliseconds(50);
// Enough of a line for an error message.
constexpr std::size_t kLineCap = 4096;

bool ended_unreaped(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// Reads what is there; false once the pipe has ended or failed.
bool drain(int fd, const std::function<void(const char*, std::size_t)>& take) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (take) take(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

struct CaptureChild::State {
  std::mutex mutex;
  std::condition_variable reaped_signal;
  bool stop_requested = false;
  bool reaped = false;
  bool pipe_held = false;
  std::optional<WaitOutcome> outcome;
  std::string last_line;
  core::UniqueFd wake;  // an eventfd: a stop was asked for
  // The owner thread's alone from here on.
  core::Child child;
  CaptureChildOptions options;
  std::string partial_line;

  void request_stop() {
    {
      std::lock_guard lock(mutex);
      if (stop_requested) return;
      stop_requested = true;
    }
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    (void)ignored;
  }

  void take_stderr(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '\n' || c == '\r') {
        end_line();
      } else if (partial_line.size() < kLineCap) {
        partial_line.push_back(c);
      }
    }
  }
  void end_line() {
    auto line = std::string(core::trim_unicode_whitespace(core::utf8_lossy(partial_line)));
    partial_line.clear();
    if (line.empty()) return;
    std::lock_guard lock(mutex);
    last_line = std::move(line);
  }

  void run(pid_t pid);
};

void CaptureChild::State::run(pid_t pid) {
  core::set_current_thread_name("capture-owner");
  core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  core::UniqueFd err = std::move(options.stderr_pipe);
  core::UniqueFd released;
  bool drain_released = false;
  bool term_sent = false;
  bool killed = false;
  bool stopped = false;
  Clock::time_point kill_at{};
  auto take = [this](const char* data, std::size_t size) { take_stderr(data, size); };

  for (;;) {
    {
      std::lock_guard lock(mutex);
      stopped = stop_requested;
    }
    if (stopped && !term_sent) {
      // Released first: a child blocked in open() of a named pipe may
      // restart that open after a signal and never get to its own exit.
      if (options.release) released = options.release();
      drain_released = released.valid();
      // A writer of the released pipe now is the child, past its open: a
      // writer still waiting in open() is counted, and its open completes
      // now that a reader has come.
      if (drain_released && drain(released.get(), nullptr)) {
        {
          std::lock_guard lock(mutex);
          pipe_held = true;
        }
        reaped_signal.notify_all();
      }
      (void)child.send_signal(SIGTERM);
      term_sent = true;
      kill_at = Clock::now() + options.kill_grace;
    }
    if (term_sent && !killed && Clock::now() >= kill_at) {
      (void)child.send_signal(SIGKILL);
      killed = true;
    }
    if (ended_unreaped(pid)) break;

    std::vector<pollfd> fds;
    fds.push_back({wake.get(), POLLIN, 0});
    if (pidfd) fds.push_back({pidfd.get(), POLLIN, 0});
    const std::size_t err_at = fds.size();
    if (err) fds.push_back({err.get(), POLLIN, 0});
    const std::size_t released_at = fds.size();
    if (drain_released) fds.push_back({released.get(), POLLIN, 0});
    int timeout = -1;
    if (!pidfd) timeout = static_cast<int>(kPollWithoutPidfd.count());
    if (term_sent && !killed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - Clock::now()).count();
      const int until_kill = static_cast<int>(std::max<long long>(0, left));
      timeout = timeout < 0 ? until_kill : std::min(timeout, until_kill);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      // Nothing to wait on: look again shortly rather than spin.
      std::this_thread::sleep_for(kPollWithoutPidfd);
      continue;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      ssize_t ignored = ::read(wake.get(), &count, sizeof count);
      (void)ignored;
    }
    if (err && fds[err_at].revents != 0 && !drain(err.get(), take)) err.reset();
    if (drain_released && fds[released_at].revents != 0 && !drain(released.get(), nullptr)) {
      // The writer has gone; the end stays open until the reaping.
      drain_released = false;
    }
  }

  if (err) (void)drain(err.get(), take);
  err.reset();
  if (!partial_line.empty()) end_line();
  const WaitOutcome outcome = child.wait();
  if (options.on_reaped) options.on_reaped(pid, outcome, stopped || term_sent);
  released.reset();
  {
    std::lock_guard lock(mutex);
    this->outcome = outcome;
    reaped = true;
  }
  reaped_signal.notify_all();
}

core::Result<std::shared_ptr<CaptureChild>> CaptureChild::own(core::Child child, CaptureChildOptions options) {
  const pid_t pid = child.pid();
  auto state = std::make_shared<State>();
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->child = std::move(child);
  state->options = std::move(options);
  std::string failure;
  if (!state->wake) {
    failure = ::strerror(errno);
  } else {
    // The shell's shutdown ends the child like a stop does.
    core::WorkerOptions stop_with_shell;
    stop_with_shell.on_stop = [state] { state->request_stop(); };
    auto started = core::workers().start(
        "capture-owner", [state, pid] { state->run(pid); }, std::move(stop_with_shell));
    if (started) return std::shared_ptr<CaptureChild>(new CaptureChild(pid, state));
    failure = started.error().text();
  }
  // Nobody would reap it.
  (void)state->child.send_signal(SIGKILL);
  (void)state->child.wait();
  return core::fail(std::move(failure));
}

void CaptureChild::stop() { state_->request_stop(); }

bool CaptureChild::wait_reaped(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->reaped_signal.wait_for(lock, limit, [&] { return state_->reaped; });
}

bool CaptureChild::wait_done_with_pipe_path(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->reaped_signal.wait_for(lock, limit, [&] { return state_->reaped || state_->pipe_held; });
}

bool CaptureChild::has_ended() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return true;
  }
  return ended_unreaped(pid_);
}

std::string CaptureChild::last_stderr_line() {
  std::lock_guard lock(state_->mutex);
  return state_->last_line;
}

void StoppedChildren::hand_over(std::shared_ptr<CaptureChild> child) {
  child->stop();
  std::lock_guard lock(mutex_);
  std::erase_if(children_, [](const auto& c) { return c->wait_reaped(std::chrono::milliseconds(0)); });
  children_.push_back(std::move(child));
}

bool StoppedChildren::await(std::chrono::milliseconds limit) {
  (void)await_each(limit, &CaptureChild::wait_reaped);
  std::lock_guard lock(mutex_);
  std::erase_if(children_, [](const auto& c) { return c->wait_reaped(std::chrono::milliseconds(0)); });
  return children_.empty();
}

bool StoppedChildren::await_done_with_pipe_paths(std::chrono::milliseconds limit) {
  return await_each(limit, &CaptureChild::wait_done_with_pipe_path);
}

bool StoppedChildren::await_each(std::chrono::milliseconds limit, bool (CaptureChild::*wait)(std::chrono::milliseconds)) {
  std::vector<std::shared_ptr<CaptureChild>> pending;
  {
    std::lock_guard lock(mutex_);
    pending = children_;
  }
  const auto deadline = Clock::now() + limit;
  bool all = true;
  for (const auto& c : pending) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    all = ((*c).*wait)(std::max(left, std::chrono::milliseconds(0))) && all;
  }
  return all;
}

std::optional<WaitOutcome> CaptureChild::outcome() {
  std::lock_guard lock(state_->mutex);
  return state_->outcome;
}

std::string describe_wait_outcome(const WaitOutcome& outcome) {
  if (outcome) return fmt::format("wait status {} ({})", outcome->raw, outcome->describe());
  return fmt::format("wait failed: {}", outcome.error());
}

}  // namespace wendle::native_desktop
