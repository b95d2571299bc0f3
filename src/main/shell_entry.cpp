#include "main/shell_entry.h"
#include "main/plugin_wiring.h"

#include <signal.h>

#include <csignal>
#include <unistd.h>
#include <filesystem>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "agent_halo/agent_halo.h"
#include "agent_halo/pip_window.h"
#include "context/shell_wiring.h"
#include "shell_records/app_state.h"
#include "shell_records/shell_states.h"
#include "appshots/appshots_state.h"
#include "appshots/overlay.h"
#include "main/async_runtime.h"
#include "main/notify_only.h"
#include "main/global_hotkeys.h"
#include "main/main_window.h"
#include "main/shell_command_registry.h"
#include "main/run_events.h"
#include "main/setup_sequence.h"
#include "main/shell_commands.h"
#include "main/shell_entry_invoke_key.h"
#include "main/shell_entry_ipc.h"
#include "main/shell_entry_pages.h"
#include "main/shell_entry_windows.h"
#include "main/toolkit_module.h"
#include "main/backend_before_toolkit.h"
#include "native_desktop/collector_commands.h"
#include "native_desktop/commands.h"
#include "shell_plugins/event_plugin.h"
#include "shell_plugins/global_shortcut_plugin.h"
#include "native_desktop/collector_status.h"
#include "native_desktop/voice_capture.h"
#include "quit_guard/quit_coordinator.h"
#include "main/quit_wiring.h"
#include "quit_guard/quit_shell.h"
#include "updater/commands.h"
#include "core/boot_trace.h"
#include "core/http_client.h"
#include "core/termination_signal.h"
#include "core/workers.h"

namespace wendle {

bool is_notify_only_invocation(std::span<const std::string> args) {
  return !args.empty() && args.front() == kNotifyOnlyFlag;
}

void register_managed_states(StateRegistry& states) {
  states.manage(std::make_shared<AppState>());
  states.manage(std::make_shared<NativeDesktopState>());
  states.manage(std::make_shared<AppshotsState>());
  states.manage(appshots::make_appshot_overlay_state());
  states.manage(std::make_shared<KeybindingHotkeysState>());
  states.manage(std::make_shared<AgentHaloState>());
  states.manage(std::make_shared<PipState>());
  states.manage(std::make_shared<QuitCoordinator>());
}

core::Result<DesktopShell> prepare_desktop_shell() {
  DesktopShell shell;
  auto key = draw_invoke_key();
  if (!key) return core::fail("failed to draw the IPC invoke key: {}", key.error());
  shell.invoke_key = std::move(*key);

  shell.states = std::make_shared<StateRegistry>();
  register_managed_states(*shell.states);
  // The commands that need the running shell reach it through the runtime,
  // filled in once the application exists.
  shell.runtime = std::make_shared<ShellRuntime>();
  shell.runtime->states = shell.states;
  manage_command_states(*shell.states, shell.runtime);
  auto commands = shell_command_registry(shell.states);
  WENDLE_TRY(commands);
  shell.command_queue = make_sync_command_queue();
  shell.router = RouterContext{shell.states, std::move(*commands), nullptr, shell.command_queue};
  return shell;
}

platform::ServicesOptions services_options(const AppConfig& config) {
  platform::ServicesOptions options;
  options.app_id = config.identifier;
  options.app_name = config.product_name;
  return options;
}

core::Status build_desktop_shell(DesktopShell& shell, std::shared_ptr<platform::Application> app,
                                 std::shared_ptr<const Context> context, platform::Services services,
                                 const platform::LaunchRequest& launch) {
  shell.app = std::move(app);
  shell.context = std::move(context);
  auto plugins = std::make_shared<const platform::Services>(std::move(services));
  shell.services = plugins;

  // Plug-ins, in order. Single instance: a later launch goes to the running
  // instance, whose window "main" it brings back.
  if (plugins->single_instance) {
    std::weak_ptr<ShellRuntime> weak = shell.runtime;
    auto role = plugins->single_instance->claim(launch, [weak](const platform::LaunchRequest& request) {
      if (auto rt = weak.lock(); rt && rt->app) recreate_main_window(rt, request);
    });
    if (!role) {
      std::cerr << "single instance: " << role.error() << '\n';
    } else if (*role == platform::InstanceRole::Secondary) {
      shell.handed_over = true;
      std::cerr << second_launch_line(shell.context->config.product_name,
                                      plugins->single_instance->running_instance_pid())
                << '\n';
      return core::ok();
    }
    core::boot_trace("single-instance-claimed");
  }
  remove_update_leftovers_in_background();
  // The desktop services, the clock and the pool for waiting steps, for the
  // handlers that use them.
  shell.states->manage(std::const_pointer_cast<platform::Services>(plugins));
  // The halo's follow thread reads the pointer where the main thread does not
  // wait; set before any page can show the halo.
  if (auto halo = shell.states->get<AgentHaloState>()) halo->screen_watch = plugins->screen_watch;
  shell.states->manage(std::make_shared<ShellClock>(ShellClock{shell.runtime->clock}));
  shell.states->manage(std::make_shared<BlockingPool>(BlockingPool{
      [](std::function<void()> step) { return shell_async_runtime().run_blocking(std::move(step)); }}));
  // Read-only for the whole run; handlers read the version and settings.
  shell.states->manage(std::const_pointer_cast<Context>(shell.context));
  // A collector of a killed run still reads as running in its status file;
  // set right before any page can read it.
  if (auto root = native_desktop::native_desktop_root_path(native_desktop_paths(*shell.states))) {
    if (auto settled = native_desktop::settle_collector_status_file(*root); !settled) {
      std::cerr << "collector status: " << settled.error() << '\n';
    }
  }

  auto& rt = *shell.runtime;
  rt.services = *plugins;
  // Set before the toolkit when the web server's bring-up began there: its
  // thread reads them.
  if (!shell.bring_up_begun) ready_runtime_for_bring_up(shell);
  rt.app = shell.app;
  wire_web_server_host(shell.runtime);
  if (shell.on_primary) shell.on_primary(shell.runtime);

  if (auto registered = register_asset_protocol(*shell.app, *shell.context); !registered) {
    return registered;
  }
  manage_plugin_states(shell);
  // Before any window exists: until the server is proven, only the shell's
  // own pages are shown. What a page set up for itself ends with it.
  wire_page_policy(*shell.app, *shell.services,
                   [events = shell.states->get<plugins::EventListeners>(),
                    shortcuts = shell.states->get<plugins::PageShortcuts>()](const std::string& label) {
                     events->page_ended(label);
                     shortcuts->page_ended(label);
                   });
  shell.app->set_ipc_handler(shell.invoke_key, make_shell_ipc_handler(shell.context, shell.app, shell.router));
  // Before any window exists, so that every page gets the command API.
  shell.app->add_page_script({page_ipc_bootstrap_script(shell.invoke_key), platform::ScriptFrames::top});
  // The bundle's icons for the windows and the about box, when the shell
  // runs from its bundle.
  if (auto resources = native_desktop::shell_resource_dir()) {
    const auto files = bundle_window_icon_files(*resources, shell.context->config.bundle.icons);
    if (auto set = shell.app->set_default_window_icon(files); !set) std::cerr << set.error() << '\n';
  }
  return create_configured_windows(*shell.app, shell.context->config);
}

void ready_runtime_for_bring_up(DesktopShell& shell) {
  auto& rt = *shell.runtime;
  rt.identity = ShellIdentity{shell.context->config.identifier, shell.context->config.version,
                              shell.context->config.product_name};
  rt.quit = make_quit_operations();
}

std::string second_launch_line(std::string_view product_name, std::optional<int> running_pid) {
  if (!running_pid) return fmt::format("{} is already running: its window was brought to the front", product_name);
  return fmt::format("{} is already running (pid {}): its window was brought to the front", product_name,
                     *running_pid);
}

std::vector<std::filesystem::path> bundle_window_icon_files(const std::filesystem::path& resource_dir,
                                                            const std::vector<std::string>& bundle_icons) {
  std::vector<std::filesystem::path> out;
  for (const auto& icon : bundle_icons)
    if (std::filesystem::path(icon).extension() == ".png") out.push_back(resource_dir / icon);
  return out;
}

namespace {

// A launch that waits longer (for a port's holder to end, say) goes on while
// the toolkit loads.
constexpr std::chrono::milliseconds kSpawnBeforeToolkitLimit{100};

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The termination signal that came before the quit watchers were up.
volatile std::sig_atomic_t g_held_signal = 0;

// A start-up stuck before its quit watchers (a toolkit that never loads, a
// display that never answers) must still end when told to: a held signal
// takes its default effect after this long. The server, which reads this
// process's stdin, ends with it.
constexpr unsigned kHeldSignalGraceSeconds = 5;

void hold_termination_signal(int sig) {
  core::note_termination_signal();
  if (g_held_signal != 0) return;
  g_held_signal = sig;
  (void)::alarm(kHeldSignalGraceSeconds);
}

void end_by_held_signal(int) {
  const int sig = g_held_signal;
  (void)::signal(sig, SIG_DFL);
  (void)::raise(sig);
}

// The desktop's first steps, before its toolkit is loaded: when the
// single-instance lock is free this process is the running instance, and the
// web server's bring-up begins at once. Its claim, later, keeps the lock.
// Until the quit watchers are up a termination signal is only recorded, and
// handed to them then, so that a quit from the launch on stops the server.
// (Recorded, not blocked: a blocked signal stays blocked in every thread
// begun meanwhile and in every program those start, GTK's among them.)
// Null when another process holds the lock, or it cannot be had: the claim
// then decides, and the server is begun after it, as on every backend.
std::shared_ptr<core::UniqueFd> begin_before_toolkit(DesktopShell& shell) {
  auto lock = platform::take_desktop_instance_lock(shell.context->config.identifier);
  if (!lock || !lock->valid()) return nullptr;
  core::boot_trace("single-instance-locked");
  struct sigaction hold {};
  hold.sa_handler = hold_termination_signal;
  sigemptyset(&hold.sa_mask);
  hold.sa_flags = SA_RESTART;
  for (int sig : kTerminationSignals) (void)::sigaction(sig, &hold, nullptr);
  (void)::signal(SIGALRM, end_by_held_signal);
  shell.signals_held = true;
  auto& rt = *shell.runtime;
  platform::add_desktop_services_before_toolkit(rt.services);
  ready_runtime_for_bring_up(shell);
  wire_web_server_host(shell.runtime);
  begin_web_server_bring_up(shell.runtime);
  shell.bring_up_begun = true;
  // libcurl, for the launch's health requests, while the launch checks the
  // port: the toolkit's load, next, holds the dynamic loader for tens of
  // milliseconds, and a first request that opened libcurl then would wait.
  core::prepare_http_client();
  // While a library is being loaded no thread can start, and the launch
  // starts some (the bridge's) before its spawn: the toolkit waits for it.
  // The trace tells a wait that saw the spawn (or the launch's end) from one
  // that ran out.
  core::boot_trace("awaiting-web-server-spawn");
  const bool spawned = await_web_server_spawn(shell.runtime, kSpawnBeforeToolkitLimit);
  core::boot_trace(spawned ? "web-server-spawn-awaited" : "web-server-spawn-wait-ran-out");
  return std::make_shared<core::UniqueFd>(std::move(*lock));
}

// Once the quit watchers are up: a signal they did not take over gets its
// default effect again, and one that came meanwhile goes to them now.
void release_held_signals(DesktopShell& shell) {
  if (!std::exchange(shell.signals_held, false)) return;
  (void)::alarm(0);
  (void)::signal(SIGALRM, SIG_DFL);
  for (int sig : kTerminationSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == hold_termination_signal) {
      (void)::signal(sig, SIG_DFL);
    }
  }
  if (const int sig = g_held_signal) ::raise(sig);
}

// Past one health request (2 s) and the launch's stop grace (1 s).
constexpr std::chrono::seconds kBringUpStopLimit{10};
constexpr std::chrono::seconds kCommandQueueStopLimit{3};

int run_desktop_mode(std::span<const std::string> args) {
  auto shell = prepare_desktop_shell();
  if (!shell) {
    std::cerr << shell.error() << '\n';
    return 1;
  }
  core::boot_trace("shell-prepared");

  // The context thread ends the process with status 101 when the build fails.
  auto context = std::make_shared<const Context>(build_context_or_exit());
  core::boot_trace("context-built");

  std::error_code cwd_error;
  platform::LaunchRequest launch{{args.begin(), args.end()},
                                 std::filesystem::current_path(cwd_error).string()};
  // As soon as this is the one instance: signal handling first, so that a
  // quit from now on also stops the server being launched; then the server,
  // whose boot overlaps the set-up of the windows and the event loop.
  shell->on_primary = [&shell = *shell](const std::shared_ptr<ShellRuntime>& rt) {
    start_quit_watchers(rt);
    release_held_signals(shell);
    begin_web_server_bring_up(rt);
  };
  const auto backend = platform::backend_from_environment(platform::Backend::linux_gtk);
  shell->context = context;
  std::shared_ptr<core::UniqueFd> instance_lock;
  if (backend && *backend == platform::Backend::linux_gtk) instance_lock = begin_before_toolkit(*shell);
  auto built = [&]() -> core::Status {
    WENDLE_TRY(backend);
    auto toolkit = toolkit_module();
    WENDLE_TRY(toolkit);
    auto app = (*toolkit)->create_application(*backend);
    WENDLE_TRY(app);
    core::boot_trace("toolkit-initialised");
    auto options = services_options(context->config);
    options.held_instance_lock = std::move(instance_lock);
    auto services = (*toolkit)->create_services(*backend, *app, options);
    WENDLE_TRY(services);
    core::boot_trace("services-created");
    return build_desktop_shell(*shell, *app, context, std::move(*services), launch);
  }();
  if (!built) {
    std::cerr << "failed to build Wendle application: " << built.error() << '\n';
    // The server may already be on its way: stop it, and wait for that.
    const auto& rt = shell->runtime;
    mark_shell_main_finishing();
    if (rt->quit.cleanup_web_server_on_exit) rt->quit.cleanup_web_server_on_exit(rt);
    (void)await_web_server_bring_up(rt, kBringUpStopLimit);
    // Its result, waiting for an application that will not come, goes too.
    if (auto handover = rt->states->get<AppHandOver>()) handover->close();
    return 1;
  }
  if (shell->handed_over) return 0;
  core::boot_trace("windows-created");

  // The setup sequence runs once the loop is ready; every later run event
  // goes to the run-event handler. A start-up failure is a dialog on the
  // desktop; the headless simulated backend keeps the osascript form.
  auto alert_dialogs = shell->app->backend_name() == "linux" ? shell->runtime->services.dialogs : nullptr;
  const int code = shell->app->run([rt = shell->runtime, hooks = default_setup_hooks(alert_dialogs)](platform::RunEvent& event) {
    if (std::holds_alternative<platform::ReadyEvent>(event)) {
      core::boot_trace("loop-ready");
      setup_shell_app(rt, hooks);
      return;
    }
    handle_run_event(rt, event);
  });
  // From here a quit only stops the server: main itself is on its way out.
  mark_shell_main_finishing();
  // Calls still queued are answered as dropped; one that is running may
  // wait for the main thread, which no longer answers, so the wait is bounded.
  (void)shell->command_queue->stop_and_join(kCommandQueueStopLimit);
  // A server still being launched is stopped by its own thread once the exit
  // has begun: no child outlives the shell.
  (void)await_web_server_bring_up(shell->runtime, kBringUpStopLimit);
  return code;
}

}  // namespace

int finish_shell_workers(int code, std::chrono::milliseconds bound) {
  const auto report = core::workers().shutdown(bound);
  if (report.left.empty()) return code;
  std::string names;
  for (const auto& name : report.left) names += (names.empty() ? "" : ", ") + name;
  std::cerr << "workers still running at exit: " << names << '\n';
  end_process_now(code);
}

int run_desktop_shell(std::span<const std::string> args) {
  if (is_notify_only_invocation(args)) {
    NotifyOnlyEnvironment env;
    if (auto toolkit = toolkit_module()) {
      env.poster = notify_only_poster_on((*toolkit)->notify_only_notification_centre);
    } else {
      env.poster = [why = toolkit.error()](const NotifyOnlyRequest&) -> core::Status { return core::fail("{}", why); };
    }
    // The post's waits run on workers too: joined before main is left.
    return finish_shell_workers(run_notify_only(args, env, std::cerr));
  }
  // Every way out of the desktop mode stops and joins the workers it began.
  return finish_shell_workers(run_desktop_mode(args));
}

}  // namespace wendle
