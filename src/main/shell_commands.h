#pragma once
// The page commands of the entry's own parts, which act on the running shell
// as a whole: `renderer_ready` (the main window), `set_shell_language` (the
// menus) and `keybindings_set_global_hotkeys` (the global hotkeys). They use
// the managed `RunningShell`, `KeybindingHotkeysState` and
// `MainWindowPresented`.
#include <memory>

#include "platform/commands/command_decl.h"
#include "main/shell_runtime.h"

namespace wendle {

// The running shell, held weakly; the program registers it before the first
// page call. The commands reject while it is gone.
struct RunningShell {
  std::weak_ptr<ShellRuntime> runtime;
};

CommandList shell_commands();

}  // namespace wendle
