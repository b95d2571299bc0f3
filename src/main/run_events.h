#pragma once
// The run-event handler: whether an exit may go ahead or must first pass the
// quit guard, the main window kept alive when the user closes it, and the
// application-menu items that are not page events.
#include <string_view>

#include "main/shell_runtime.h"
#include "platform/run_event.h"

namespace wendle {

inline constexpr std::string_view kExitRequestedReason = "exit_requested";
inline constexpr std::string_view kOpenSettingsEvent = "menu:open-settings";

// Whether an exit request passes at once, tested in this order: the restart
// code, the one-shot `allow_next_quit` (taken by the test), `power_off`,
// `signal_exit`, `update_shutdown`.
bool exit_request_allowed(QuitCoordinator& coordinator, std::optional<int> code);

// Main thread only; called by the event loop for every run event.
void handle_run_event(const RuntimePtr& rt, platform::RunEvent& event);

// What the run-event handler calls until the quit subsystem supplies its own:
// no terminate reply to flush, the owned child stopped at the exit (end of
// input, then a kill after 3 s), a quit that asks nobody, and the reload
// thread of the web-server supervision.
QuitOperations interim_quit_operations();

}  // namespace wendle
