#pragma once
// The program's own entry: the "--notify-only" mode, or the desktop shell.
#include <span>
#include <string>

namespace wendle {

// `args` are the command-line arguments after the program name. Answers the
// process exit status.
int run_desktop_shell(std::span<const std::string> args);

}  // namespace wendle
