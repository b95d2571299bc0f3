#include "main/run_events.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <string>

#include "core/workers.h"
#include "appshots/ocr_recogniser.h"
#include "shell_records/app_state.h"
#include "main/main_window.h"
#include "quit_guard/quit_coordinator.h"
#include "quit_guard/quit_shell.h"
#include "webserver_supervise/restart.h"
#include "webserver_supervise/slots.h"

namespace wendle {

bool exit_request_allowed(QuitCoordinator& c, std::optional<int> code) {
  if (code && *code == platform::kRestartExitCode) return true;
  if (c.allow_next_quit.exchange(false, std::memory_order_acq_rel)) return true;
  return c.power_off.load(std::memory_order_acquire) || c.signal_exit.load(std::memory_order_acquire) ||
         c.update_shutdown.load(std::memory_order_acquire);
}

namespace {

std::shared_ptr<QuitCoordinator> coordinator(const RuntimePtr& rt) {
  auto c = rt->states->get<QuitCoordinator>();
  if (!c) {
    // The program entry manages it before the loop runs; reaching this is a
    // wiring fault, not a run-time case.
    std::abort();
  }
  return c;
}

void finish_exit(const RuntimePtr& rt, QuitCoordinator& c) {
  if (rt->quit.flush_pending_terminate_reply) rt->quit.flush_pending_terminate_reply(rt, c, kExitRequestedReason);
  if (rt->quit.cleanup_web_server_on_exit) rt->quit.cleanup_web_server_on_exit(rt);
}

void on_exit_requested(const RuntimePtr& rt, platform::ExitRequestedEvent& event) {
  auto c = coordinator(rt);
  if (exit_request_allowed(*c, event.code)) {
    finish_exit(rt, *c);
    return;
  }
  event.prevent();
  bool expected = false;
  if (c->quit_in_progress.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    if (rt->quit.spawn_quit_guard_thread) rt->quit.spawn_quit_guard_thread(rt, c, false);
  }
}

// A menu's work that found no thread would otherwise be dropped without a
// word: the error names the worker and why.
void start_or_say(std::string name, std::move_only_function<void()> body) {
  if (auto started = core::workers().start(std::move(name), std::move(body)); !started)
    std::cerr << started.error() << '\n';
}

void on_close_requested(const RuntimePtr& rt, platform::WindowCloseRequestedEvent& event) {
  if (event.label != kMainWindowLabel) return;
  event.prevent();
  if (auto window = find_main_webview_window(*rt->app)) (void)window->minimise();
}

void on_menu_item(const RuntimePtr& rt, const std::string& id) {
  if (id == "open_settings") {
    (void)present_main_window(*rt->app);
    (void)rt->app->emit(kOpenSettingsEvent, nullptr);
  } else if (id == "reload_window") {
    if (rt->quit.reload_main_window) start_or_say("reload-main", [rt] { rt->quit.reload_main_window(rt); });
  } else if (id == "quit_app") {
    // Comes back as an exit request with code 0 and so meets the quit guard.
    // When the loop can no longer take it, the exit is finished here; the
    // program entry, already past its loop, then leaves `main`.
    if (!rt->app->request_exit(0)) {
      finish_exit(rt, *coordinator(rt));
      if (!shell_main_finishing()) end_process_now(0);
    }
  } else if (id == "full_quit") {
    if (rt->quit.run_full_quit) {
      auto c = coordinator(rt);
      start_or_say("full-quit", [rt, c] { rt->quit.run_full_quit(rt, c); });
    }
  }
}

// Without the quit guard's server question: quit at once, as the guard does
// when no task runs.
void quit_without_asking(const RuntimePtr& rt, const std::shared_ptr<QuitCoordinator>& c) {
  c->allow_next_quit.store(true, std::memory_order_release);
  c->quit_in_progress.store(false, std::memory_order_release);
  (void)rt->app->request_exit(0);
}

}  // namespace

void handle_run_event(const RuntimePtr& rt, platform::RunEvent& event) {
  if (auto* exit_request = std::get_if<platform::ExitRequestedEvent>(&event)) {
    on_exit_requested(rt, *exit_request);
  } else if (std::holds_alternative<platform::ExitEvent>(event)) {
    finish_exit(rt, *coordinator(rt));
  } else if (auto* close = std::get_if<platform::WindowCloseRequestedEvent>(&event)) {
    on_close_requested(rt, *close);
  } else if (auto* item = std::get_if<platform::MenuItemEvent>(&event)) {
    on_menu_item(rt, item->id);
  }
}

QuitOperations interim_quit_operations() {
  QuitOperations ops;
  ops.flush_pending_terminate_reply = [](const RuntimePtr&, QuitCoordinator&, std::string_view) {};
  ops.cleanup_web_server_on_exit = [](const RuntimePtr& rt) {
    appshots::shell_ocr_recogniser().stop();
    auto state = rt->states->get<AppState>();
    if (!state) return;
    state->shutting_down.store(true, std::memory_order_release);
    if (auto owned = state->web_server.take()) {
      stop_and_reap(owned->child, rt->time(), std::chrono::seconds(3));
    }
  };
  ops.spawn_quit_guard_thread = [](const RuntimePtr& rt, std::shared_ptr<QuitCoordinator> c, bool) {
    start_or_say("quit-guard", [rt, c] { quit_without_asking(rt, c); });
  };
  ops.run_full_quit = [](const RuntimePtr& rt, std::shared_ptr<QuitCoordinator> c) { quit_without_asking(rt, c); };
  ops.reload_main_window = [](const RuntimePtr& rt) {
    if (rt->web) reload_main_window(rt->web);
  };
  ops.decide_terminate_request = [](const RuntimePtr&) { return platform::TerminateReply::Now; };
  return ops;
}

}  // namespace wendle
