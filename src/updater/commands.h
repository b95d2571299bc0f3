#pragma once
// The update commands: `get_app_version`, `check_for_update`,
// `install_update`, `open_update_url` and `warm_compile_cache_after_install`,
// on the updater built from the Context's updater settings. They use the
// managed `Context`, `platform::Services`, `QuitCoordinator` and
// `UpdateShell`.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "context/context.h"
#include "core/result.h"
#include "platform/application.h"
#include "platform/commands/command_decl.h"
#include "updater/updater.h"

namespace wendle {

// What the update commands need of the running program, which registers it
// before the first page call.
struct UpdateShell {
  // The application once it is set; null before.
  std::function<std::shared_ptr<platform::Application>()> application;
  // Whether the setup sequence has run to its end.
  std::function<bool()> setup_settled;
  // Ensures the web server and reloads window "main"; returns when done.
  std::function<void()> reload_main_window;
};

// Call at start-up: the bundle to replace is taken from the program's path
// as it is now, before any update has moved it. `states` is read only by the
// test install below.
CommandList update_commands(std::weak_ptr<const StateRegistry> states);
// With the program's path given (tests).
CommandList update_commands(std::weak_ptr<const StateRegistry> states,
                            std::optional<std::filesystem::path> executable);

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
