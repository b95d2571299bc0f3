#pragma once
// What the setup sequence, the run-event handler, the menus, the hotkeys and
// the shell's own commands share for the whole run: the application, its
// desktop services, the shell's identity, the managed states, the clock and
// the web-server host. Threads receive a clone of the shared pointer.
#include <functional>
#include <memory>
#include <string_view>

#include "core/clock.h"
#include "platform/commands/state_registry.h"
#include "shell_records/shell_identity.h"
#include "platform/application.h"
#include "platform/services.h"
#include "platform/terminate_hook.h"

namespace wendle {

struct WebServerHost;
struct QuitCoordinator;
using HostPtr = std::shared_ptr<WebServerHost>;
struct ShellRuntime;
using RuntimePtr = std::shared_ptr<ShellRuntime>;

// The ways out of the application that the quit subsystem carries out. The
// run-event handler and the setup sequence only decide when to call them.
struct QuitOperations {
  // Answers a terminate request of the system that still waits; `reason` is
  // "exit_requested" from the run-event handler.
  std::function<void(const RuntimePtr&, QuitCoordinator&, std::string_view reason)> flush_pending_terminate_reply;
  // Stops the owned web-server child or the adopted daemon; returns when done.
  std::function<void(const RuntimePtr&)> cleanup_web_server_on_exit;
  // Starts the quit guard on its own thread and returns at once.
  std::function<void(const RuntimePtr&, std::shared_ptr<QuitCoordinator>, bool from_terminate_hook)>
      spawn_quit_guard_thread;
  // Quits without the guard's dialog; called on a thread of its own.
  std::function<void(const RuntimePtr&, std::shared_ptr<QuitCoordinator>)> run_full_quit;
  // Ensures the web server and reloads window "main"; called on a thread of its own.
  std::function<void(const RuntimePtr&)> reload_main_window;
  // The answer to the system's terminate request (main thread).
  std::function<platform::TerminateReply(const RuntimePtr&)> decide_terminate_request;
};

struct ShellRuntime {
  std::shared_ptr<platform::Application> app;
  platform::Services services;
  ShellIdentity identity;
  std::shared_ptr<StateRegistry> states;
  std::shared_ptr<core::Clock> clock;  // the real clock when not set
  HostPtr web;
  QuitOperations quit;

  core::Clock& time() const { return clock ? *clock : core::real_clock(); }
};


}  // namespace wendle
