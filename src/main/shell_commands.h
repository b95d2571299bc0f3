#pragma once
// The shell's own commands that need the running shell: `renderer_ready`,
// `set_shell_language` and `keybindings_set_global_hotkeys`.
#include <memory>

#include "main/router.h"
#include "main/shell_runtime.h"

namespace wendle {

// With `get_app_version`. The handlers hold the shell weakly and reject while
// it is not set up.
CommandList shell_commands(std::weak_ptr<ShellRuntime> runtime);

}  // namespace wendle
