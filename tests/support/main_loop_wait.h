#pragma once
// Waiting on the GLib main thread: turns the default main context until a
// condition holds, so that what the condition waits for (a D-Bus answer, an X
// event, a child's exit watch) can arrive. The limit is a bound on how long a
// test waits, never a delay of the code under test.
#include <glib.h>

#include <chrono>
#include <functional>

namespace testing_support {

// Holds the default main context while it lives, as a running loop holds
// it: a task posted from another thread then waits for this thread instead
// of running on its own thread at once (which it does only while no loop
// holds the context). A test whose observers are called through the main
// thread holds it from before it starts them.
class HeldMainContext {
 public:
  HeldMainContext() : owner_(g_main_context_acquire(nullptr)) {}
  ~HeldMainContext() {
    if (owner_) g_main_context_release(nullptr);
  }
  HeldMainContext(const HeldMainContext&) = delete;
  HeldMainContext& operator=(const HeldMainContext&) = delete;

 private:
  bool owner_;
};

inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A blocking iteration returns at least this often, so the deadline is seen.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = true;
  {
    const HeldMainContext held;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        met = false;
        break;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  g_source_remove(tick);
  return met;
}

}  // namespace testing_support
