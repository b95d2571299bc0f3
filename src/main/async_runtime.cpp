#include "main/async_runtime.h"

#include <pthread.h>

#include <iostream>

namespace wendle {

WorkerPool::WorkerPool(std::string thread_name, std::size_t max_threads)
    : name_(std::move(thread_name)), max_threads_(max_threads == 0 ? 1 : max_threads) {
  // Linux limits thread names to 15 characters.
  if (name_.size() > 15) name_.resize(15);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(work));
  // While stopping, the threads that exist drain the queue; the thread list
  // is being joined and must not grow.
  if (!stopping_ && idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { run_worker(); });
  }
  lock.unlock();
  wake_.notify_one();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::run_worker() {
  pthread_setname_np(pthread_self(), name_.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to do
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

std::string describe_task_failure(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return fmt::format("task panicked: {}", e.what());
  } catch (...) {
  }
  return "task panicked";
}

AsyncRuntime::AsyncRuntime(std::size_t task_threads, std::size_t blocking_threads)
    : blocking_("wendle-blocking", blocking_threads), tasks_("wendle-async", task_threads) {}

void AsyncRuntime::spawn(std::function<void()> task) {
  tasks_.submit([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      std::cerr << "[async] " << describe_task_failure(std::current_exception()) << '\n';
    }
  });
}

AsyncRuntime& shell_async_runtime() {
  // Never destroyed: detached tasks may still run while the process exits.
  static AsyncRuntime* runtime = new AsyncRuntime();
  return *runtime;
}

}  // namespace wendle
