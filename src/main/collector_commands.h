#pragma once
// The router's handlers for the collector commands, the recent-events list
// and the analysis text.
#include "main/router.h"

namespace wendle {

void set_collector_command_handlers(CommandHandlers& handlers);

}  // namespace wendle
