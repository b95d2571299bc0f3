#pragma once
// The collector commands, the recent-events list
// and the analysis text.
#include "shell_records/command_decl.h"

namespace wendle {

CommandList collector_commands();

}  // namespace wendle
