/*
 * Hands submitted tasks to one detached thread that the first submit starts and that takes them
 * from the front of a shared deque, so later submits only push and wake it.
 */
#include "native_desktop/voice_serial_queue.h"

#include <iostream>
#include <thread>
#include <utility>

#include "core/thread_name.h"

namespace wendle::native_desktop {

SerialQueue::SerialQueue(std::string thread_name)
    : name_(std::move(thread_name)), state_(std::make_shared<State>()) {}

void SerialQueue::submit(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    // The first submit swaps false for true and starts the worker; the next gets true back and
    // returns below.
    start = !std::exchange(state_->worker_started, true);
  }
  state_->wake.notify_one();
  if (!start) return;
  try {
    std::thread(run, state_, name_).detach();
  } catch (const std::system_error& e) {
    // Without a worker the task runs here rather than never.
    std::cerr << name_ << ": worker thread could not start: " << e.what() << '\n';
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(state_->mutex);
      state_->worker_started = false;
      tasks.swap(state_->tasks);
    }
    // Runs outside the lock, so a task may itself call submit.
    for (auto& t : tasks) t();
  }
}

void SerialQueue::run(std::shared_ptr<State> state, std::string name) {
  core::set_current_thread_name(name);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return !state->tasks.empty(); });
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    task();
  }
}

}  // namespace wendle::native_desktop
