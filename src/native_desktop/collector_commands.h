#pragma once
// The collector commands, the recent-events list
// and the analysis text.
#include "platform/commands/command_decl.h"

namespace wendle {

CommandList collector_commands();

}  // namespace wendle
