#pragma once
// The one owner of the process's background work. Every worker thread and
// every timer is started here, by name; at shutdown each worker is told to
// stop and joined within a bounded time, and a worker that does not end in
// time is reported and left to the exit watchdog. Timers share one timer
// thread and wait on the clock they were given (and hold), never as a
// sleeping thread each.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace core {

struct WorkerStop;

// What a worker sees of the shutdown.
class StopToken {
 public:
  StopToken() = default;
  bool stop_requested() const;
  // Waits `d` on `clock`, and returns false as soon as a stop is requested
  // (at once when it already was). A clock that does not run in real time
  // passes the time its own way; the stop is looked at after it.
  bool sleep_for(Clock& clock, Clock::Duration d) const;

 private:
  friend class Workers;
  friend StopToken current_stop_token();
  explicit StopToken(std::shared_ptr<WorkerStop> stop) : stop_(std::move(stop)) {}
  std::shared_ptr<WorkerStop> stop_;
};

// The stop token of the worker running on this thread; one that never stops
// on any other thread.
StopToken current_stop_token();
// `current_stop_token().sleep_for(clock, d)`: a worker's loop pause that ends
// at shutdown.
bool sleep_unless_stopped(Clock& clock, Clock::Duration d);

struct WorkerOptions {
  // Called once, from the thread that asks the stop, for a worker blocked in
  // something the stop flag cannot reach (a poll, an accept, a wait).
  std::function<void()> on_stop;
  // Stopped and joined only after every other worker has ended (a thread
  // whose end takes something with it, such as the children tied to it).
  bool last = false;
};

struct ShutdownReport {
  std::vector<std::string> joined;
  // Still running when the bound had passed: left to the exit watchdog.
  std::vector<std::string> left;
};

class Workers {
 public:
  using Body = std::move_only_function<void(const StopToken&)>;
  using TimerId = std::uint64_t;
  using WorkerId = std::uint64_t;

  Workers();
  // Shuts down with a bound of ten seconds when that has not happened yet.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts a named worker thread (the name is also the thread's name, cut to
  // what Linux keeps). Fails once shutdown has begun, or when no thread can
  // be started. An exception leaving the body is reported on standard error.
  Result<WorkerId> start(std::string name, Body body, WorkerOptions options = {});
  Result<WorkerId> start(std::string name, std::move_only_function<void()> body, WorkerOptions options = {});
  // Waits up to `bound` for one worker to end and its thread to be joined;
  // false when it is still running then. Never from the worker itself.
  bool join(WorkerId id, std::chrono::milliseconds bound);

  // Runs `action` on the timer thread once `delay` has passed on `clock`
  // (the real clock when null). The timer holds the clock until it fires or
  // is dropped, so a test's clock outlives every timer counted on it.
  // Returns 0 (and never runs it) once shutdown has begun.
  TimerId after(std::string name, std::shared_ptr<Clock> clock, Clock::Duration delay, std::function<void()> action);
  // Forgets a timer that has not fired; false when it fired, runs or is gone.
  bool cancel(TimerId id);

  // Tells every worker to stop, drops the timers that have not fired, and
  // joins the workers that end within `bound` (the "last" ones after all the
  // others). Later calls report nothing more.
  ShutdownReport shutdown(std::chrono::milliseconds bound);

  // Joins the workers that have ended since the last start or join.
  void reap();

  bool stopping() const;
  // The names of the workers still running, in start order.
  std::vector<std::string> running() const;
  std::size_t pending_timers() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The process's owner: created on first use, never destroyed (its threads
// are joined by the shutdown, not by static destructors; the process's exit
// joins the ones that ended by then, for a program that never shut it down).
Workers& workers();

// The one rule for late work, whatever the executor (a worker pool and the
// async run time, core/worker_pool.h; a serial worker; a thread of its own
// per task): work handed in once the executor has stopped (its owner's
// shutdown has begun), or that no thread can take, is not run, even while
// one of the executor's threads is still busy. It is destroyed on the thread
// that handed it in, outside the executor's locks, so that an answer it
// carries (an `IpcReply`, a promise) is given as dropped, and the hand-in
// answers false (or `kLateWorkError`).
inline constexpr std::string_view kLateWorkError = "the shell is shutting down: work not run";

// Runs `work` on a worker thread of its own named `name`; late work is
// dropped as above. False when it was dropped.
bool run_detached(std::string name, std::move_only_function<void()> work, Workers& owner = workers());

}  // namespace core
