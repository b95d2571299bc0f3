#include "core/worker_pool.h"

#include <iostream>

namespace core {

WorkerPool::WorkerPool(std::string thread_name, std::size_t max_threads, Workers& owner)
    : owner_(owner), name_(std::move(thread_name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  std::vector<std::uint64_t> threads;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    threads = threads_;
  }
  wake_.notify_all();
  for (auto id : threads) (void)owner_.join(id, kPoolStopLimit);
}

bool WorkerPool::submit(std::function<void()> work) {
  // The owner may have begun its shutdown before it told this pool's threads.
  const bool owner_stopping = owner_.stopping();
  std::unique_lock lock(mutex_);
  if (stopping_ || owner_stopping) {
    lock.unlock();
    work = nullptr;  // outside the lock: it may answer a call
    return false;
  }
  queue_.push_back(std::move(work));
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    WorkerOptions options;
    options.on_stop = [this] {
      {
        std::lock_guard stop_lock(mutex_);
        stopping_ = true;
      }
      wake_.notify_all();
    };
    // Counted before it runs, so that the next submit sees it.
    ++live_;
    if (auto started = owner_.start(name_, [this] { run_worker(); }, std::move(options))) {
      threads_.push_back(*started);
    } else {
      --live_;
    }
  }
  if (live_ == 0) {
    // No thread will ever take it: late work, dropped outside the lock.
    auto items = std::move(queue_);
    queue_.clear();
    lock.unlock();
    items.clear();
    return false;
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      // Stopping, and nothing left to do.
      --live_;
      return;
    }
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

AsyncRuntime::AsyncRuntime(std::size_t task_threads, std::size_t blocking_threads, Workers& owner)
    : blocking_("wendle-blocking", blocking_threads, owner), tasks_("wendle-async", task_threads, owner) {}

bool AsyncRuntime::spawn(std::function<void()> task) {
  return tasks_.submit([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      std::cerr << "[async] " << describe_task_failure(std::current_exception()) << '\n';
    }
  });
}

}  // namespace core
