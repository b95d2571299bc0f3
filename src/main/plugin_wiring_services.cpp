#include "main/plugin_wiring.h"
#include "main/async_runtime.h"
#include "main/shell_entry.h"
#include "main/update_commands.h"
#include "shell_plugins/global_shortcut_plugin.h"
#include "shell_plugins/notification_plugin.h"
#include "shell_plugins/opener_plugin.h"
#include "shell_plugins/updater_plugin.h"

namespace wendle {

void add_service_plugins(plugins::PluginRegistry& registry, DesktopShell& shell) {
  const platform::Services none;
  const platform::Services& services = shell.services ? *shell.services : none;
  // A call's slow part runs on the shared pools of the async run time, as the
  // shell's asynchronous commands do: a task that hands the wait to the
  // blocking pool, so a long download never holds a task thread.
  auto background = [](std::function<void()> step) {
    shell_async_runtime().spawn(
        [step = std::move(step)]() mutable { (void)shell_async_runtime().run_blocking(std::move(step)); });
  };

  // No grant carries a scope, so no scope table is given.
  shell.states->manage(std::make_shared<plugins::OpenerScopes>());
  registry.add(std::make_shared<plugins::NotificationPlugin>(services.notifications, background));
  shell.states->manage(std::make_shared<plugins::PageShortcuts>(services.global_shortcuts, shell.app));

  plugins::UpdaterPluginHooks hooks;
  // The bundle to replace is the one the program started from.
  const auto executable = shell_executable_path();
  if (shell.context) {
    hooks.current_version = shell.context->config.version;
    hooks.make_updater = [context = shell.context, executable] { return make_shell_updater(*context, executable); };
  }
  hooks.run = background;
  // Update handles are closed by the page like every other held object.
  hooks.resources = registry.resources();
  registry.add(std::make_shared<plugins::UpdaterPlugin>(std::move(hooks)));
}

}  // namespace wendle
