#pragma once
// Commands whose subsystem is not in the program yet answer through a stub
// that rejects the call with a text naming the command.
#include <memory>
#include <string>
#include <string_view>

#include "main/router.h"

namespace wendle {

std::string command_unavailable_error(std::string_view command);

// A handler that rejects every call with command_unavailable_error(command).
CommandHandler stub_handler(std::string_view command);

// The handlers the program ships with: every command whose subsystem is built
// is wired here; the others keep their stub.
std::shared_ptr<const CommandHandlers> shell_command_handlers();

}  // namespace wendle
