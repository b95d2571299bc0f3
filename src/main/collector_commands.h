#pragma once
// The collector commands, the recent-events list
// and the analysis text.
#include "main/router.h"

namespace wendle {

CommandList collector_commands();

}  // namespace wendle
