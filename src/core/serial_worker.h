#pragma once
// A named worker thread that runs tasks one at a time, in the order they were
// submitted: what is queued behind a slow task waits for it, and no two tasks
// ever run at once. The thread starts with the first task, through the
// process's worker owner, which also stops it at shutdown; a stop refuses new
// tasks, drops those not yet begun (their destructors run, so a call they
// carry is answered) and joins the thread within a bound.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/workers.h"

namespace core {

class SerialWorker {
 public:
  explicit SerialWorker(std::string name, Workers& owner = workers());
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
  Workers& owner_;
  std::string name_;
  std::shared_ptr<State> state_;
};

}  // namespace core
