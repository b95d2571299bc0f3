#include "main/desktop_context_commands.h"

#include "context/context.h"
#include "main/router_records.h"
#include "native_desktop/frontmost_context.h"
#include "native_desktop/screenshot_capture.h"
#include "platform/services.h"

namespace wendle {

void set_desktop_context_handlers(CommandHandlers& handlers) {
  handlers.set("desktop_get_frontmost_context", [](CommandArgs& args) -> core::Result<core::JsonValue> {
    auto services = args.states().get<platform::Services>();
    if (!services || !services->desktop_context) return core::fail(std::string(kNoDesktopContext));
    return native_desktop::desktop_get_frontmost_context(*services->desktop_context);
  });
  handlers.set("desktop_capture_screenshot", [](CommandArgs& args) -> core::Result<core::JsonValue> {
    auto services = args.states().get<platform::Services>();
    if (!services || !services->desktop_context || !services->permission_probes) {
      return core::fail(std::string(kNoDesktopContext));
    }
    const auto request = args.optional<ScreenshotCaptureRequest>("request");
    return native_desktop::desktop_capture_screenshot(*services->desktop_context, *services->permission_probes,
                                                      native_desktop_paths(args.states()),
                                                      request ? request->outputPath : std::nullopt,
                                                      request ? request->silent : std::nullopt);
  });
}

native_desktop::NativeDesktopPaths native_desktop_paths(const StateRegistry& states) {
  native_desktop::NativeDesktopPaths paths;
  if (auto context = states.get<Context>(); context && !context->config.identifier.empty()) {
    paths.app_identifier = context->config.identifier;
  }
  return paths;
}

}  // namespace wendle
