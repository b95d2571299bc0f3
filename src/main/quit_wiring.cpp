/*
 * Connects the shell's runtime to the quit code by building quit shells from it. The runtime's
 * operations share one cached quit shell, while the quit commands' source and the start-up
 * watchers build their own; the coordinator comes from the runtime's managed states in each case,
 * so all of them work on the same quit state.
 */
#include "main/quit_wiring.h"

#include <chrono>
#include <iostream>
#include <mutex>

#include "appshots/ocr_recogniser.h"
#include "native_desktop/voice_commands.h"
#include "quit_guard/commands.h"
#include "quit_guard/quit_guard.h"
#include "quit_guard/stop_sequence.h"
#include "quit_guard/terminate_reply.h"
#include "quit_guard/termination_signals.h"
#include "webserver_supervise/restart.h"

namespace wendle {

namespace {

// A stopped capture child gets SIGKILL after 2 s; this leaves room for it.
constexpr std::chrono::seconds kCaptureStopLimit{5};

}  // namespace

QuitShellPtr quit_shell_from_runtime(const RuntimePtr& rt) {
  // Without a wired host a new one is made from the identity, and a cached quit shell would keep
  // it from then on.
  auto web = rt->web ? rt->web : make_web_server_host(rt->identity);
  auto shell = make_quit_shell(rt->app, rt->services, web, rt->states->get<QuitCoordinator>());
  shell->stop_captures = [] {
    stop_audio_captures_for_exit(shell_audio_captures(), kCaptureStopLimit);
    // No resident recogniser outlives the shell.
    appshots::shell_ocr_recogniser().stop();
  };
  return shell;
}

QuitOperations make_quit_operations() {
  struct Cache {
    std::mutex mutex;
    QuitShellPtr shell;
  };
  // Shared by the closures below, so it lives as long as any of them; the first operation to need
  // the quit shell builds it for the others.
  auto cache = std::make_shared<Cache>();
  auto shell_of = [cache](const RuntimePtr& rt) {
    // Held while building too, so two threads arriving together cannot make two quit shells.
    std::lock_guard lock(cache->mutex);
    if (!cache->shell) cache->shell = quit_shell_from_runtime(rt);
    return cache->shell;
  };

  QuitOperations ops;
  ops.flush_pending_terminate_reply = [shell_of](const RuntimePtr& rt, QuitCoordinator&, std::string_view) {
    auto shell = shell_of(rt);
    // Acts on the coordinator the quit shell holds; when none is managed there is nothing to
    // flush.
    if (shell->coordinator) flush_pending_terminate_reply(shell, shell->coordinator, QuitReason::ExitRequested);
  };
  ops.cleanup_web_server_on_exit = [shell_of](const RuntimePtr& rt) { cleanup_web_server_on_exit(*shell_of(rt)); };
  ops.spawn_quit_guard_thread = [shell_of](const RuntimePtr& rt, std::shared_ptr<QuitCoordinator> c,
                                           bool from_terminate_hook) {
    spawn_quit_guard_thread(shell_of(rt), std::move(c), from_terminate_hook);
  };
  ops.run_full_quit = [shell_of](const RuntimePtr& rt, std::shared_ptr<QuitCoordinator> c) {
    run_full_quit(shell_of(rt), c);
  };
  // Needs only the web-server host, so it leaves the cache alone and does nothing before the host
  // is wired.
  ops.reload_main_window = [](const RuntimePtr& rt) {
    if (rt->web) reload_main_window(rt->web);
  };
  ops.decide_terminate_request = [shell_of](const RuntimePtr& rt) { return decide_terminate_request(shell_of(rt)); };
  return ops;
}

void manage_quit_shell_source(StateRegistry& states, std::weak_ptr<ShellRuntime> runtime) {
  // The weak pointer keeps this registration from prolonging the runtime's life. Once the runtime
  // is gone, or while it has no application, the source answers null, which callers must expect.
  states.manage(std::make_shared<QuitShellSource>(QuitShellSource{[runtime = std::move(runtime)]() -> QuitShellPtr {
    auto rt = runtime.lock();
    return rt && rt->app ? quit_shell_from_runtime(rt) : nullptr;
  }}));
}

void start_quit_watchers(const RuntimePtr& rt) {
  auto shell = quit_shell_from_runtime(rt);
  // Both watchers work through the coordinator, so neither starts without one.
  if (!shell->coordinator) return;
  // Without signal handling the program goes on and says nothing.
  (void)start_termination_signal_thread(shell, shell->coordinator);
  if (rt->services.workspace) {
    if (auto observed = install_power_off_observer(*rt->services.workspace, shell->coordinator); !observed) {
      std::cerr << "power-off observer: " << observed.error() << '\n';
    }
  }
}

}  // namespace wendle
