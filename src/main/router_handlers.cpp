/*
 * Builds the handler table for the shell's commands. It starts with a stub for every command, then
 * the voice, halo and appshots subsystems and one inline handler replace their own entries.
 */
#include "context/context.h"
#include "main/agent_halo_commands.h"
#include "main/router_stubs.h"
#include "main/voice_commands.h"
#include "main/appshots_commands.h"

namespace wendle {

std::shared_ptr<const CommandHandlers> shell_command_handlers() {
  auto handlers = std::make_shared<CommandHandlers>();
  // Each subsystem replaces its commands' stubs here as it lands, e.g.
  //   handlers->set("desktop_stop_collector", [](CommandArgs& args) {
  //     return desktop_stop_collector(args.state<NativeDesktopState>());
  //   });
  const AudioCaptures& captures = shell_audio_captures();
  set_voice_command_handlers(*handlers, captures.voice, captures.recorder);
  set_agent_halo_handlers(*handlers);
  set_appshots_command_handlers(*handlers);
  handlers->set("get_app_version", [](CommandArgs& args) -> core::Result<core::JsonValue> {
    // Looked up at each call, not when the table is built, so a call made before the context
    // exists gets an error.
    auto context = args.states().get<Context>();
    if (!context) return core::fail("the application context is not built yet");
    return core::JsonValue(context->config.version);
  });
  return handlers;
}

}  // namespace wendle
