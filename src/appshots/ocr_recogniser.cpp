/*
 * Starts, watches and ends one child process that keeps the text models loaded. A use notes the
 * time, starts the child if none is alive, and makes sure one idle timer is waiting; the timer, an
 * explicit stop and the destructor end the child through the same routine. The state sits behind
 * one mutex, which the functions ending in _locked expect to be held already.
 */
#include "appshots/ocr_recogniser.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <mutex>

#include "core/fd.h"
#include "core/process.h"
#include "core/runner.h"

namespace appshots {
namespace {

// Until the recogniser says "ready", ends, or `bound` passes.
void wait_for_ready(int fd, std::chrono::milliseconds bound) {
  if (fd < 0) return;
  const auto until = std::chrono::steady_clock::now() + bound;
  std::string said;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The cast rounds down, so less than a millisecond counts as none left. Returning here also
    // keeps a negative timeout, which means no limit, away from poll.
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    char buf[64];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    said.append(buf, static_cast<std::size_t>(got));
    // The first full line ends the wait; its words are not compared.
    if (said.find('\n') != std::string::npos) return;
  }
}

}  // namespace

struct OcrRecogniser::State {
  core::Workers* owner = nullptr;
  std::shared_ptr<core::Clock> clock;
  core::Clock::Duration idle_end{};
  std::mutex mutex;
  std::optional<core::Child> child;
  core::Clock::TimePoint last_use{};
  core::Workers::TimerId idle_timer = 0;

  core::Clock& time() const { return clock ? *clock : core::real_clock(); }

  std::optional<pid_t> alive_locked() {
    if (!child) return std::nullopt;
    auto ended = child->try_wait();
    // A failed query counts as ended too: the child is dropped, and the next use starts a new one.
    if (!ended || *ended) {
      child.reset();
      return std::nullopt;
    }
    return child->pid();
  }

  void stop_locked(std::chrono::milliseconds grace) {
    if (idle_timer != 0) {
      (void)owner->cancel(idle_timer);
      idle_timer = 0;
    }
    if (!child) return;
    // The whole group: what the recogniser started ends with it.
    if (!child->signal_group(SIGTERM)) (void)child->send_signal(SIGTERM);
    (void)core::wait_or_kill(*child, grace, core::real_clock(), std::chrono::milliseconds(10));
    child.reset();
  }

  // One timer at a time: a use while it waits only moves the last use, and
  // the timer waits again for what is left of the idle time.
  void arm_locked(core::Clock::Duration delay, const std::shared_ptr<State>& self) {
    // A weak pointer, so that a waiting timer does not keep the state alive once the recogniser is
    // gone.
    std::weak_ptr<State> weak = self;
    idle_timer = owner->after("vision-ocr idle", clock ? clock : std::shared_ptr<core::Clock>(),
                              delay, [weak] {
                                if (auto state = weak.lock()) state->on_idle_timer(state);
                              });
  }

  void on_idle_timer(const std::shared_ptr<State>& self) {
    std::lock_guard lock(mutex);
    idle_timer = 0;
    if (!alive_locked()) return;
    const auto idle = time().now() - last_use;
    // With an idle end of five minutes and uses at minutes 0 and 3, the timer fires at 5, finds 2
    // minutes idle, waits 3 more and ends the child at 8.
    if (idle >= idle_end) {
      stop_locked(std::chrono::seconds(2));
    } else {
      arm_locked(idle_end - idle, self);
    }
  }
};

OcrRecogniser::OcrRecogniser(core::Workers& owner, std::shared_ptr<core::Clock> clock, core::Clock::Duration idle_end)
    : state_(std::make_shared<State>()) {
  state_->owner = &owner;
  state_->clock = std::move(clock);
  state_->idle_end = idle_end;
}

OcrRecogniser::~OcrRecogniser() { stop(); }

std::optional<pid_t> OcrRecogniser::running() {
  std::lock_guard lock(state_->mutex);
  return state_->alive_locked();
}

core::Status OcrRecogniser::use(const std::filesystem::path& program) {
  std::lock_guard lock(state_->mutex);
  state_->last_use = state_->time().now();
  if (!state_->alive_locked()) {
    core::SpawnOptions options;
    options.program = program.string();
    options.args = {"--serve"};
    options.stdout_mode = core::OutputMode::Capture;
    options.die_with_shell = true;
    // Gives stop_locked a group to signal that holds only the recogniser and what it started.
    options.own_process_group = true;
    auto child = core::spawn(options);
    if (!child) return core::fail(child.error());
    core::UniqueFd said = child->take_stdout();
    state_->child = std::move(*child);
    // A request sent before it listens would find no recogniser and load
    // the models a second time; one sent after waits while it loads them.
    wait_for_ready(said.get(), kOcrRecogniserReadyWait);
  }
  if (state_->idle_timer == 0) state_->arm_locked(state_->idle_end, state_);
  return core::ok();
}

void OcrRecogniser::stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(state_->mutex);
  state_->stop_locked(grace);
}

OcrRecogniser& shell_ocr_recogniser() {
  // Built at the first call; its destructor stops a child that is still running at a normal exit.
  static OcrRecogniser recogniser;
  return recogniser;
}

}  // namespace appshots
