#pragma once
// The pools of worker threads: a pool that grows to a bound as work comes,
// and the async run time built on two of them. Like every executor they keep
// the late-work rule of core/workers.h.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "core/result.h"
#include "core/workers.h"

namespace core {

// A pool that starts threads on demand, up to `max_threads`, as workers of
// `owner`; queued work waits for a free thread beyond that. The owner's
// shutdown ends the threads once the work queued before it has run. Work
// items must not throw.
class WorkerPool {
 public:
  static constexpr std::chrono::milliseconds kPoolStopLimit{5000};

  WorkerPool(std::string thread_name, std::size_t max_threads, Workers& owner = workers());
  ~WorkerPool();  // finishes queued work, then waits (bounded) for every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False for late work (the shutdown has begun, or no thread will take it):
  // dropped, as every executor does (core/workers.h), even while one of the
  // pool's threads is still busy.
  bool submit(std::function<void()> work);
  std::size_t thread_count() const;

 private:
  void run_worker();

  Workers& owner_;
  std::string name_;
  std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::uint64_t> threads_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Describes an exception that ended a task, for the texts that report a
// failed worker.
std::string describe_task_failure(std::exception_ptr failure);

// Asynchronous commands run as one task per call on a small worker pool, and
// hand their blocking parts to a separate blocking pool so that a long wait
// never starves the other tasks.
class AsyncRuntime {
 public:
  AsyncRuntime(std::size_t task_threads = 16, std::size_t blocking_threads = 64, Workers& owner = workers());

  // Queues `task`: nobody waits for it or cancels it. An exception
  // escaping the task is reported on standard error and goes no further.
  // False for late work, which is dropped.
  bool spawn(std::function<void()> task);

  // Runs `work` on the blocking pool and waits for its value. A worker that
  // ends by an exception answers the failure's description as the error.
  template <class F>
  auto run_blocking(F&& work) -> Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    const bool taken = blocking_.submit([promise, work = std::forward<F>(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          promise->set_value();
        } else {
          promise->set_value(work());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!taken) return fail(ErrorKind::late, std::string(kLateWorkError));
    try {
      if constexpr (std::is_void_v<R>) {
        future.get();
        return {};
      } else {
        return future.get();
      }
    } catch (const std::future_error& e) {
      // Dropped unrun in the queue, as late work.
      if (e.code() == std::future_errc::broken_promise) return fail(ErrorKind::late, std::string(kLateWorkError));
      return fail(describe_task_failure(std::current_exception()));
    } catch (...) {
      return fail(describe_task_failure(std::current_exception()));
    }
  }

 private:
  // Declared first so it is destroyed last: draining tasks may still need it.
  WorkerPool blocking_;
  WorkerPool tasks_;
};

}  // namespace core
