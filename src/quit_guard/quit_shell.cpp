/*
 * Builds the shell object that the quit threads share and holds the last steps of an exit. A
 * request goes to the event loop first; if that is refused, the clean-up runs on the calling
 * thread and the process ends there, unless the program entry has marked that it is leaving main.
 */
#include "quit_guard/quit_shell.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>

#include "quit_guard/stop_sequence.h"
#include "quit_guard/terminate_reply.h"
#include "webserver_supervise/restart.h"

namespace wendle {

std::string_view quit_reason_text(QuitReason reason) {
  switch (reason) {
    case QuitReason::FullQuit: return "full_quit";
    case QuitReason::Signal: return "signal";
    case QuitReason::MacTerminatePending: return "mac_terminate_pending";
    case QuitReason::ExitRequested: return "exit_requested";
  }
  return "exit_requested";
}

void QuitShell::say(std::string_view line) const {
  if (print_error) {
    print_error(line);
    return;
  }
  std::cerr << line << '\n';
}

void end_process_now(int status) {
  std::cout.flush();
  std::cerr.flush();
  // Needed because _exit does not flush stdio buffers; a null argument flushes every open output
  // stream.
  std::fflush(nullptr);
  ::_exit(status);
}

QuitShellPtr make_quit_shell(std::shared_ptr<platform::Application> app, const platform::Services& services,
                             HostPtr web, std::shared_ptr<QuitCoordinator> coordinator) {
  auto shell = std::make_shared<QuitShell>();
  shell->app = std::move(app);
  shell->dialogs = services.dialogs;
  shell->notifications = services.notifications;
  shell->terminate_hook = services.terminate_hook;
  shell->web = std::move(web);
  shell->coordinator = std::move(coordinator);
  // Held weakly, so the trust hook does not keep the host alive; once the host is gone the server
  // counts as not trusted.
  std::weak_ptr<WebServerHost> host = shell->web;
  shell->server_trusted = [host] {
    auto strong = host.lock();
    return strong && web_server_is_trusted(*strong);
  };
  shell->end_process = [](int status) { end_process_now(status); };
  return shell;
}

namespace {
std::atomic<bool> g_main_finishing{false};
}  // namespace

void mark_shell_main_finishing() { g_main_finishing.store(true, std::memory_order_release); }

bool shell_main_finishing() { return g_main_finishing.load(std::memory_order_acquire); }

void request_shell_exit(const QuitShellPtr& shell) {
  if (shell->app && shell->app->request_exit(0)) return;
  if (shell->coordinator) flush_pending_terminate_reply(shell, shell->coordinator, QuitReason::ExitRequested);
  cleanup_web_server_on_exit(*shell);
  // Checked after the clean-up, which therefore runs even when ending the process is left to main.
  if (shell_main_finishing()) return;
  shell->end_process(0);
}

}  // namespace wendle
