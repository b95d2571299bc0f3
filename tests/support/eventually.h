#pragma once
// Waiting in tests: polls a condition against the real clock. The limit is a
// bound on how long a test waits for another thread or process to get there,
// never a delay of the code under test; the condition is asked once more at
// the limit, so a slow poll cannot turn a late truth into a failure.
#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testing_support
