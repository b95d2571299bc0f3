#pragma once
// The update commands in the router: `check_for_update`, `install_update`,
// `open_update_url` and `warm_compile_cache_after_install`, on the updater
// built from the Context's updater settings.
#include <filesystem>
#include <memory>
#include <optional>

#include "main/router.h"
#include "main/shell_runtime.h"
#include "updater/updater.h"

namespace wendle {

// Call at start-up: the bundle to replace is taken from the program's path
// as it is now, before any update has moved it.
void set_update_command_handlers(CommandHandlers& handlers, std::weak_ptr<ShellRuntime> runtime);
// With the program's path given (tests).
void set_update_command_handlers(CommandHandlers& handlers, std::weak_ptr<ShellRuntime> runtime,
                                 std::optional<std::filesystem::path> executable);

// The updater the update commands use: the Context's settings (or, in
// development builds, a test release server) and the bundle of `executable`.
// The updater plug-in is built on the same.
core::Result<updater::Updater> make_shell_updater(const Context& context,
                                                 std::optional<std::filesystem::path> executable);
// The program's own path, as the update commands record it at start-up.
std::optional<std::filesystem::path> shell_executable_path();

}  // namespace wendle
