#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace echotap {

// One worker thread running submitted work in order. The worker starts with
// the first submission, so a queue can exist before the process has blocked
// its termination signals.
class SerialQueue {
 public:
  explicit SerialQueue(std::string thread_name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work);
  // Runs `work` on the queue and waits; runs it inline when already there.
  void sync(const std::function<void()>& work);
  bool on_queue() const;
  // Waits until everything submitted so far has run.
  void drain();

 private:
  void ensure_worker();
  void run();

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace echotap
