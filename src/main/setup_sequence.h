#pragma once
// The setup hook: from a built shell (window "main" hidden at "about:blank")
// to a loaded user interface. Runs once, on the main thread, when the event
// loop is ready. A failure that leaves the shell without its user interface
// ends the process with status 1; every other failure is printed and skipped.
//
// Its waits never hold the main thread: the web server is adopted, or
// launched and proven, on a thread of its own (begun as early as the shell
// allows), and the rest of the sequence runs on the main thread as a posted
// task once both the loop is ready and the server is up.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "main/shell_runtime.h"
#include "shell_records/boot_diagnostics.h"

namespace wendle {

inline constexpr std::string_view kRendererWindowMissingCode = "desktop-shell-renderer-window-missing";
inline constexpr std::string_view kRendererNavigationFailedCode = "desktop-shell-renderer-navigation-failed";
inline constexpr std::string_view kRendererWindowMissingText =
    "Renderer main window is missing after webServer healthcheck";

// What the setup sequence reaches outside the platform layer; tests replace
// the alert and the exit.
struct SetupHooks {
  // Absent: this build has no notification delegate to install.
  std::function<void(const RuntimePtr&)> install_notification_delegate;
  // Absent: this build has no appshot hotkey tap; the step then installs
  // nothing and goes on as after a success.
  std::function<core::Status(const RuntimePtr&)> install_appshot_hotkey_tap;
  std::function<void(std::string_view product_name, std::string_view message,
                     const std::optional<std::string>& diagnostic_file)>
      show_startup_failure_alert;
  // A line of advice shown below a start-up failure's error; absent, or
  // nothing, shows the error alone.
  std::function<std::optional<std::string>(const BootDiagnostics&)> startup_failure_hint;
  // Ends the process; the sequence stops after calling it.
  std::function<void(int status)> exit_process;
  std::function<std::optional<std::filesystem::path>()> executable_path;
};

// The real alert, the real exit and /proc/self/exe. The alert is a modal
// dialog of `dialogs` when given (the Linux desktop, whose alert also
// carries the Linux advice), else osascript.
SetupHooks default_setup_hooks(std::shared_ptr<platform::Dialogs> dialogs = nullptr);

// "Renderer navigation failed after webServer healthcheck: {}".
std::string format_boot_url_error(std::string_view error);

// The application and its dialogs for the threads begun before they exist
// (the web server's bring-up starts before the toolkit is loaded): what such
// a thread posts to the main thread waits here until the application is
// attached, then goes to its loop in order. Managed in the runtime's states
// by wire_web_server_host.
class AppHandOver {
 public:
  // Main thread, once the application and its services exist.
  void attach(const std::shared_ptr<platform::Application>& app, std::shared_ptr<platform::Dialogs> dialogs);
  // The application will not come (its start failed): the waiting tasks are
  // dropped here and later posts refused.
  void close();
  core::Status post_to_main(std::function<void()> task);
  std::shared_ptr<platform::Application> app() const;
  std::shared_ptr<platform::Dialogs> dialogs() const;

 private:
  mutable std::mutex mutex_;
  bool attached_ = false;
  bool closed_ = false;
  std::weak_ptr<platform::Application> app_;
  std::shared_ptr<platform::Dialogs> dialogs_;
  std::vector<std::function<void()>> waiting_;
};

// Points the web-server host's window and dialog hooks at the platform layer
// and shares the managed AppState with it. Once: a later call only attaches
// the runtime's application, when there is one, to the hooks.
void wire_web_server_host(const RuntimePtr& rt);

// The application handle stored for the terminate hook (set once).
std::shared_ptr<platform::Application> terminate_hook_application();

// Steps 2 to 5 of the setup: the environment defaults and the boot record on
// the calling thread, then the adoption or the launch and handshake on the
// thread "webserver-start". Once: later calls do nothing. `setup_shell_app`
// begins it itself when nobody did before.
void begin_web_server_bring_up(const RuntimePtr& rt);

// The system's error text when the shell cannot create or write files in
// `folder` (judged at its nearest existing ancestor); nothing when it can.
std::optional<std::string> folder_write_problem(const std::filesystem::path& folder);

// What the user is told on standard error, one line each, before anything is
// written: a data folder or shell log folder that cannot be written (naming
// the event log's file) or that other users can read, a log whose name holds
// something else than a file (a named pipe, a folder), and a web port whose
// pages get no commands.
std::vector<std::string> start_up_notices(const std::optional<std::filesystem::path>& data_dir,
                                          const std::optional<std::filesystem::path>& log_dir,
                                          std::uint16_t web_port);

// Returns at once; the sequence goes on, on the main thread, when the web
// server is up (see above).
void setup_shell_app(const RuntimePtr& rt, const SetupHooks& hooks);

// True once the setup sequence has run to its end, or ended the start-up.
bool setup_sequence_settled(const RuntimePtr& rt);

// At exit: waits up to `limit` for the bring-up thread, which stops and reaps
// a server still being launched once the exit has begun. True when no such
// thread runs any more.
bool await_web_server_bring_up(const RuntimePtr& rt, std::chrono::milliseconds limit);

// Waits up to `limit` until the bring-up thread has started the web server,
// or has ended without starting one. True when it has.
bool await_web_server_spawn(const RuntimePtr& rt, std::chrono::milliseconds limit);

// The last steps of the setup: the appshot hotkey, the main window's mouse
// set-up (skipped when the hotkey install failed) and the last frontmost
// application, now and on every activation.
void install_desktop_hooks(const RuntimePtr& rt, const SetupHooks& hooks);

}  // namespace wendle
