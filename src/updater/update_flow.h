#pragma once
// The order of the update commands: the check (updater first, then the
// cloud service) and the install (download, verify, install, warm-up,
// restart), with every outside step a hook so that tests can stand in.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "updater/update_check.h"
#include "updater/updater.h"

namespace wendle::updater {

struct UpdateFlowHooks {
  std::function<core::Result<Updater>()> make_updater;
  std::function<core::Result<UpdateCheckResult>(std::string_view current_version)> cloud_check;
  std::function<void()> warm_up;
  // Asks the event loop to exit with the restart code.
  std::function<core::Status()> request_restart;
  // One line to standard error (without the line feed).
  std::function<void(const std::string&)> log;
  // Set while an install runs, and kept once the restart was asked for; the
  // process-wide flag when null.
  std::shared_ptr<std::atomic<bool>> install_running;
};

// Never fails: a double failure is reported through `check_failed`.
UpdateCheckResult check_for_update(std::string_view current_version, const UpdateFlowHooks& hooks);

// Returns once the new bundle is installed and the restart was requested
// (the caller then waits without end; a restart that cannot be asked for,
// as the shell quits, is only logged), or with the rejection text. Only one
// install runs at a time.
core::Status install_update(const UpdateFlowHooks& hooks);

inline constexpr std::string_view kInstallInProgress = "update install already in progress";

}  // namespace wendle::updater
