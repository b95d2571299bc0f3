#pragma once
// The commands of the agent halo and the picture-in-picture window.
#include "platform/commands/command_decl.h"

namespace wendle {

CommandList agent_halo_commands();

}  // namespace wendle
