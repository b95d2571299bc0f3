#pragma once
// The update commands: `check_for_update`, `install_update`,
// `open_update_url` and `warm_compile_cache_after_install`, on the updater
// built from the Context's updater settings.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "main/router.h"
#include "main/shell_runtime.h"
#include "updater/updater.h"

namespace wendle {

// Call at start-up: the bundle to replace is taken from the program's path
// as it is now, before any update has moved it.
CommandList update_commands(std::weak_ptr<ShellRuntime> runtime);
// With the program's path given (tests).
CommandList update_commands(std::weak_ptr<ShellRuntime> runtime, std::optional<std::filesystem::path> executable);

// Lets a program built for the tests point the updater at a local release
// server. Only that program's entry (and in-process tests) sets it; the
// program users run never does, so nothing outside can choose the key that
// updates are verified with.
struct UpdaterTestSource {
  // Adjusts the Context's settings each time an updater is built.
  std::function<void(UpdaterSettings& settings, std::optional<std::filesystem::path>& ca_file)> apply;
  // Asked once, when the update commands are declared: install as soon as the
  // setup sequence has run.
  std::function<bool()> install_on_start;
};
void set_updater_test_source(UpdaterTestSource source);

// The updater the update commands use: the Context's settings (or a test
// release server, see above) and the bundle of `executable`. The updater
// plug-in is built on the same.
core::Result<updater::Updater> make_shell_updater(const Context& context,
                                                 std::optional<std::filesystem::path> executable);
// Removes, off the calling thread, what killed installs left beside the
// bundle the program runs from. Call once the instance is the primary one.
void remove_update_leftovers_in_background();

// The program's own path, as the update commands record it at start-up.
std::optional<std::filesystem::path> shell_executable_path();

}  // namespace wendle
