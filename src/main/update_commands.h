#pragma once
// The update commands in the router: `check_for_update`, `install_update`,
// `open_update_url` and `warm_compile_cache_after_install`, on the updater
// built from the Context's updater settings.
#include <filesystem>
#include <memory>
#include <optional>

#include "main/router.h"
#include "main/shell_runtime.h"

namespace wendle {

// Call at start-up: the bundle to replace is taken from the program's path
// as it is now, before any update has moved it.
void set_update_command_handlers(CommandHandlers& handlers, std::weak_ptr<ShellRuntime> runtime);
// With the program's path given (tests).
void set_update_command_handlers(CommandHandlers& handlers, std::weak_ptr<ShellRuntime> runtime,
                                 std::optional<std::filesystem::path> executable);

}  // namespace wendle
