#include "core/serial_worker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

namespace core {

struct SerialWorker::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  Workers::WorkerId worker = 0;
  std::thread::id thread_id;
  bool started = false;
  bool stopping = false;
  bool finished = false;
  // A stop already waited for the thread and gave up: it ends on its own.
  bool left = false;
};

SerialWorker::SerialWorker(std::string name, Workers& owner)
    : owner_(owner), name_(std::move(name)), state_(std::make_shared<State>()) {}

SerialWorker::~SerialWorker() { (void)stop_and_join(kDefaultStopLimit); }

bool SerialWorker::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) {
    lock.unlock();
    task = nullptr;  // outside the lock: it may answer a call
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
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->stopping = true;
      dropped.swap(state->tasks);
    }
    state->wake.notify_all();
  };
  auto started = owner_.start(name_, [state = state_, name = name_] { run(state, name); }, std::move(options));
  if (started) {
    state_->worker = *started;
    state_->started = true;
    return true;
  }
  std::cerr << name_ << ": worker thread could not start: " << started.error() << '\n';
  std::deque<std::function<void()>> dropped;
  dropped.swap(state_->tasks);
  lock.unlock();
  return false;
}

bool SerialWorker::stop_and_join(std::chrono::milliseconds limit) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->tasks);
  const bool self = state_->started && std::this_thread::get_id() == state_->thread_id;
  const bool started = state_->started;
  const bool left = state_->left;
  const Workers::WorkerId worker = state_->worker;
  lock.unlock();
  state_->wake.notify_all();
  dropped.clear();
  // The thread cannot join itself; it ends once this task returns.
  if (self) return false;
  if (!started) return true;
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
    std::function<void()> task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::cerr << name << ": a task failed: " << e.what() << '\n';
    } catch (...) {
      std::cerr << name << ": a task failed\n";
    }
    task = nullptr;
    lock.lock();
  }
  state->finished = true;
}

}  // namespace core
