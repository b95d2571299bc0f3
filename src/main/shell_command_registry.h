#pragma once
// Every page command of the program, put together from the subsystems' own
// lists, and the managed states the program gives those lists of itself.
#include <memory>

#include "core/result.h"
#include "main/router.h"
#include "main/shell_runtime.h"

namespace wendle {

// Fails when two lists declare the same name. `states` is held weakly, for
// the update commands' test install.
core::Result<std::shared_ptr<const CommandRegistry>> shell_command_registry(std::weak_ptr<const StateRegistry> states);

// Registers what the lists take of the running program, each built on use
// from `runtime` as it is then: the quit shell (`QuitShellSource`), what the
// update commands need (`UpdateShell`) and the shell the entry's own
// commands act on (`RunningShell`).
void manage_command_states(StateRegistry& states, std::weak_ptr<ShellRuntime> runtime);

}  // namespace wendle
