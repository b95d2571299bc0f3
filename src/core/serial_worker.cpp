#include "core/serial_worker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/thread_name.h"

namespace core {

struct SerialWorker::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::function<void()>> tasks;
  std::thread thread;
  std::thread::id thread_id;
  bool started = false;
  bool stopping = false;
  bool finished = false;
};

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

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
  try {
    state_->thread = std::thread([state = state_, name = name_] { run(state, name); });
    state_->thread_id = state_->thread.get_id();
    state_->started = true;
    return true;
  } catch (const std::system_error& e) {
    std::cerr << name_ << ": worker thread could not start: " << e.what() << '\n';
    std::deque<std::function<void()>> dropped;
    dropped.swap(state_->tasks);
    lock.unlock();
    return false;
  }
}

bool SerialWorker::stop_and_join(std::chrono::milliseconds limit) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->tasks);
  const bool self = state_->started && std::this_thread::get_id() == state_->thread_id;
  lock.unlock();
  state_->wake.notify_all();
  dropped.clear();
  lock.lock();
  if (self) {
    // The thread cannot join itself; it ends once this task returns.
    if (state_->thread.joinable()) state_->thread.detach();
    return false;
  }
  if (!state_->thread.joinable()) return !state_->started || state_->finished;
  const bool finished = state_->ended.wait_for(lock, limit, [&] { return state_->finished; });
  std::thread thread = std::move(state_->thread);
  lock.unlock();
  if (finished) {
    thread.join();
  } else {
    std::cerr << name_ << ": a task still runs after " << limit.count() << " ms; the worker is left to end\n";
    thread.detach();
  }
  return finished;
}

bool SerialWorker::on_worker_thread() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && std::this_thread::get_id() == state_->thread_id;
}

void SerialWorker::run(const std::shared_ptr<State>& state, const std::string& name) {
  core::set_current_thread_name(name);
  std::unique_lock lock(state->mutex);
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
  state->ended.notify_all();
}

}  // namespace core
