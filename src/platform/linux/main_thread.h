#pragma once
// How the Linux services reach the GTK main thread.
#include <functional>

#include "core/result.h"

namespace platform::linux_gtk {

struct MainThread {
  std::function<bool()> is_current;
  std::function<core::Status(std::function<void()>)> post;

  // Runs `task` on the main thread and waits for it; inline when already there.
  core::Status run(std::function<void()> task) const;
};

// The GLib default main context, with the calling thread as the main thread.
MainThread glib_main_thread();

}  // namespace platform::linux_gtk
