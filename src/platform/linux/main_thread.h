#pragma once
// How the Linux services reach the GTK main thread.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "core/result.h"
#include "platform/application.h"

namespace platform::linux_gtk {

// The one record of which thread runs the GTK main loop, set by whoever
// initialises GTK (the application, or a test driving its own loop).
void mark_current_thread_as_main();
bool on_main_thread();

// The one way onto the main thread: tasks queued to the GLib default context,
// run there in order. GLib never runs or frees a queued source once nobody
// iterates the context, so `close` (at the loop's end) drops every task still
// waiting, which releases whatever waits on it, and refuses later ones.
class MainLoopQueue {
 public:
  static std::shared_ptr<MainLoopQueue> create();
  core::Status post(std::function<void()> fn);
  void close();

 private:
  struct Entry;
  MainLoopQueue() = default;
  static int run(void* data);
  static void destroy(void* data);

  std::weak_ptr<MainLoopQueue> self_;
  std::mutex mutex_;
  bool closed_ = false;
  std::set<Entry*> pending_;
};

// The main thread as a service sees it: the application's (or, without one,
// the GLib loop's) queue there, and the same bounded wait as every call of
// the application (platform/shared/main_thread_call.h).
struct MainThread {
  std::function<bool()> is_current;
  std::function<core::Status(std::function<void()>)> post;
  std::chrono::milliseconds bound = kMainThreadWaitBound;

  // Runs `task` on the main thread and waits for it; inline when already
  // there. Answers as `Application::run_on_main` does: the task never runs
  // when the main thread has not taken it up within `bound`, or once the
  // loop has ended.
  core::Status run(std::function<void()> task) const;
};

// A service holding GTK, X11 or libnotify objects gives them up here, on the
// main thread, when the loop ends: its destructor may run on any thread later
// and then has nothing left to do.
class NativeHolder {
 public:
  virtual void release_native() = 0;

 protected:
  ~NativeHolder() = default;
};

// The GLib default main context over a queue of its own, for a loop run
// without the application (a task runs at once where no loop holds the
// context); the calling thread is the main thread unless one was marked
// before.
MainThread glib_main_thread();

}  // namespace platform::linux_gtk
