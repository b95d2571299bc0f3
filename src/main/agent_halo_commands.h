#pragma once
// The router's handlers for the agent halo (`agent_halo_show`,
// `agent_halo_mode`, `agent_halo_hide`) and the picture-in-picture window
// (`pip_show`, `pip_frame`, `pip_controls`, `pip_hide`, `pip_control`).
#include "main/router.h"

namespace wendle {

void set_agent_halo_handlers(CommandHandlers& handlers);

}  // namespace wendle
