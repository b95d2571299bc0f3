#include "main/plugin_wiring.h"

namespace wendle {

std::shared_ptr<plugins::PluginRegistry> make_shell_plugins(DesktopShell& shell) {
  auto registry = std::make_shared<plugins::PluginRegistry>();
  add_core_plugins(*registry, shell);
  add_service_plugins(*registry, shell);
  return registry;
}

}  // namespace wendle
