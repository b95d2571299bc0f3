#pragma once
// The collector commands, the recent-events list
// and the analysis text.
#include "platform/command_decl.h"

namespace wendle {

CommandList collector_commands();

}  // namespace wendle
