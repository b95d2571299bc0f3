#include "main/shell_command_registry.h"

#include "agent_halo/commands.h"
#include "appshots/commands.h"
#include "native_desktop/collector_commands.h"
#include "native_desktop/commands.h"
#include "native_desktop/service_commands.h"
#include "main/shell_commands.h"
#include "main/update_commands.h"
#include "native_desktop/voice_commands.h"
#include "quit_guard/commands.h"
#include "shell_plugins/app_plugin.h"
#include "shell_plugins/dialog_plugin.h"
#include "shell_plugins/event_plugin.h"
#include "shell_plugins/global_shortcut_plugin.h"
#include "shell_plugins/notification_plugin.h"
#include "shell_plugins/updater_plugin.h"
#include "shell_plugins/opener_plugin.h"
#include "shell_plugins/path_plugin.h"
#include "shell_plugins/window_plugin.h"

namespace wendle {

core::Result<std::shared_ptr<const CommandRegistry>> shell_command_registry(std::weak_ptr<ShellRuntime> runtime) {
  const AudioCaptures& captures = shell_audio_captures();
  auto registry = std::make_shared<CommandRegistry>();
  for (CommandList list : {shell_commands(runtime), update_commands(runtime), quit_guard_commands(),
                           desktop_service_commands(), desktop_context_commands(), collector_commands(),
                           voice_commands(captures.voice, captures.recorder), appshots_commands(),
                           agent_halo_commands(), plugins::app_plugin_commands(),
                           plugins::process_plugin_commands(), plugins::resources_plugin_commands(),
                           plugins::path_plugin_commands(), plugins::dialog_plugin_commands(),
                           plugins::opener_plugin_commands(), plugins::event_plugin_commands(),
                           plugins::window_plugin_commands(), plugins::webview_plugin_commands(),
                           plugins::global_shortcut_plugin_commands(), plugins::notification_plugin_commands(),
                           plugins::updater_plugin_commands()}) {
    if (auto added = registry->add(std::move(list)); !added) return std::unexpected(std::move(added.error()));
  }
  return registry;
}

}  // namespace wendle
