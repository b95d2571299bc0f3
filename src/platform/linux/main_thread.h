#pragma once
// How the Linux services reach the GTK main thread.
#include <functional>

#include "core/result.h"

namespace platform::linux_gtk {

struct MainThread {
  std::function<bool()> is_current;
  std::function<core::Status(std::function<void()>)> post;
  // Runs a task there and waits for it, or fails once the loop has ended;
  // when unset, `run` waits on `post` itself.
  std::function<core::Status(std::function<void()>)> call;

  // Runs `task` on the main thread and waits for it; inline when already there.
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

// The GLib default main context, with the calling thread as the main thread.
MainThread glib_main_thread();

}  // namespace platform::linux_gtk
