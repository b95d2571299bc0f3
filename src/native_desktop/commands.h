#pragma once
// The commands `desktop_get_frontmost_context` and
// `desktop_capture_screenshot`, answered with the platform's desktop context.
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "native_desktop/activity_store_paths.h"
#include "platform/commands/command_decl.h"

namespace wendle {

// What `desktop_capture_screenshot` reads under its "request" key.
struct ScreenshotCaptureRequest {
  std::optional<std::string> outputPath;
  std::optional<bool> silent;
  static auto json_record() {
    return core::record<ScreenshotCaptureRequest>(
        "ScreenshotCaptureRequest", core::field("outputPath", &ScreenshotCaptureRequest::outputPath),
        core::field("silent", &ScreenshotCaptureRequest::silent));
  }
};

CommandList desktop_context_commands();

// The answer of a desktop command when the platform has no desktop context.
inline constexpr std::string_view kNoDesktopContext = "the desktop context is not available";

// Where the desktop commands keep their files: under this application's
// identifier.
native_desktop::NativeDesktopPaths native_desktop_paths(const StateRegistry& states);

}  // namespace wendle
