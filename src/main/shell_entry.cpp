#include "main/shell_entry.h"

#include <iostream>

#include "main/notify_only.h"
#include "main/notify_only_backend.h"
#include "main/router.h"
#include "main/router_stubs.h"
#include "main/shell_entry_invoke_key.h"

namespace wendle {

namespace {

int run_desktop_mode() {
  // 1. The IPC invoke key of this run; never shown or logged.
  auto invoke_key = draw_invoke_key();
  if (!invoke_key) {
    std::cerr << "failed to draw the IPC invoke key: " << invoke_key.error() << '\n';
    return 1;
  }

  // 2. Plug-ins, in order: single-instance (second launch recreates window
  //    "main"), updater, process, global-shortcut, dialog, opener, notification.
  //    TO WIRE with the platform application.

  // 3. Managed states, each once, in order: AppState, NativeDesktopState,
  //    AppshotsState, KeybindingHotkeysState, AgentHaloState, QuitCoordinator.
  auto states = std::make_shared<StateRegistry>();
  //    TO WIRE as each state's owner lands.

  // 4. Invoke handler and setup hook.
  RouterContext router{states, shell_command_handlers(), nullptr};
  (void)router;
  //    TO WIRE: the platform's IPC handler calls invoke_shell_command; the
  //    setup hook is the setup sequence.

  // 5. The application Context, built on its own 8 MiB thread (exit 101).
  // 6. The shell, with the windows the configuration declares.
  // 7. Termination-signal thread (SIGINT, SIGTERM, SIGHUP).
  // 8. Power-off observer setting the QuitCoordinator's power-off flag.
  // 9. The event loop; its code is the exit status.
  //    TO WIRE: steps 5 to 9.
  std::cerr << "the desktop shell is not assembled in this build yet\n";
  return 1;
}

}  // namespace

int run_desktop_shell(std::span<const std::string> args) {
  if (!args.empty() && args.front() == kNotifyOnlyFlag) {
    NotifyOnlyEnvironment env;
    env.poster = make_notify_only_poster();
    return run_notify_only(args, env, std::cerr);
  }
  return run_desktop_mode();
}

}  // namespace wendle
