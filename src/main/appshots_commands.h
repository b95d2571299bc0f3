#pragma once
// The appshots commands in the router, and what the setup sequence needs of
// appshots: the hotkey install and the context a capture runs with.
#include <memory>

#include "appshots/hotkey.h"
#include "main/router.h"
#include "main/shell_runtime.h"

namespace wendle {

// The capture context for the application of a call and the managed states.
appshots::AppshotContextPtr appshot_context(const AppHandle& app, const StateRegistry& states);
appshots::HotkeyEnv appshot_hotkey_env(const AppHandle& app, const StateRegistry& states);

void set_appshots_command_handlers(CommandHandlers& handlers);

// The setup sequence's hotkey install (main thread).
core::Status install_appshot_hotkey_for(const RuntimePtr& rt);

}  // namespace wendle
