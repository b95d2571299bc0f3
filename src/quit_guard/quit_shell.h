#pragma once
// What the quit path needs of the shell, shared by every thread it starts:
// the application, the dialog, notification and terminate services, the
// web-server host (slots, clock, identity, where the server lies) and the
// shared coordinator. The process exit and standard-error lines go through
// hooks so that tests can watch them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "platform/application.h"
#include "platform/dialogs.h"
#include "platform/notifications.h"
#include "platform/services.h"
#include "platform/terminate_hook.h"
#include "quit_guard/quit_coordinator.h"
#include "webserver_supervise/host.h"

namespace wendle {

// Why an exit is being completed; travels as a small number.
enum class QuitReason : std::uint8_t {
  FullQuit = 0,
  Signal = 1,
  MacTerminatePending = 2,
  ExitRequested = 3,
};

// "full_quit", "signal", "mac_terminate_pending", "exit_requested".
std::string_view quit_reason_text(QuitReason reason);

struct QuitShell {
  std::shared_ptr<platform::Application> app;
  std::shared_ptr<platform::Dialogs> dialogs;
  std::shared_ptr<platform::Notifications> notifications;
  std::shared_ptr<platform::TerminateHook> terminate_hook;
  HostPtr web;
  // The managed coordinator; null until the program entry manages one.
  std::shared_ptr<QuitCoordinator> coordinator;
  // Whether the server on the web port is one this shell proved or an
  // adopted daemon whose identity still matches: only such a server is
  // given the ".dev-token" bearer.
  std::function<bool()> server_trusted;
  // Ends the process at once with the status, without running static
  // destructors: the exit watchdog's last resort, for a process whose
  // workers did not stop.
  std::function<void(int status)> end_process;
  // One line on standard error (the line end is added).
  std::function<void(std::string_view line)> print_error;
  // Stops the children the shell started for capture (recorder, voice) and
  // returns once they have been reaped, or a bounded time has passed.
  std::function<void()> stop_captures;

  core::Clock& time() const { return web->time(); }
  void say(std::string_view line) const;
};

using QuitShellPtr = std::shared_ptr<QuitShell>;

// Flushes the C and C++ standard streams, then _exit(status).
[[noreturn]] void end_process_now(int status);

// A quit shell on the given services, with the real trust check, process
// exit and standard error.
QuitShellPtr make_quit_shell(std::shared_ptr<platform::Application> app, const platform::Services& services,
                             HostPtr web, std::shared_ptr<QuitCoordinator> coordinator);

// Asks the event loop to exit with status 0. When the loop can no longer take
// the request, the exit clean-up runs here (pending terminate reply, stop
// sequence); then the process ends with status 0, unless the program entry
// is already finishing, which stops the workers and leaves `main` itself.
void request_shell_exit(const QuitShellPtr& shell);

// Said by the program entry once its event loop has returned; from then on
// the process ends by leaving `main`.
void mark_shell_main_finishing();
bool shell_main_finishing();

}  // namespace wendle
