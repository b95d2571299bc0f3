#pragma once
// The appshots commands, and what the setup sequence needs of
// appshots: the hotkey install and the context a capture runs with.
#include <memory>

#include "appshots/hotkey.h"
#include "main/router.h"
#include "main/shell_runtime.h"

namespace wendle {

// The capture context for the application of a call and the managed states.
appshots::AppshotContextPtr appshot_context(const AppHandle& app, const StateRegistry& states);
appshots::HotkeyEnv appshot_hotkey_env(const AppHandle& app, const StateRegistry& states);

CommandList appshots_commands();

// The setup sequence's hotkey install (main thread).
core::Status install_appshot_hotkey_for(const RuntimePtr& rt);

}  // namespace wendle
