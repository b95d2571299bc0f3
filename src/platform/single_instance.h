#pragma once
// One running instance per user: a later launch hands its arguments and
// working folder to the running instance and ends.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace platform {

struct LaunchRequest {
  std::vector<std::string> args;  // the program's arguments, without the program name
  std::string working_dir;
};

// Carries a closure over to the main thread.
using PostToMain = std::function<void(std::function<void()>)>;

// Runs on the running instance's main thread, once per later launch.
using SecondLaunchHandler = std::function<void(const LaunchRequest&)>;

enum class InstanceRole {
  Primary,    // this process is the running instance from now on
  Secondary,  // the launch was handed over; the process should exit with status 0
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Called once, before the event loop runs. A hand-over that cannot be
  // completed is an error: the caller decides whether to start anyway.
  virtual core::Result<InstanceRole> claim(const LaunchRequest& self, SecondLaunchHandler handler) = 0;
  // After a claim that handed over: the running instance's process id,
  // where the platform tells it.
  virtual std::optional<int> running_instance_pid() const { return std::nullopt; }
  // Stops taking later launches and gives up the claim (the program is
  // ending, or about to start again): a launch from then on runs as the new
  // instance. Any thread.
  virtual void release() {}
};

}  // namespace platform
