#include "main/setup_sequence.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/boot_trace.h"
#include "core/file_write.h"
#include "core/private_files.h"
#include "core/workers.h"
#include "context/permissions.h"
#include "core/thread_name.h"

#include "context/url.h"
#include "native_notification/notification_delegate.h"
#include "env_assist_bridge/env_assist_bridge.h"
#include "shell_records/app_state.h"
#include "shell_records/boot_diagnostics.h"
#include "shell_records/dev_channel.h"
#include "appshots/frontmost_record.h"
#include "appshots/commands.h"
#include "main/main_window.h"
#include "main/shell_entry_pages.h"
#include "shell_records/shell_event_log.h"
#include "main/shell_menus.h"
#include "webserver_supervise/daemon.h"
#include "webserver_supervise/failure_detail.h"
#include "webserver_supervise/health.h"
#include "webserver_supervise/launch.h"
#include "webserver_supervise/resolve.h"
#include "webserver_supervise/restart.h"

namespace wendle {

namespace {

std::mutex& terminate_slot_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<platform::Application>& terminate_slot() {
  static std::shared_ptr<platform::Application> slot;
  return slot;
}

std::once_flag& delegate_once() {
  static std::once_flag once;
  return once;
}

// Ends the start-up: the boot record already says why.
void fail_startup(const RuntimePtr& rt, const SetupHooks& hooks, const BootDiagnostics& boot,
                  std::string_view message) {
  // The record's issue may say more below the same first line (the web port
  // and the server's last output): the user sees that too.
  std::string shown(message);
  if (!boot.issues.empty() && boot.issues.back().message.starts_with(message)) shown = boot.issues.back().message;
  if (hooks.startup_failure_hint) {
    if (auto hint = hooks.startup_failure_hint(boot)) shown += "\n\n" + *hint;
  }
  if (hooks.show_startup_failure_alert) {
    hooks.show_startup_failure_alert(rt->identity.product_name, shown, boot.diagnostic_file);
  }
  // An exit that began while the dialog was up (a termination signal, say)
  // closed it, and ends the program through the event loop with its own
  // status.
  if (rt->web && rt->web->state->shutting_down.load(std::memory_order_acquire)) return;
  if (hooks.exit_process) hooks.exit_process(1);
}

void install_notification_delegate_step(const RuntimePtr& rt, const SetupHooks& hooks) {
  auto exe = hooks.executable_path ? hooks.executable_path() : std::nullopt;
  if (!exe) {
    std::cerr << "[native_notification] WARN delegate install executable lookup failed: "
                 "executable path unavailable\n";
    return;
  }
  if (exe->string().find(".app/Contents/MacOS/") == std::string::npos) return;
  if (!hooks.install_notification_delegate) return;
  std::call_once(delegate_once(), [&] { hooks.install_notification_delegate(rt); });
}

// The web server's part of the sequence. The thread writes `boot`, `outcome`
// and `error` before it posts its result; the main thread reads them only in
// that posted task, or after `done`.
struct WebServerBringUp {
  enum class Outcome { pending, up, failed, stopped };

  BootDiagnostics boot;
  Outcome outcome = Outcome::pending;
  std::string error;

  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // the thread has finished its work
  bool spawned = false;  // a web-server child was started

  // Main thread only.
  std::optional<SetupHooks> hooks;  // set when the loop is ready
  bool result_arrived = false;
  std::atomic<bool> settled{false};
};

// Steps 4 and 5, on the bring-up thread.
void bring_up_web_server(const RuntimePtr& rt, WebServerBringUp& up) {
  using Outcome = WebServerBringUp::Outcome;
  BootDiagnostics& boot = up.boot;
  auto data_dir = resolve_data_dir();
  std::string health = health_url(resolve_web_port());
  auto daemon = find_resident_daemon(data_dir, health);
  core::boot_trace("resident-daemon-checked");
  if (daemon) {
    std::uint32_t pid = daemon->pid;
    keep_attached_daemon(rt->web, std::move(*daemon));
    write_shell_boot_event(rt->identity, boot, "info", "desktop-shell-attached-daemon",
                           "attached to resident daemon webServer, skipping spawn",
                           nlohmann::json{{"daemonPid", pid}}, rt->time());
    boot.health_matched_boot_token.reset();
    advance_boot_stage(rt->identity, boot, BootStage::HealthReady, rt->time());
    up.outcome = Outcome::up;
    return;
  }
  auto child = start_web_server_and_wait(*rt->web, boot);
  if (!child) {
    // An exit that began during the launch ends the program through the
    // event loop, with its own status; the launch stopped its child.
    const bool exiting = rt->web->state->shutting_down.load(std::memory_order_acquire);
    up.outcome = exiting ? Outcome::stopped : Outcome::failed;
    up.error = child.error().text();
    return;
  }
  // Stored here, not in the posted task: an exit that ends the loop before
  // that task runs still finds the child in its slot and stops it; once the
  // exit has begun the store itself stops and reaps it, quietly: the exit (a
  // display that would not open, say) has said why already.
  up.outcome =
      keep_web_server_child(rt->web, std::move(*child), RefusedStore::quiet) ? Outcome::up : Outcome::stopped;
}

// Step 6. False when the process was ended.
bool navigate_main_window(const RuntimePtr& rt, const SetupHooks& hooks, BootDiagnostics& boot) {
  auto window = find_main_webview_window(*rt->app);
  if (!window) {
    report_boot_failure(rt->identity, boot, kRendererWindowMissingCode, kRendererWindowMissingText, rt->time());
    fail_startup(rt, hooks, boot, kRendererWindowMissingText);
    return false;
  }
  std::string url = build_main_window_url(rt->time());
  if (parse_url(url)) admit_server_origin(*rt->app, url);
  core::Status navigated = parse_url(url) ? window->navigate(url)
                                          : core::Status(core::fail("invalid boot URL: {}", parse_url(url).error()));
  if (!navigated) {
    std::string text = format_boot_url_error(navigated.error().text());
    report_boot_failure(rt->identity, boot, kRendererNavigationFailedCode, text, rt->time());
    fail_startup(rt, hooks, boot, text);
    return false;
  }
  return true;
}

void arm_presentation(const RuntimePtr& rt, BootDiagnostics& boot) {
  auto flag = std::make_shared<MainWindowPresented>();
  rt->states->manage(flag);
  std::weak_ptr<ShellRuntime> weak = rt;
  rt->app->once(std::string(kRendererReadyEvent), [weak, flag](const platform::PageEvent&) {
    if (auto strong = weak.lock()) present_main_window_on_renderer_ready(strong, *flag);
  });
  arm_present_window_fallback(rt, flag);
  advance_boot_stage(rt->identity, boot, BootStage::WindowNavigated, rt->time());
}

void install_terminate_hook(const RuntimePtr& rt) {
  {
    std::lock_guard lock(terminate_slot_mutex());
    if (!terminate_slot()) terminate_slot() = rt->app;
  }
  if (!rt->app->on_main_thread()) {
    std::cerr << "quit guard: macOS application delegate hook requires the main thread\n";
    return;
  }
  auto hook = rt->services.terminate_hook;
  if (!hook) {
    std::cerr << "quit guard: NSApplication has no delegate; Dock/AppleEvent quit remains unhooked\n";
    return;
  }
  std::weak_ptr<ShellRuntime> weak = rt;
  auto installed = hook->install([weak]() {
    auto strong = weak.lock();
    if (!strong || !strong->quit.decide_terminate_request) return platform::TerminateReply::Now;
    return strong->quit.decide_terminate_request(strong);
  });
  if (!installed) {
    std::cerr << "quit guard: NSApplication has no delegate; Dock/AppleEvent quit remains unhooked\n";
  } else if (*installed == platform::TerminateHookInstall::Replaced) {
    std::cerr << "quit guard: NSApplication delegate already implements applicationShouldTerminate:; "
                 "replacing it\n";
  }
}

// Step 11. False when the hotkey install failed, which skips the main
// window's mouse set-up for this run.
bool appshot_hotkey_step(const RuntimePtr& rt, const SetupHooks& hooks) {
  std::optional<bool> access;
  if (rt->services.permission_probes) access = rt->services.permission_probes->preflight_listen_event_access();
  bool granted = access.value_or(true);
  if (parse_dev_channel_slot(rt->identity.bundle_id)) {
    std::cerr << "[appshot-hotkey] skipped: dev channel bundle id (" << rt->identity.bundle_id
              << ") does not install at startup\n";
    return true;
  }
  if (!granted) {
    std::cerr << "[appshot-hotkey] skipped: input monitoring permission not granted (enable via Appshots "
                 "settings)\n";
    return true;
  }
  if (!hooks.install_appshot_hotkey_tap) return true;
  if (auto installed = hooks.install_appshot_hotkey_tap(rt); !installed) {
    std::cerr << "Failed to setup global shortcut: " << installed.error() << '\n';
    return false;
  }
  return true;
}

void main_window_mouse_setup(const RuntimePtr& rt) {
  auto hooks = rt->services.window_hooks;
  // A platform without these window settings (Linux: a window there gets
  // hover and its first click as it is) has nothing to set or report.
  if (!hooks) return;
  if (find_main_webview_window(*rt->app)) {
    if (hooks->enable_mouse_moved_events(kMainWindowLabel)) {
      std::cerr << "[appshot] 主窗口 acceptsMouseMovedEvents=true 已设置\n";
    } else {
      std::cerr << "[appshot] 取主窗口 ns_window 失败，未聚焦 hover 不可用\n";
    }
  }
  if (find_main_webview_window(*rt->app)) {
    if (auto changed = hooks->enable_accepts_first_mouse(kMainWindowLabel)) {
      std::cerr << "[appshot] acceptsFirstMouse=YES 已注入 " << *changed << " 个视图类\n";
    } else {
      std::cerr << "[appshot] 取主窗口 ns_window 失败，首击直通未注入\n";
    }
  }
}

void frontmost_application_step(const RuntimePtr& rt) {
  auto workspace = rt->services.workspace;
  if (!workspace) return;
  record_frontmost_application(*workspace);
  std::weak_ptr<platform::Workspace> weak = workspace;
  (void)workspace->observe_activation([weak] {
    if (auto strong = weak.lock()) record_frontmost_application(*strong);
  });
}

}  // namespace

std::optional<std::string> folder_write_problem(const std::filesystem::path& folder) {
  // The folder itself, or the ancestor the shell would create it in.
  std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::error_code(errno, std::generic_category()).message();
    std::filesystem::path parent = at.parent_path();
    if (parent.empty()) parent = ".";
    if (parent == at) return std::error_code(ENOENT, std::generic_category()).message();
    at = std::move(parent);
  }
  if (!S_ISDIR(st.st_mode)) return std::error_code(ENOTDIR, std::generic_category()).message();
  // A read-only file system answers EROFS here, also to root.
  if (::access(at.c_str(), W_OK | X_OK) != 0) return std::error_code(errno, std::generic_category()).message();
  return std::nullopt;
}

std::vector<std::string> start_up_notices(const std::optional<std::filesystem::path>& data_dir,
                                          const std::optional<std::filesystem::path>& log_dir,
                                          std::uint16_t web_port) {
  std::vector<std::string> lines;
  if (data_dir) {
    if (auto problem = folder_write_problem(*data_dir)) {
      lines.push_back(fmt::format(
          "Data folder {} cannot be written ({}): the web server cannot keep its data there, the quit guard "
          "cannot ask it whether tasks run, and the menu language is not saved; set KEELWORK_DATA_DIR to a "
          "folder you can write",
          data_dir->string(), *problem));
    }
    if (auto open = core::readable_by_others(*data_dir)) lines.push_back(std::move(*open));
  }
  if (log_dir) {
    if (auto problem = folder_write_problem(*log_dir)) {
      lines.push_back(fmt::format(
          "Log folder {} cannot be written ({}): the event log {} and the boot record {} are not kept, and "
          "a failed write is said once for each cause, below",
          log_dir->string(), *problem, (*log_dir / kShellEventLogFile).string(),
          (*log_dir / kBootDiagnosticsFile).string()));
    } else {
      // What holds a log's name in place of a file: its writes fail at once,
      // and what they would have kept goes elsewhere.
      const std::pair<std::string_view, std::string_view> logs[] = {
          {kShellEventLogFile, "the event log is not kept, and a failed write is said once for each cause, below"},
          {kStdioLogFile, "the web server's output goes to standard error"},
      };
      for (const auto& [name, instead] : logs) {
        if (auto usable = core::check_writable_name(*log_dir / name); !usable) {
          lines.push_back(fmt::format("{}: {}", usable.error(), instead));
        }
      }
      // The record is replaced whole, which only a folder at its name stops.
      struct stat st {};
      const auto boot_record = *log_dir / kBootDiagnosticsFile;
      if (::lstat(boot_record.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        lines.push_back(fmt::format("{} is a folder, not a regular file: the boot record is not kept",
                                    boot_record.string()));
      }
    }
    if (auto open = core::readable_by_others(*log_dir)) lines.push_back(std::move(*open));
  }
  if (web_port < kFirstGrantedWebPort || web_port > kLastGrantedWebPort) {
    lines.push_back(fmt::format(
        "KEELWORK_WEB_PORT={}: pages on port {} get no commands (only ports {}-{} are granted); window \"main\" "
        "is shown by the 5 s fallback",
        web_port, web_port, kFirstGrantedWebPort, kLastGrantedWebPort));
  }
  return lines;
}

std::string format_boot_url_error(std::string_view error) {
  return fmt::format("Renderer navigation failed after webServer healthcheck: {}", error);
}

std::shared_ptr<platform::Application> terminate_hook_application() {
  std::lock_guard lock(terminate_slot_mutex());
  return terminate_slot();
}

SetupHooks default_setup_hooks(std::shared_ptr<platform::Dialogs> dialogs) {
  SetupHooks hooks;
  hooks.show_startup_failure_alert = [dialogs](std::string_view product, std::string_view message,
                                               const std::optional<std::string>& file) {
    show_startup_failure_alert(product, message, file, dialogs.get());
  };
  if (dialogs) hooks.startup_failure_hint = linux_startup_failure_hint;
  hooks.exit_process = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };
  hooks.executable_path = [] { return current_executable_path(); };
  hooks.install_appshot_hotkey_tap = [](const RuntimePtr& rt) {
    return install_appshot_hotkey(rt->app, *rt->states, rt->identity);
  };
  hooks.install_notification_delegate = [](const RuntimePtr& rt) {
    NotificationDelegateContext context;
    context.app = rt->app;
    context.bring_forward = [](platform::Application& app) { return present_main_window(app); };
    context.centre = rt->services.notifications;
    context.identity = rt->identity;
    context.web_port = [] { return resolve_web_port(); };
    context.clock = rt->clock;
    install_notification_delegate_guarded(context);
  };
  return hooks;
}

void AppHandOver::attach(const std::shared_ptr<platform::Application>& app,
                         std::shared_ptr<platform::Dialogs> dialogs) {
  std::lock_guard lock(mutex_);
  if (attached_ || closed_) return;
  attached_ = true;
  app_ = app;
  dialogs_ = std::move(dialogs);
  // Under the lock, so that a post made meanwhile comes after these.
  for (auto& task : waiting_) (void)app->post_to_main(std::move(task));
  waiting_.clear();
}

void AppHandOver::close() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(waiting_);
  }
  // Outside the lock: a task's captures may post again.
  dropped.clear();
}

core::Status AppHandOver::post_to_main(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (closed_) return core::fail("the application did not start");
  if (!attached_) {
    waiting_.push_back(std::move(task));
    return core::ok();
  }
  auto app = app_.lock();
  lock.unlock();
  if (!app) return core::fail("the application has ended");
  return app->post_to_main(std::move(task));
}

std::shared_ptr<platform::Application> AppHandOver::app() const {
  std::lock_guard lock(mutex_);
  return app_.lock();
}

std::shared_ptr<platform::Dialogs> AppHandOver::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

void wire_web_server_host(const RuntimePtr& rt) {
  auto handover = std::make_shared<AppHandOver>();
  const bool first = rt->states->manage(handover);
  if (!first) handover = rt->states->get<AppHandOver>();
  if (rt->app) handover->attach(rt->app, rt->services.dialogs);
  if (!first) return;
  if (!rt->web) rt->web = make_web_server_host(rt->identity);
  if (auto state = rt->states->get<AppState>()) rt->web->state = state;
  if (rt->clock) rt->web->clock = rt->clock;
  auto& h = rt->web->hooks;
  if (auto probes = rt->services.permission_probes) {
    set_env_assist_platform_factory([probes] { return make_env_assist_platform(probes); });
  }
  // On the desktop the port's listeners come from the kernel's tables, at a
  // fraction of an lsof run; the simulated backend keeps lsof.
  if (rt->services.port_listeners) h.list_port_pids = rt->services.port_listeners;
  h.start_bridge_once = []() -> std::optional<BridgeHandOver> {
    const EnvAssistBridgeHandle* handle = start_env_assist_bridge();
    if (!handle) return std::nullopt;
    return BridgeHandOver{handle->base_url, handle->token};
  };
  h.main_window_exists = [handover] {
    auto strong = handover->app();
    return strong && strong->window(kMainWindowLabel) != nullptr;
  };
  h.navigate_main_window = [handover](const std::string& url) -> core::Status {
    auto strong = handover->app();
    auto window = strong ? strong->window(kMainWindowLabel) : nullptr;
    if (!window) return core::fail("Main window unavailable");
    admit_server_origin(*strong, url);
    return window->navigate(url);
  };
  h.reload_main_window = [handover]() -> core::Status {
    auto strong = handover->app();
    auto window = strong ? strong->window(kMainWindowLabel) : nullptr;
    if (!window) return core::fail("Main window unavailable");
    return window->reload();
  };
  // Without the desktop's dialogs (not yet, or not on this backend) an error
  // is not shown, as before the dialogs exist.
  h.show_error_dialog = [handover](const MessageDialog& d, DialogAnswer answer) {
    if (auto dialogs = handover->dialogs()) {
      platform::MessageDialog dialog;
      dialog.title = d.title;
      dialog.message = d.message;
      dialog.kind = platform::MessageKind::Error;
      dialog.affirmative = d.affirmative;
      dialog.cancel = d.cancel;
      dialogs->show_message(std::move(dialog), std::move(answer));
    }
  };
}

namespace {

// Steps 6 to 14, on the main thread, once the loop is ready and the web
// server's part has ended.
void continue_setup(const RuntimePtr& rt, WebServerBringUp& up) {
  using Outcome = WebServerBringUp::Outcome;
  if (!up.hooks || !up.result_arrived) return;
  const SetupHooks hooks = *up.hooks;
  up.hooks.reset();  // runs once
  struct Settle {
    WebServerBringUp& up;
    ~Settle() { up.settled.store(true, std::memory_order_release); }
  } settle{up};
  BootDiagnostics& boot = up.boot;
  core::boot_trace("setup-resumed");
  if (up.outcome == Outcome::stopped) return;
  if (up.outcome == Outcome::failed) {
    fail_startup(rt, hooks, boot, up.error);
    return;
  }
  // 6. Window "main" to the server.
  if (!navigate_main_window(rt, hooks, boot)) return;
  // 7. Presentation triggers.
  arm_presentation(rt, boot);
  // 8. Quit hook.
  install_terminate_hook(rt);
  // 9, 10. Menus.
  setup_app_menu(rt);
  setup_tray(rt);
  // 11-14.
  install_desktop_hooks(rt, hooks);
  core::boot_trace("setup-done");
}

}  // namespace

void begin_web_server_bring_up(const RuntimePtr& rt) {
  auto up = std::make_shared<WebServerBringUp>();
  if (!rt->states->manage(up)) return;  // begun before
  // 2. Environment defaults, for this process and every later child.
  apply_channel_env_defaults(rt->identity.bundle_id);
  const auto data_dir = resolve_data_dir();
  const auto log_dir = resolve_shell_log_dir(rt->identity);
  for (const auto& line : start_up_notices(data_dir, log_dir, resolve_web_port())) {
    std::cerr << line << '\n';
  }
  // Made private before anything writes there (the web server too); what
  // cannot be made was named above.
  for (const auto& dir : {data_dir, log_dir}) {
    if (dir) (void)core::ensure_private_folders(*dir);
  }
  // 3. A fresh boot record.
  up->boot = begin_boot_record(rt->identity, resolve_web_port(), rt->time());
  write_boot_diagnostics_file(rt->identity, up->boot);
  // 4, 5. The web server: an adopted resident daemon, or a launched child.
  // Its result goes to the main thread through the hand-over, which holds it
  // while the application is still being made.
  std::function<void(std::function<void()>)> post_result;
  if (auto handover = rt->states->get<AppHandOver>()) {
    post_result = [handover](std::function<void()> task) { (void)handover->post_to_main(std::move(task)); };
  } else {
    post_result = [weak_app = std::weak_ptr<platform::Application>(rt->app)](std::function<void()> task) {
      if (auto app = weak_app.lock()) (void)app->post_to_main(std::move(task));
    };
  }
  auto body = [rt, up, post_result = std::move(post_result)] {
    core::set_current_thread_name("webserver-start");
    core::boot_trace("bring-up-thread");
    bring_up_web_server(rt, *up);
    // Posted before `done`: an exit that waits for `done` finds the task
    // queued or the loop ended, never a result that is still on its way.
    post_result([rt, up] {
      up->result_arrived = true;
      continue_setup(rt, *up);
    });
    std::lock_guard lock(up->mutex);
    up->done = true;
    up->ended.notify_all();
  };
  if (rt->web) {
    auto& spawned = rt->web->hooks.web_server_spawned;
    spawned = [prior = std::move(spawned), weak = std::weak_ptr<WebServerBringUp>(up)](std::uint32_t pid) {
      if (prior) prior(pid);
      if (auto strong = weak.lock()) {
        std::lock_guard lock(strong->mutex);
        strong->spawned = true;
        strong->ended.notify_all();
      }
    };
  }
  // The exit waits for `done`, and the worker holds what it uses.
  if (auto started = core::workers().start("setup-steps", std::move(body)); !started) {
    std::cerr << "failed to spawn thread\n";
    std::abort();
  }
}

void setup_shell_app(const RuntimePtr& rt, const SetupHooks& hooks) {
  // 1. Notification delegate.
  install_notification_delegate_step(rt, hooks);
  // 2-5 run on their own thread, begun at the latest now.
  begin_web_server_bring_up(rt);
  auto up = rt->states->get<WebServerBringUp>();
  up->hooks = hooks;
  continue_setup(rt, *up);
}

bool setup_sequence_settled(const RuntimePtr& rt) {
  auto up = rt->states->get<WebServerBringUp>();
  return up && up->settled.load(std::memory_order_acquire);
}

bool await_web_server_bring_up(const RuntimePtr& rt, std::chrono::milliseconds limit) {
  auto up = rt->states->get<WebServerBringUp>();
  if (!up) return true;
  std::unique_lock lock(up->mutex);
  return up->ended.wait_for(lock, limit, [&] { return up->done; });
}

bool await_web_server_spawn(const RuntimePtr& rt, std::chrono::milliseconds limit) {
  auto up = rt->states->get<WebServerBringUp>();
  if (!up) return true;
  std::unique_lock lock(up->mutex);
  return up->ended.wait_for(lock, limit, [&] { return up->spawned || up->done; });
}

void install_desktop_hooks(const RuntimePtr& rt, const SetupHooks& hooks) {
  // 11. Appshot hotkey; 12, 13. the main window's mouse set-up, unless the
  // hotkey install failed.
  if (appshot_hotkey_step(rt, hooks)) main_window_mouse_setup(rt);
  // 14. Last frontmost application.
  frontmost_application_step(rt);
}

}  // namespace wendle
