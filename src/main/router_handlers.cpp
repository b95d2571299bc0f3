#include "main/router_stubs.h"

namespace wendle {

std::shared_ptr<const CommandHandlers> shell_command_handlers() {
  auto handlers = std::make_shared<CommandHandlers>();
  // Each subsystem replaces its commands' stubs here as it lands, e.g.
  //   handlers->set("desktop_stop_collector", [](CommandArgs& args) {
  //     return desktop_stop_collector(args.state<NativeDesktopState>());
  //   });
  return handlers;
}

}  // namespace wendle
