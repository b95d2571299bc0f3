/*
 * Submitters push jobs under the mutex and one worker pops them in order, running each with the
 * mutex released so that a job can submit more work. Closing refuses new jobs, but the worker
 * leaves only once its queue is empty, so jobs accepted earlier still run.
 */
#include "echotap/serial_queue.h"

#include <pthread.h>

#include <future>

namespace echotap {

SerialQueue::SerialQueue(std::string thread_name) : name_(std::move(thread_name)) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }
}

void SerialQueue::ensure_worker() {
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    ensure_worker();
    work_.push_back(std::move(work));
  }
  cv_.notify_all();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (on_queue()) {
    work();
    return;
  }
  // The job borrows work and done from this call's frame, so the call must not return before the
  // job has run.
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    ensure_worker();
    work_.push_back([&work, &done] {
      work();
      done.set_value();
    });
  }
  cv_.notify_all();
  finished.wait();
}

bool SerialQueue::on_queue() const {
  std::lock_guard lock(mutex_);
  return worker_.joinable() && worker_.get_id() == std::this_thread::get_id();
}

void SerialQueue::drain() {
  sync([] {});
}

void SerialQueue::run() {
  // Linux limits a thread name to 15 characters and rejects a longer one.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !work_.empty(); });
    if (work_.empty()) return;
    auto work = std::move(work_.front());
    work_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace echotap
