#pragma once
// The commands `desktop_get_frontmost_context` and
// `desktop_capture_screenshot`, answered with the platform's desktop context.
#include <string_view>

#include "main/router.h"
#include "native_desktop/activity_store_paths.h"

namespace wendle {

CommandList desktop_context_commands();

// The answer of a desktop command when the platform has no desktop context.
inline constexpr std::string_view kNoDesktopContext = "the desktop context is not available";

// Where the desktop commands keep their files: under this application's
// identifier.
native_desktop::NativeDesktopPaths native_desktop_paths(const StateRegistry& states);

}  // namespace wendle
