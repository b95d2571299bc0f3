#pragma once
// One worker thread that runs tasks one at a time in the order given. The
// thread starts with the first task and is detached: a task that waits for a
// child (up to the start limit) never holds up the process's exit.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace wendle::native_desktop {

class SerialQueue {
 public:
  explicit SerialQueue(std::string thread_name);
  // Tasks must not throw.
  void submit(std::function<void()> task);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool worker_started = false;
  };
  static void run(std::shared_ptr<State> state, std::string name);

  std::string name_;
  std::shared_ptr<State> state_;
};

}  // namespace wendle::native_desktop
