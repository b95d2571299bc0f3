#pragma once
// The program's own entry: the "--notify-only" mode, or the desktop shell.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "core/serial_worker.h"
#include "main/router.h"
#include "main/shell_runtime.h"
#include "platform/application.h"
#include "platform/services.h"

namespace wendle {

// `args` are the command-line arguments after the program name. Answers the
// process exit status.
int run_desktop_shell(std::span<const std::string> args);

// Under the exit watchdog's 8 s, counted from the quit's start.
inline constexpr std::chrono::milliseconds kShellWorkerStopLimit{5000};

// After the event loop: every worker and timer of the shell is told to stop
// and joined within `bound`, and `code` is answered for `main` to return. A
// worker still running past the bound is named on standard error and the
// process ends here with `code`, without the static destructors it may
// still be using.
int finish_shell_workers(int code, std::chrono::milliseconds bound = kShellWorkerStopLimit);

// Only a first argument "--notify-only" selects the notification mode.
bool is_notify_only_invocation(std::span<const std::string> args);

// What the desktop mode puts together before the event loop runs.
// Members go in the reverse order of their declaration: whatever holds the
// services (runtime, states, router) goes before the services, and they go
// before the application.
struct DesktopShell {
  std::string invoke_key;
  std::shared_ptr<const Context> context;
  std::shared_ptr<platform::Application> app;
  std::shared_ptr<const platform::Services> services;
  // The synchronous commands run here, one at a time in call order, off the
  // main thread; stopped and joined when the loop has ended.
  std::shared_ptr<core::SerialWorker> command_queue;
  RouterContext router;
  std::shared_ptr<StateRegistry> states;
  // What the setup sequence, the run-event handler and the shell's own
  // commands share.
  std::shared_ptr<ShellRuntime> runtime;
  // This launch was handed to the running instance: exit at once, status 0.
  bool handed_over = false;
  // Called once this launch is the primary instance and the runtime is
  // wired, before any window is built: the program starts the web server
  // there, so that its boot overlaps the windows' set-up.
  std::function<void(const std::shared_ptr<ShellRuntime>&)> on_primary;
  // The program began the web server's bring-up before the toolkit was
  // loaded, with the runtime readied for it (ready_runtime_for_bring_up).
  bool bring_up_begun = false;
  // A termination signal is only recorded until the quit watchers are up.
  bool signals_held = false;
};

// Steps before the Context exists: the invoke key, the managed states and the
// invoke handler's router.
core::Result<DesktopShell> prepare_desktop_shell();

// The runtime's identity and quit operations, which the web server's
// bring-up reads; build_desktop_shell sets them unless the program did
// before it began the bring-up.
void ready_runtime_for_bring_up(DesktopShell& shell);

// Registers the managed states in their order, each once.
void register_managed_states(StateRegistry& states);

// The options of the platform services for this application.
platform::ServicesOptions services_options(const AppConfig& config);

// The bundle icon files that are pictures a window can take (the PNG ones),
// in the bundle's folder of resources.
std::vector<std::filesystem::path> bundle_window_icon_files(const std::filesystem::path& resource_dir,
                                                            const std::vector<std::string>& bundle_icons);

// What a launch that handed over to the running shell says on standard
// error, so that a user who started it from a terminal sees why nothing new
// opened.
std::string second_launch_line(std::string_view product_name, std::optional<int> running_pid);

// Builds the shell on `app` from `context`: the plug-ins on `services`
// (single instance first: a later launch is handed over and builds nothing
// more), the asset protocol, the IPC entry with the pages' command API and
// the default window icon from the bundle and the configured windows
// (window "main" hidden at "about:blank").
core::Status build_desktop_shell(DesktopShell& shell, std::shared_ptr<platform::Application> app,
                                 std::shared_ptr<const Context> context, platform::Services services,
                                 const platform::LaunchRequest& launch);

}  // namespace wendle
