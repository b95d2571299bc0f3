/*
 * Joins the command lists of the subsystems and plug-ins into one registry, and puts into the
 * state registry the objects through which some of those commands reach the running program. The
 * entry calls both functions before the application exists, so the callbacks look the runtime up
 * at each call. They hold it weakly because the runtime itself owns the state registry: a strong
 * pointer here would keep both alive for good.
 */
#include "main/shell_command_registry.h"

#include "agent_halo/commands.h"
#include "appshots/commands.h"
#include "native_desktop/collector_commands.h"
#include "native_desktop/commands.h"
#include "native_desktop/service_commands.h"
#include "main/quit_wiring.h"
#include "main/setup_sequence.h"
#include "main/shell_commands.h"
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
#include "updater/commands.h"

namespace wendle {

core::Result<std::shared_ptr<const CommandRegistry>> shell_command_registry(std::weak_ptr<const StateRegistry> states) {
  const AudioCaptures& captures = shell_audio_captures();
  auto registry = std::make_shared<CommandRegistry>();
  // The braces build every list before the first one is added, and `list` is a copy of its
  // element, so it can be moved on below.
  for (CommandList list : {shell_commands(), update_commands(std::move(states)), quit_guard_commands(),
                           desktop_service_commands(), desktop_context_commands(), collector_commands(),
                           voice_commands(captures.voice, captures.recorder), appshots_commands(),
                           agent_halo_commands(), plugins::app_plugin_commands(),
                           plugins::process_plugin_commands(), plugins::resources_plugin_commands(),
                           plugins::path_plugin_commands(), plugins::dialog_plugin_commands(),
                           plugins::opener_plugin_commands(), plugins::event_plugin_commands(),
                           plugins::window_plugin_commands(), plugins::webview_plugin_commands(),
                           plugins::global_shortcut_plugin_commands(), plugins::notification_plugin_commands(),
                           plugins::updater_plugin_commands()}) {
    // The first list refused ends the function with its error; the half-filled registry is dropped
    // and the entry's preparation fails.
    WENDLE_TRY(registry->add(std::move(list)));
  }
  return registry;
}

void manage_command_states(StateRegistry& states, std::weak_ptr<ShellRuntime> runtime) {
  manage_quit_shell_source(states, runtime);
  states.manage(std::make_shared<RunningShell>(RunningShell{runtime}));
  states.manage(std::make_shared<UpdateShell>(UpdateShell{
      [runtime]() -> std::shared_ptr<platform::Application> {
        auto rt = runtime.lock();
        // Null in two cases: the runtime is gone, or its application has not been attached yet.
        return rt ? rt->app : nullptr;
      },
      [runtime] {
        auto rt = runtime.lock();
        // A runtime that is gone counts as not settled.
        return rt && setup_sequence_settled(rt);
      },
      [runtime] {
        auto rt = runtime.lock();
        // The quit operations are filled in later than this registration, so the hook may still be
        // empty; the reload is then skipped.
        if (rt && rt->quit.reload_main_window) rt->quit.reload_main_window(rt);
      }}));
}

}  // namespace wendle
