#pragma once
// The windows the configuration declares, created when the shell is built.
#include "context/context.h"
#include "platform/application.h"

namespace wendle {

platform::WindowDescription window_description(const WindowConfig& config);

// Creates every configured window that is marked for creation at start.
core::Status create_configured_windows(platform::Application& app, const AppConfig& config);

}  // namespace wendle
