/*
 * Runs an outside program to its end while collecting what it writes. The child is spawned with
 * captured output, an OutputPump drains the pipes on a thread of its own, and the calling thread
 * waits for the child, so a program that fills a pipe does not block for good. Under a limit the
 * wait goes through wait_or_kill, which polls and, once time is up, kills. Stop the pump before
 * taking its texts, since stop() joins the thread that writes them.
 */
#include "core/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <thread>

#include "core/fd.h"
#include "core/process.h"
#include "core/text.h"
#include "core/workers.h"

namespace core {
namespace {


// Reads a child's standard output and error on a thread of its own until
// both end or it is told the child has ended, then takes what is left.
class OutputPump {
 public:
  OutputPump(UniqueFd out, UniqueFd err) : out_(std::move(out)), err_(std::move(err)) {
    int fds[2];
    // When no wake pipe can be made the pump still works: run() then polls with a 50 ms timeout
    // and looks at stopping_ after each round.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_.reset(fds[0]);
      wake_write_.reset(fds[1]);
    }
    // Started last, once the wake pipe is in place, as run() reads these members at once.
    thread_ = std::thread([this] { run(); });
  }
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;
  ~OutputPump() { stop(); }

  // Call once the child has been reaped: everything it wrote is in the pipes.
  void stop() {
    // A second call finds the thread already joined and returns, so the destructor may follow an
    // explicit stop().
    if (!thread_.joinable()) return;
    if (wake_write_) {
      const char c = 1;
      [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
    } else {
      stopping_ = true;
    }
    thread_.join();
  }

  std::string take_out() { return std::move(out_text_); }
  std::string take_err() { return std::move(err_text_); }

 private:
  void run() {
    set_current_thread_name("cmd-output");
    // An exception that left the thread's function would end the whole process. Caught here, it
    // only ends the reading, and the text gathered so far is kept.
    try {
      bool out_open = out_.valid(), err_open = err_.valid();
      while (out_open || err_open) {
        pollfd fds[3];
        nfds_t n = 0;
        int out_idx = -1, err_idx = -1, wake_idx = -1;
        // Only open streams are polled: a pipe at end of file reports POLLHUP every time and would
        // make the loop spin. Slots are filled without gaps, so with only standard error open
        // err_idx is 0 and wake_idx is 1, while out_idx stays -1.
        if (out_open) { out_idx = static_cast<int>(n); fds[n++] = {out_.get(), POLLIN, 0}; }
        if (err_open) { err_idx = static_cast<int>(n); fds[n++] = {err_.get(), POLLIN, 0}; }
        if (wake_read_) { wake_idx = static_cast<int>(n); fds[n++] = {wake_read_.get(), POLLIN, 0}; }
        const int timeout = wake_read_ ? -1 : 50;
        const int r = ::poll(fds, n, timeout);
        if (r < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // Any event counts, not just POLLIN: a closed write end can show as POLLHUP alone, and
        // drain_fd then returns false, which takes the stream out of the next round.
        if (out_idx >= 0 && fds[out_idx].revents != 0) out_open = drain_fd(out_.get(), out_text_);
        if (err_idx >= 0 && fds[err_idx].revents != 0) err_open = drain_fd(err_.get(), err_text_);
        if ((wake_idx >= 0 && fds[wake_idx].revents != 0) || stopping_) {
          // The child has ended: take what it left and stop, even if a
          // process it started keeps the pipes open.
          if (out_open) drain_fd(out_.get(), out_text_);
          if (err_open) drain_fd(err_.get(), err_text_);
          break;
        }
      }
    } catch (...) {
    }
    out_.reset();
    err_.reset();
  }

  UniqueFd out_, err_, wake_read_, wake_write_;
  std::atomic<bool> stopping_{false};
  std::string out_text_, err_text_;
  std::thread thread_;
};

std::string valid_or_empty(std::string text) { return is_valid_utf8(text) ? std::move(text) : std::string(); }

}  // namespace

Result<CommandOutput> run_to_completion(std::string_view program, const std::vector<std::string>& args,
                                        const RunOptions& run) {
  SpawnOptions options;
  options.program = std::string(program);
  options.args = args;
  options.env = run.env;
  options.stdin_mode = run.stdin_data ? StdinMode::Pipe : StdinMode::Null;
  options.stdout_mode = OutputMode::Capture;
  options.stderr_mode = OutputMode::Capture;
  // A program killed at its limit takes what it started with it.
  options.own_process_group = run.limit.has_value();
  auto child = spawn(options);
  if (!child) return fail(child.error());
  // The pump runs before the input is written: a program that echoes its input could otherwise
  // fill its output pipe and stop reading, leaving both sides waiting for each other.
  OutputPump pump(child->take_stdout(), child->take_stderr());
  if (run.stdin_data) {
    // A program that exits without reading its input makes this fail with
    // EPIPE; its exit status tells the rest.
    (void)child->write_stdin(*run.stdin_data);
    // A program that reads its input to the end sees that end only once this descriptor is closed.
    child->close_stdin();
  }
  if (run.limit) {
    const StopToken stop = run.end_at_worker_stop ? current_stop_token() : StopToken();
    auto ended = wait_or_kill(*child, *run.limit, run.clock ? *run.clock : real_clock(), run.poll, &stop);
    pump.stop();
    if (!ended.status) return fail(ended.kill_error.empty() ? ended.wait_error : ended.kill_error);
    return CommandOutput{*ended.status, pump.take_out(), pump.take_err(), ended.killed};
  }
  auto status = child->wait();
  pump.stop();
  if (!status) return std::unexpected(status.error());
  return CommandOutput{*status, pump.take_out(), pump.take_err()};
}

WaitOrKill wait_or_kill(Child& child, std::chrono::nanoseconds limit, Clock& clock, std::chrono::milliseconds poll,
                        const StopToken* stop) {
  WaitOrKill ended;
  const auto start = clock.now();
  // Each round polls the child before it reads the clock, so a child that has already ended gives
  // its own status even with a limit of zero. With a limit of 120 ms and a poll of 50 ms the
  // rounds fall at about 0, 50, 100 and 150 ms, and the kill comes at 150.
  for (;;) {
    if (auto reaped = child.reaped()) {
      ended.status = *reaped;
      return ended;
    }
    auto polled = child.try_wait();
    if (!polled) {
      ended.wait_error = polled.error().text();
      return ended;
    }
    if (*polled) {
      ended.status = **polled;
      return ended;
    }
    // A clock that went back counts as no time passed.
    const auto now = clock.now();
    if (now >= start && now - start >= limit) break;
    if (stop) {
      if (!stop->sleep_for(clock, poll)) break;
    } else {
      clock.sleep_for(poll);
    }
  }
  ended.killed = true;
  if (!child.signal_group(SIGKILL)) {
    if (auto sent = child.send_signal(SIGKILL); !sent) {
      ended.kill_error = sent.error().text();
      return ended;
    }
  }
  // SIGKILL cannot be caught or ignored, so the child need not cooperate to end. If it ended by
  // itself just before the signal, `killed` stays true while the status shows its own end.
  if (auto status = child.wait()) {
    ended.status = *status;
  } else {
    ended.wait_error = status.error().text();
  }
  return ended;
}

EnvBlock c_locale_env() { return EnvBlock::inherit().set("LC_ALL", "C"); }

Result<std::string> run_command_with_timeout(std::string_view program, const std::vector<std::string>& args,
                                             std::uint64_t limit_secs, Clock& clock) {
  return run_command_with_timeout(program, args, limit_secs, clock, TimedRun{});
}

Result<std::string> run_command_with_timeout(std::string_view program, const std::vector<std::string>& args,
                                             std::uint64_t limit_secs, Clock& clock, const TimedRun& extra) {
  SpawnOptions options;
  options.program = std::string(program);
  options.args = args;
  options.env = extra.env;
  options.stdin_mode = StdinMode::Inherit;
  options.stdout_mode = OutputMode::Capture;
  options.stderr_mode = OutputMode::Capture;
  // A program killed at its limit takes what it started with it: a helper
  // script's own children would otherwise run on, holding its output open.
  options.own_process_group = true;
  auto child = spawn(options);
  // The Error itself is passed, not its text, so that fail() finds its kind among the arguments
  // and keeps it.
  if (!child) return fail("Failed to run {}: {}", program, child.error());

  OutputPump pump(child->take_stdout(), child->take_stderr());
  // Nanoseconds are counted here in a signed 64-bit number, which holds at most 9,223,372,036
  // whole seconds. Larger limits are cut to that before the multiplication, which would otherwise
  // overflow; a limit of 2 becomes 2,000,000,000.
  constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  const auto limit = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(limit_secs, max_secs)) * 1'000'000'000);

  const StopToken stop = extra.end_at_worker_stop ? current_stop_token() : StopToken();
  auto ended = wait_or_kill(*child, limit, clock, kCommandPollInterval, &stop);
  if (!ended.status) {
    pump.stop();
    if (ended.killed) return fail(ErrorKind::timed_out, "{} timed out after {}s", program, limit_secs);
    return fail("Failed to wait for {}: {}", program, ended.wait_error);
  }
  // Checked before the status, so a program that exited with 0 between the last poll and the
  // signal still counts as timed out.
  if (ended.killed) {
    pump.stop();
    return fail(ErrorKind::timed_out, "{} timed out after {}s", program, limit_secs);
  }
  const ExitStatus status = *ended.status;

  pump.stop();
  const std::string out = valid_or_empty(pump.take_out());
  const std::string err = valid_or_empty(pump.take_err());
  if (status.success()) return std::string(trim_unicode_whitespace(out));
  // Passed as a plain std::string, so braces in the program's own message are not read as a format
  // pattern.
  if (auto e = trim_unicode_whitespace(err); !e.empty()) return fail(std::string(e));
  if (auto o = trim_unicode_whitespace(out); !o.empty()) return fail(std::string(o));
  return fail("{} exited with status {}", program, status.describe());
}

}  // namespace core
