#pragma once
// The system's request to terminate the application (quit from the Dock,
// logout, restart, power-off), answered now, later or cancelled.
#include <functional>

#include "core/result.h"

namespace platform {

enum class TerminateReply : unsigned {
  Cancel = 0,
  Now = 1,
  Later = 2,  // must be followed by exactly one reply()
};

// Runs on the main thread for every terminate request.
using TerminateDecider = std::function<TerminateReply()>;

enum class TerminateHookInstall {
  Installed,
  Replaced,  // the application already answered terminate requests; its answer was replaced
};

class TerminateHook {
 public:
  virtual ~TerminateHook() = default;
  // Main thread only. An error when the application has nothing to hook.
  virtual core::Result<TerminateHookInstall> install(TerminateDecider decider) = 0;
  // Answers a request that was deferred with Later. Main thread only.
  virtual core::Status reply(bool terminate) = 0;
};

}  // namespace platform
