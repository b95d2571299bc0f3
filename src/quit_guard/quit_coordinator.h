#pragma once
// The one record through which every way out of the application agrees on a
// single quit at a time. Shared by reference count, managed as state, and
// read and changed from any thread; it holds only atomic flags, all clear at
// the start.
#include <atomic>

namespace wendle {

struct QuitCoordinator {
  std::atomic<bool> watchdog_started{false};
  std::atomic<bool> quit_in_progress{false};
  std::atomic<bool> allow_next_quit{false};  // one-shot
  std::atomic<bool> power_off{false};
  std::atomic<bool> update_shutdown{false};
  std::atomic<bool> signal_exit{false};
  std::atomic<bool> stop_intent_landed{false};
  std::atomic<bool> terminate_reply_pending{false};
};

}  // namespace wendle
