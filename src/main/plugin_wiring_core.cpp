#include <filesystem>
#include <system_error>

#include "core/env.h"
#include "main/plugin_wiring.h"
#include "main/shell_entry.h"
#include "shell_plugins/app_plugin.h"
#include "shell_plugins/event_plugin.h"
#include "shell_plugins/path_plugin.h"

namespace wendle {

void add_core_plugins(plugins::PluginRegistry& registry, DesktopShell& shell) {
  // The program as started; the bundle's resources sit beside its folder.
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto& config = shell.context->config;

  shell.states->manage(std::make_shared<plugins::EventListeners>());
  shell.states->manage(std::make_shared<plugins::AppFacts>(plugins::AppFacts{
      config.product_name, config.version, config.identifier, plugins::bundle_type_of(executable)}));
  shell.states->manage(std::make_shared<plugins::AppListeners>());
  shell.states->manage(std::make_shared<plugins::PathFacts>(plugins::PathFacts{
      config.identifier, executable.parent_path().parent_path() / "Resources",
      [](std::string_view name) { return core::env_get(name); }}));
  shell.states->manage(registry.resources());
  // "menu", "tray" and "image" are left out: the shell builds its own menus
  // and tray, so their granted commands get "plugin {} not found".
}

}  // namespace wendle
