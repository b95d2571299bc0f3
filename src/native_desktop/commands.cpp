#include "native_desktop/commands.h"

#include "context/context.h"
#include "native_desktop/frontmost_context.h"
#include "native_desktop/screenshot_capture.h"
#include "platform/services.h"

namespace wendle {

namespace {

struct ScreenshotArgs {
  std::optional<ScreenshotCaptureRequest> request;
  static auto json_record() {
    return core::record<ScreenshotArgs>("ScreenshotArgs", core::field("request", &ScreenshotArgs::request));
  }
};

}  // namespace

CommandList desktop_context_commands() {
  CommandList list;
  list.push_back(command("desktop_get_frontmost_context", kRunAsync, [](CommandCall& call) -> core::Result<core::JsonValue> {
    auto services = call.state<platform::Services>();
    if (!services->desktop_context) return core::fail(std::string(kNoDesktopContext));
    return native_desktop::desktop_get_frontmost_context(*services->desktop_context);
  }).uses<platform::Services>());
  list.push_back(command<ScreenshotArgs>("desktop_capture_screenshot", kRunInline,
                                         [](CommandCall& call, const ScreenshotArgs& a) -> core::Result<core::JsonValue> {
    auto services = call.state<platform::Services>();
    if (!services->desktop_context || !services->permission_probes) {
      return core::fail(std::string(kNoDesktopContext));
    }
    const auto& request = a.request;
    return native_desktop::desktop_capture_screenshot(*services->desktop_context, *services->permission_probes,
                                                      native_desktop_paths(call.states()),
                                                      request ? request->outputPath : std::nullopt,
                                                      request ? request->silent : std::nullopt);
  }).uses<platform::Services>());
  return list;
}

native_desktop::NativeDesktopPaths native_desktop_paths(const StateRegistry& states) {
  native_desktop::NativeDesktopPaths paths;
  if (auto context = states.get<Context>(); context && !context->config.identifier.empty()) {
    paths.app_identifier = context->config.identifier;
  }
  return paths;
}

}  // namespace wendle
