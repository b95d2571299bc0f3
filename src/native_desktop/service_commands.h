#pragma once
// The desktop-service commands of the page: the permission report,
// capabilities, settings links, the microphone state, application icons and
// system notifications, over the backend's probes, icons, settings panes
// and notification centre.
#include <functional>
#include <optional>
#include <string>

#include "core/json_record.h"
#include "platform/commands/command_decl.h"

namespace wendle {

struct OpenSystemSettingsRequest {
  std::string kind;
  static auto json_record() {
    return core::record<OpenSystemSettingsRequest>(
        "OpenSystemSettingsRequest", core::field("kind", &OpenSystemSettingsRequest::kind));
  }
};

struct DesktopCommandOptions {
  // The running executable's path, for the application-bundle rule.
  std::function<std::optional<std::string>()> executable_path;
};

// Uses the platform's Services, the ShellClock and the BlockingPool.
CommandList desktop_service_commands(DesktopCommandOptions options = {});

}  // namespace wendle
