#include "main/shell_entry.h"

#include <iostream>

#include "context/shell_wiring.h"
#include "main/app_state.h"
#include "main/notify_only.h"
#include "main/notify_only_backend.h"
#include "main/router_stubs.h"
#include "main/shell_entry_invoke_key.h"
#include "main/shell_entry_ipc.h"
#include "main/shell_entry_windows.h"
#include "platform/backend.h"

namespace wendle {

bool is_notify_only_invocation(std::span<const std::string> args) {
  return !args.empty() && args.front() == kNotifyOnlyFlag;
}

void register_managed_states(StateRegistry& states) {
  states.manage(std::make_shared<AppState>());
  // TO WIRE, in this order after AppState, as their owners land:
  // NativeDesktopState, AppshotsState, KeybindingHotkeysState, AgentHaloState,
  // and the shared QuitCoordinator.
}

core::Result<DesktopShell> prepare_desktop_shell() {
  DesktopShell shell;
  auto key = draw_invoke_key();
  if (!key) return core::fail("failed to draw the IPC invoke key: {}", key.error());
  shell.invoke_key = std::move(*key);

  // TO WIRE: the plug-ins, in order: single-instance (a second launch
  // recreates window "main"), updater, process, global-shortcut, dialog,
  // opener, notification.

  shell.states = std::make_shared<StateRegistry>();
  register_managed_states(*shell.states);
  shell.router = RouterContext{shell.states, shell_command_handlers(), nullptr};
  // TO WIRE: the setup hook (the setup sequence) beside the invoke handler.
  return shell;
}

core::Status build_desktop_shell(DesktopShell& shell, std::shared_ptr<platform::Application> app,
                                 std::shared_ptr<const Context> context) {
  shell.app = std::move(app);
  shell.context = std::move(context);
  if (auto registered = register_asset_protocol(*shell.app, *shell.context); !registered) {
    return registered;
  }
  shell.app->set_ipc_handler(shell.invoke_key,
                             make_shell_ipc_handler(shell.context, shell.app, shell.router));
  return create_configured_windows(*shell.app, shell.context->config);
}

namespace {

int run_desktop_mode() {
  auto shell = prepare_desktop_shell();
  if (!shell) {
    std::cerr << shell.error() << '\n';
    return 1;
  }

  // The context thread ends the process with status 101 when the build fails.
  auto context = std::make_shared<const Context>(build_context_or_exit());

  auto backend = platform::backend_from_environment(platform::Backend::linux_gtk);
  auto app = backend ? platform::create_application(*backend)
                     : core::Result<std::shared_ptr<platform::Application>>(std::unexpected(backend.error()));
  core::Status built = app ? build_desktop_shell(*shell, *app, context) : core::Status(std::unexpected(app.error()));
  if (!built) {
    std::cerr << "failed to build Wendle application: " << built.error() << '\n';
    return 1;
  }

  // TO WIRE: the termination-signal thread (SIGINT, SIGTERM, SIGHUP) holding
  // the application and the shared QuitCoordinator, and the power-off
  // observer that sets its power-off flag.

  // TO WIRE: the run-event handler; until then every run event takes its
  // default course.
  return shell->app->run([](platform::RunEvent&) {});
}

}  // namespace

int run_desktop_shell(std::span<const std::string> args) {
  if (is_notify_only_invocation(args)) {
    NotifyOnlyEnvironment env;
    env.poster = make_notify_only_poster();
    return run_notify_only(args, env, std::cerr);
  }
  return run_desktop_mode();
}

}  // namespace wendle
