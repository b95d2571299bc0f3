#pragma once
// The quit path's page command, `shutdown_web_server_for_update`: marks the
// update shutdown and stops the web server, answering null once it has
// stopped. It uses the managed `QuitShellSource`.
#include <functional>

#include "quit_guard/quit_shell.h"
#include "platform/commands/command_decl.h"

namespace wendle {

// The quit shell of the running program, built on each use from what the
// program holds at that moment; null once the program is gone. The program
// registers it before the first page call.
struct QuitShellSource {
  std::function<QuitShellPtr()> current;
};

CommandList quit_guard_commands();

}  // namespace wendle
