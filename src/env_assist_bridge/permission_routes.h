#pragma once
// The eight permission routes: "passive" ones only read, "grant" ones may make
// the system show its prompt.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "env_assist_bridge/bridge_exchange.h"

namespace wendle {

// Body of the two automation routes; refuses unknown members.
struct AutomationRequest {
  std::string targetBundleId;
  static auto json_record();
};

// The trimmed target bundle identifier, or nullopt when the body is no valid
// AutomationRequest or the identifier is blank.
std::optional<std::string> parse_automation_request(std::string_view body);

RouteAnswer answer_input_check(EnvAssistPlatform& platform);
RouteAnswer answer_screen_preflight(EnvAssistPlatform& platform);
RouteAnswer answer_accessibility_trusted(EnvAssistPlatform& platform);
RouteAnswer answer_automation_check(EnvAssistPlatform& platform, std::string_view target);
// Both "/v1/grant/input" and "/v1/grant/screen": {"granted", "requested"}.
RouteAnswer answer_access_request(const core::Result<bool>& granted);
RouteAnswer answer_accessibility_prompt(EnvAssistPlatform& platform);
RouteAnswer answer_automation_request(EnvAssistPlatform& platform, std::string_view target);

// The route's answer when `path` is a permission route, else nullopt.
std::optional<RouteAnswer> route_permission_request(std::string_view path, std::string_view body,
                                                    EnvAssistPlatform& platform);

}  // namespace wendle
