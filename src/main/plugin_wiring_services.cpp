#include "main/plugin_wiring.h"
#include "main/shell_entry.h"

namespace wendle {

void add_service_plugins(plugins::PluginRegistry& /*registry*/, DesktopShell& /*shell*/) {}

}  // namespace wendle
