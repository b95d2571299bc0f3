#pragma once
// The desktop around the application: which application is in front, which
// one was just activated, and the system powering off.
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace platform {

struct RunningApplication {
  int pid = 0;
  std::string name;                     // may be empty when the system does not say
  std::optional<std::string> bundle_id;  // the application's identifier, where the system has one

  bool operator==(const RunningApplication&) const = default;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // None when no application is in front. Callable from any thread.
  virtual core::Result<std::optional<RunningApplication>> frontmost_application() = 0;
  // Observers stay registered for the life of the process; they run on the
  // main thread.
  virtual core::Status observe_power_off(std::function<void()> observer) = 0;
  virtual core::Status observe_activation(std::function<void()> observer) = 0;
};

}  // namespace platform
