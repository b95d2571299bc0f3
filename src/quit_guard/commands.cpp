/*
 * Offers pages the command that stops the web server before an update.
 */
#include "quit_guard/commands.h"

#include "quit_guard/stop_sequence.h"

namespace wendle {

CommandList quit_guard_commands() {
  CommandList list;
  list.push_back(command("shutdown_web_server_for_update", kRunInline,
                         [](CommandCall& call) -> core::Result<core::JsonValue> {
                           const auto& source = call.state<QuitShellSource>()->current;
                           // An unset source and a shell that is gone both skip the stop, yet the
                           // page still receives null.
                           if (auto shell = source ? source() : nullptr) shutdown_web_server_for_update(*shell);
                           return core::JsonValue(nullptr);
                         })
                     .uses<QuitShellSource>());
  return list;
}

}  // namespace wendle
