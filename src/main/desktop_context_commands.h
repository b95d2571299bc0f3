#pragma once
// The router's handlers for `desktop_get_frontmost_context` and
// `desktop_capture_screenshot`, answered with the platform's desktop context.
#include "main/router.h"

namespace wendle {

void set_desktop_context_handlers(CommandHandlers& handlers);

}  // namespace wendle
