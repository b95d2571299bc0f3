/*
 * Runs tasks one at a time, in the order they were submitted, on a single Workers thread that the
 * first submit starts. Submitters, that thread, the watchdog's timer and the owner's stop callback
 * meet in one State under its mutex; the timer and the callback hold it weakly, so they do not
 * keep it alive. Tasks dropped unrun are destroyed outside the lock, as that may run other code. A
 * stop is final: queued tasks are dropped and later submits refused.
 */
#include "core/serial_worker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/result.h"

namespace core {

struct SerialWorker::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<SerialTask> tasks;
  Workers* owner = nullptr;
  std::optional<SerialWatchdog> watchdog;
  Workers::WorkerId worker = 0;
  std::thread::id thread_id;
  // The task that runs now, counted from the first.
  std::uint64_t serial = 0;
  bool running = false;
  std::string running_name;
  // The running task is past the watchdog's limit: new tasks are refused.
  bool overdue = false;
  std::string overdue_error;
  bool started = false;
  bool stopping = false;
  bool finished = false;
  // A stop already waited for the thread and gave up: it ends on its own.
  bool left = false;
};

SerialWorker::SerialWorker(std::string name, Workers& owner)
    : owner_(owner), name_(std::move(name)), state_(std::make_shared<State>()) {
  state_->owner = &owner_;
}

SerialWorker::SerialWorker(std::string name, SerialWatchdog watchdog, Workers& owner)
    : SerialWorker(std::move(name), owner) {
  state_->watchdog = std::move(watchdog);
}

SerialWorker::~SerialWorker() { (void)stop_and_join(kDefaultStopLimit); }

bool SerialWorker::submit(std::function<void()> task) { return submit(SerialTask{{}, std::move(task), {}}); }

bool SerialWorker::submit(SerialTask task) {
  // The owner may have begun its shutdown before it told this worker.
  const bool owner_stopping = owner_.stopping();
  std::unique_lock lock(state_->mutex);
  if (state_->stopping || owner_stopping) {
    lock.unlock();
    task = {};  // outside the lock: it may answer a call
    return false;
  }
  if (state_->overdue) {
    // Copied while the lock is held, as the text may change after the unlock; `refuse` then runs
    // without the lock.
    const std::string error = state_->overdue_error;
    lock.unlock();
    if (task.refuse) task.refuse(error);
    task = {};
    return false;
  }
  state_->tasks.push_back(std::move(task));
  if (state_->started) {
    lock.unlock();
    state_->wake.notify_one();
    return true;
  }
  // The owner's shutdown stops this worker as it stops every other one.
  WorkerOptions options;
  options.on_stop = [weak = std::weak_ptr<State>(state_)] {
    auto state = weak.lock();
    if (!state) return;
    // Dropped like a stop of its own drops them, so their calls are answered.
    std::deque<SerialTask> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->stopping = true;
      dropped.swap(state->tasks);
    }
    state->wake.notify_all();
  };
  // The lock stays held across the start. The new thread waits for it in run(), so `worker` and
  // `started` are set before the first task runs, and two first submits cannot start two threads.
  auto started = owner_.start(name_, [state = state_, name = name_] { run(state, name); }, std::move(options));
  if (started) {
    state_->worker = *started;
    state_->started = true;
    return true;
  }
  std::cerr << name_ << ": worker thread could not start: " << started.error() << '\n';
  // `started` is still false, so a later submit tries the start again. The tasks dropped here are
  // destroyed without a call to their `refuse`.
  std::deque<SerialTask> dropped;
  dropped.swap(state_->tasks);
  lock.unlock();
  return false;
}

bool SerialWorker::stop_and_join(std::chrono::milliseconds limit) {
  std::deque<SerialTask> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->tasks);
  const bool self = state_->started && std::this_thread::get_id() == state_->thread_id;
  const bool started = state_->started;
  const bool left = state_->left;
  const Workers::WorkerId worker = state_->worker;
  lock.unlock();
  state_->wake.notify_all();
  // Cleared before the join, so whoever waits on a dropped task does not also wait for the running
  // one.
  dropped.clear();
  // The thread cannot join itself; it ends once this task returns.
  if (self) return false;
  if (!started) return true;
  // An earlier call already spent its limit on the join. This one does not wait; it only tells
  // whether run() has reached its end since.
  if (left) {
    lock.lock();
    return state_->finished;
  }
  if (owner_.join(worker, limit)) return true;
  std::cerr << name_ << ": a task still runs after " << limit.count() << " ms; the worker is left to end\n";
  lock.lock();
  state_->left = true;
  return false;
}

bool SerialWorker::on_worker_thread() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && std::this_thread::get_id() == state_->thread_id;
}

void SerialWorker::run(const std::shared_ptr<State>& state, const std::string& name) {
  std::unique_lock lock(state->mutex);
  state->thread_id = std::this_thread::get_id();
  for (;;) {
    state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
    if (state->stopping) break;
    SerialTask task = std::move(state->tasks.front());
    state->tasks.pop_front();
    const std::uint64_t serial = ++state->serial;
    state->running = true;
    state->running_name = task.name;
    lock.unlock();
    Workers::TimerId timer = 0;
    if (state->watchdog) {
      timer = state->owner->after(name + " watchdog", state->watchdog->clock, state->watchdog->limit,
                                  [weak = std::weak_ptr<State>(state), name, serial] {
                                    if (auto held = weak.lock()) overdue(held, name, serial);
                                  });
    }
    // An exception ends only the task that threw it; the loop goes on with the next one.
    try {
      task.run();
    } catch (const std::exception& e) {
      std::cerr << name << ": a task failed: " << e.what() << '\n';
    } catch (...) {
      std::cerr << name << ": a task failed\n";
    }
    // Destroyed while `running` is still true and the timer still set, so the time its destruction
    // takes counts towards the limit.
    task = {};
    if (timer != 0) (void)state->owner->cancel(timer);
    lock.lock();
    state->running = false;
    // Submits are accepted again once the slow task is over.
    state->overdue = false;
  }
  state->finished = true;
}

void SerialWorker::overdue(const std::shared_ptr<State>& state, const std::string& name, std::uint64_t task) {
  std::deque<SerialTask> refused;
  std::string report;
  std::string error;
  {
    std::lock_guard lock(state->mutex);
    // The timer can fire just as its task ends. If it was set for task 7 and task 8 now runs, the
    // numbers differ and nothing is refused; `running` covers the gap between two tasks.
    if (!state->running || state->serial != task || state->stopping) return;
    const SerialWatchdog& watchdog = *state->watchdog;
    const std::string& running = state->running_name;
    report = watchdog.report_text ? watchdog.report_text(running) : fmt::format("{} has run past its limit", running);
    error = watchdog.refusal_text ? watchdog.refusal_text(running) : report;
    state->overdue = true;
    state->overdue_error = error;
    // Tasks queued behind the slow one are refused too instead of waiting for it; the slow one
    // itself is not interrupted.
    refused.swap(state->tasks);
  }
  std::cerr << name << ": " << report << '\n';
  for (auto& t : refused) {
    if (t.refuse) t.refuse(error);
    t = {};
  }
}

}  // namespace core
