#include "main/plugin_wiring.h"

#include <filesystem>
#include <system_error>

#include "core/env.h"
#include "main/shell_entry.h"
#include "updater/commands.h"
#include "shell_plugins/app_plugin.h"
#include "shell_plugins/event_plugin.h"
#include "shell_plugins/global_shortcut_plugin.h"
#include "shell_plugins/notification_plugin.h"
#include "shell_plugins/opener_plugin.h"
#include "shell_plugins/path_plugin.h"
#include "shell_plugins/updater_plugin.h"

namespace wendle {

void manage_plugin_states(DesktopShell& shell) {
  StateRegistry& states = *shell.states;
  // The program as started; the bundle's resources sit beside its folder.
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto& config = shell.context->config;
  states.manage(std::make_shared<plugins::AppFacts>(plugins::AppFacts{
      config.product_name, config.version, config.identifier, plugins::bundle_type_of(executable)}));
  states.manage(std::make_shared<plugins::AppListeners>());
  states.manage(std::make_shared<plugins::PathFacts>(plugins::PathFacts{
      config.identifier, executable.parent_path().parent_path() / "Resources",
      [](std::string_view name) { return core::env_get(name); }}));
  states.manage(std::make_shared<plugins::EventListeners>());
  // The objects pages hold by number, shared by every module: update handles
  // are closed by the page like every other held object.
  auto resources = std::make_shared<plugins::ResourceTable>();
  states.manage(resources);

  const platform::Services none;
  const platform::Services& services = shell.services ? *shell.services : none;
  // No grant carries a scope, so no scope table is given.
  states.manage(std::make_shared<plugins::OpenerScopes>());
  states.manage(std::make_shared<plugins::NotificationChannels>());
  states.manage(std::make_shared<plugins::PageShortcuts>(services.global_shortcuts, shell.app));

  plugins::UpdaterPluginHooks hooks;
  // The bundle to replace is the one the program started from.
  const auto updater_executable = shell_executable_path();
  hooks.current_version = config.version;
  hooks.make_updater = [context = shell.context, updater_executable] {
    return make_shell_updater(*context, updater_executable);
  };
  hooks.resources = resources;
  states.manage(std::make_shared<plugins::PageUpdates>(std::move(hooks)));
  // "menu", "tray" and "image" are left out: the shell builds its own menus
  // and tray, so their granted commands get "plugin {} not found".
}

}  // namespace wendle
