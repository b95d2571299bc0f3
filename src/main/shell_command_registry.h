#pragma once
// Every page command of the program, put together from the subsystems' own
// lists.
#include <memory>

#include "core/result.h"
#include "main/router.h"
#include "main/shell_runtime.h"

namespace wendle {

// Fails when two lists declare the same name.
core::Result<std::shared_ptr<const CommandRegistry>> shell_command_registry(std::weak_ptr<ShellRuntime> runtime);

}  // namespace wendle
