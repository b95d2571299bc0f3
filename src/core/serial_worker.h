#pragma once
// A named worker thread that runs tasks one at a time, in the order they were
// submitted: what is queued behind a slow task waits for it, and no two tasks
// ever run at once. The thread starts with the first task, through the
// process's worker owner, which also stops it at shutdown; a stop refuses new
// tasks, drops those not yet begun (their destructors run, so a call they
// carry is answered) and joins the thread within a bound.
//
// With a watchdog, one task cannot hold the queue for ever: once a task has
// run past the limit it is reported once on standard error, and the tasks
// queued behind it, and those submitted while it still runs, are refused
// with the watchdog's text instead of waiting. The queue serves again when
// the task ends.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/workers.h"

namespace core {

struct SerialWatchdog {
  Clock::Duration limit{};
  std::shared_ptr<Clock> clock;  // the real clock when null
  // What is said of the task of that name once it has run past the limit:
  // the line on standard error (after the worker's name), and the error of
  // every task refused while it runs.
  std::function<std::string(std::string_view task)> report_text;
  std::function<std::string(std::string_view task)> refusal_text;
};

struct SerialTask {
  std::string name;  // what the watchdog reports
  std::function<void()> run;
  // Called instead of `run`, with the watchdog's text, when the task is
  // refused; the task is destroyed either way.
  std::function<void(const std::string& error)> refuse;
};

class SerialWorker {
 public:
  explicit SerialWorker(std::string name, Workers& owner = workers());
  SerialWorker(std::string name, SerialWatchdog watchdog, Workers& owner = workers());
  // Stops and joins with `kDefaultStopLimit`.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  static constexpr std::chrono::milliseconds kDefaultStopLimit{5000};

  const std::string& name() const { return name_; }

  // Queues `task` behind every task submitted before it. False once the
  // worker is stopping, or when its thread cannot start: `task` is then
  // destroyed without running. A task that throws is reported on standard
  // error; the tasks behind it still run.
  bool submit(std::function<void()> task);
  // The same for a named task; also false when the watchdog refuses it
  // because the running task is past its limit.
  bool submit(SerialTask task);

  // Refuses new tasks, drops the queued ones and waits up to `limit` for the
  // running task to end. True when the thread has ended (or never started);
  // false when the task outlasted the bound: the thread is then left to end
  // on its own (the owner still joins it), and later calls do not wait again.
  // From a task of this worker it only refuses and drops.
  bool stop_and_join(std::chrono::milliseconds limit);

  // True on this worker's own thread.
  bool on_worker_thread() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state, const std::string& name);
  static void overdue(const std::shared_ptr<State>& state, const std::string& name, std::uint64_t task);
  Workers& owner_;
  std::string name_;
  std::shared_ptr<State> state_;
};

}  // namespace core
