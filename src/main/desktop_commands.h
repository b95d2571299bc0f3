#pragma once
// The desktop-service commands of the page: the permission report,
// capabilities, settings links, the microphone state, application icons and
// system notifications. Their bodies live in the subsystems; here they are
// declared with the backend's icons, settings panes and
// notification centre.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "main/router.h"
#include "main/shell_runtime.h"

namespace wendle {

struct DesktopCommandOptions {
  // The running executable's path, for the application-bundle rule.
  std::function<std::optional<std::string>()> executable_path;
};

CommandList desktop_service_commands(std::weak_ptr<ShellRuntime> runtime, DesktopCommandOptions options = {});

}  // namespace wendle
