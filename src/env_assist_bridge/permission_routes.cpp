/*
 * Answers the permission routes by matching the path, checking the body, calling the platform and
 * wrapping its result as JSON. A path picks one of two body checks: the automation routes need a
 * target bundle identifier, the others take an empty or object body. Only a body that passes
 * reaches the platform. Its result then goes through one shared helper, which turns an error into
 * a native error answer and a value into a small JSON object.
 */
#include "env_assist_bridge/permission_routes.h"

#include "core/json_record.h"
#include "env_assist_bridge/bridge_text.h"
#include "env_assist_bridge/env_assist_platform.h"

namespace wendle {

// With unknown members refused, {"targetBundleId": "a", "x": 1} does not parse, and the route
// answers that the body is invalid.
auto AutomationRequest::json_record() {
  return core::record<AutomationRequest>("AutomationRequest",
                                         core::field("targetBundleId", &AutomationRequest::targetBundleId))
      .refuse_unknown();
}

std::optional<std::string> parse_automation_request(std::string_view body) {
  auto request = core::read_json_text<AutomationRequest>(body);
  if (!request) return std::nullopt;
  const std::string_view target = trim_unicode_white_space(request->targetBundleId);
  if (target.empty()) return std::nullopt;
  // Copied into a string because the view points into the local request, which is gone after the
  // return.
  return std::string(target);
}

namespace {

// `body` runs only when there is a value, so the callers' lambdas need not handle errors.
template <class T, class F>
RouteAnswer answer_with(const core::Result<T>& value, F&& body) {
  if (!value) return answer_native_error(value.error().text());
  return RouteAnswer::success(body(*value));
}

}  // namespace

RouteAnswer answer_input_check(EnvAssistPlatform& platform) {
  return answer_with(platform.check_input_monitoring_access(), [](std::int32_t code) { return nlohmann::json{{"code", code}}; });
}

RouteAnswer answer_screen_preflight(EnvAssistPlatform& platform) {
  return answer_with(platform.preflight_screen_capture_access(),
                     [](bool granted) { return nlohmann::json{{"granted", granted}}; });
}

RouteAnswer answer_accessibility_trusted(EnvAssistPlatform& platform) {
  return answer_with(platform.is_accessibility_trusted(), [](bool trusted) { return nlohmann::json{{"trusted", trusted}}; });
}

RouteAnswer answer_automation_check(EnvAssistPlatform& platform, std::string_view target) {
  return answer_with(platform.check_automation_permission(target),
                     [](std::int32_t code) { return nlohmann::json{{"code", code}}; });
}

// Takes a finished result rather than the platform, so the caller chooses which request to make.
// "requested" is true whenever the call succeeded, even if access was not given: false becomes
// {"granted": false, "requested": true}.
RouteAnswer answer_access_request(const core::Result<bool>& granted) {
  return answer_with(granted, [](bool g) { return nlohmann::json{{"granted", g}, {"requested", true}}; });
}

RouteAnswer answer_accessibility_prompt(EnvAssistPlatform& platform) {
  return answer_with(platform.prompt_accessibility_trust(),
                     [](bool trusted) { return nlohmann::json{{"requested", true}, {"trusted", trusted}}; });
}

// The code is passed on as the platform gives it, with no range check, unlike the input monitoring
// code.
RouteAnswer answer_automation_request(EnvAssistPlatform& platform, std::string_view target) {
  return answer_with(platform.request_automation_permission(target),
                     [](std::int32_t code) { return nlohmann::json{{"code", code}, {"requested", true}}; });
}

std::optional<RouteAnswer> route_permission_request(std::string_view path, std::string_view body,
                                                    EnvAssistPlatform& platform) {
  // The body is checked before any probe runs, so a refused body never prompts.
  const auto plain = [&](auto&& run) -> RouteAnswer {
    // A value that tests true here means the body was refused.
    if (check_empty_or_object_body(body)) return answer_invalid_request_body();
    return run();
  };
  const auto automation = [&](auto&& run) -> RouteAnswer {
    auto target = parse_automation_request(body);
    if (!target) return answer_invalid_request_body();
    // The target is already trimmed and not blank at this point.
    return run(*target);
  };
  if (path == "/v1/passive/input") return plain([&] { return answer_input_check(platform); });
  if (path == "/v1/passive/screen") return plain([&] { return answer_screen_preflight(platform); });
  if (path == "/v1/passive/accessibility") return plain([&] { return answer_accessibility_trusted(platform); });
  if (path == "/v1/passive/automation") {
    return automation([&](const std::string& t) { return answer_automation_check(platform, t); });
  }
  if (path == "/v1/grant/input") {
    return plain([&] { return answer_access_request(platform.request_input_monitoring_access()); });
  }
  if (path == "/v1/grant/screen") {
    return plain([&] { return answer_access_request(platform.request_screen_capture_access()); });
  }
  if (path == "/v1/grant/accessibility") return plain([&] { return answer_accessibility_prompt(platform); });
  if (path == "/v1/grant/automation") {
    return automation([&](const std::string& t) { return answer_automation_request(platform, t); });
  }
  // Paths are compared whole, so "/v1/grant/input/" with a trailing slash also ends here, with its
  // body unread.
  return std::nullopt;
}

}  // namespace wendle
