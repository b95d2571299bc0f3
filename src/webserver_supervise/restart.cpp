/*
 * Recovers a dead web server in the background and, on request, makes sure one is there before the
 * main window is reloaded. A death or a dialog retry leads through spawn_supervise_thread to
 * restart_web_server_loop, which makes up to three delayed attempts; ensure_web_server does a
 * similar job once, without delay. Both take the same recovery guard, so one recovery runs at a
 * time, and whoever took it must release it on every way out. They also share the restart history,
 * under its own mutex, and the slots for the owned child and the attached daemon.
 */
#include "webserver_supervise/restart.h"

#include <fmt/format.h>

#include <iostream>
#include <cstdio>
#include <thread>

#include "core/file_read.h"
#include "core/workers.h"
#include "core/runner.h"
#include "shell_records/boot_diagnostics.h"
#include "shell_records/shell_event_log.h"
#include "webserver_supervise/daemon.h"
#include "webserver_supervise/exit_watcher.h"
#include "webserver_supervise/health.h"
#include "webserver_supervise/launch.h"
#include "webserver_supervise/slots.h"
#include "webserver_supervise/supervise_events.h"

namespace wendle {
namespace {

enum class Mode { Respawn, Reattach };

// What a successful attempt hands back to the loop. The boot record travels along because
// navigate_after_recovery still has to advance it to WindowNavigated.
struct Recovered {
  std::uint32_t pid;
  Mode mode;
  BootDiagnostics boot;
};

void record_restart_skipped(const WebServerHost& host, const SuperviseRequest& req, std::string_view reason,
                            const std::string& detail) {
  write_supervise_event(host, "warning", "desktop-shell-webserver-restart-skipped",
                        fmt::format("webServer restart skipped: {} ({})", reason, detail),
                        build_process_descriptor(req.path, {{"reason", reason}, {"detail", detail}}));
}

void record_web_server_restarted(const WebServerHost& host, const SuperviseRequest& req, std::uint32_t pid,
                                 bool reattach) {
  write_supervise_event(
      host, "info", "desktop-shell-webserver-restarted",
      reattach ? fmt::format("resident daemon alive, re-attached instead of respawning (pid {})", pid)
               : fmt::format("webServer respawned after unexpected exit (pid {})", pid),
      build_process_descriptor(req.path, {{"pid", pid}, {"mode", reattach ? "reattach" : "respawn"}}));
}

BootDiagnostics fresh_boot_record(const WebServerHost& host) {
  return begin_boot_record(host.identity, resolve_web_port(), host.time());
}

// One attempt, made while the caller holds the recovery guard. The order of checks matters: a
// resident daemon is adopted first, then a healthy stranger on the port or a live but silent
// attached daemon is refused, and only then is a new server started. An error leaves the decision
// about another try to the loop.
core::Result<Recovered> attempt_recovery(const HostPtr& host) {
  const auto data_dir = resolve_data_dir();
  const std::uint16_t port = resolve_web_port();
  const std::string url = health_url(port);
  // The daemon lookup comes before the verdict on `healthy`: an adoptable daemon also answers the
  // probe and would otherwise be rejected as a stranger.
  auto daemon = find_resident_daemon(data_dir, url);
  const bool healthy = probe_health_url(url);

  if (daemon) {
    BootDiagnostics boot = fresh_boot_record(*host);
    write_boot_diagnostics_file(host->identity, boot);
    keep_attached_daemon(host, *daemon);
    advance_boot_stage(host->identity, boot, BootStage::HealthReady, host->time());
    return Recovered{daemon->pid, Mode::Reattach, std::move(boot)};
  }
  if (healthy) {
    // A server that neither proved our boot token nor is our adopted daemon
    // is not ours to show: the port is occupied.
    return core::fail(port_occupied_text(port, "another healthy server owns the port"));
  }
  if (auto attached = host->state->copy_attached_daemon();
      attached && matches_daemon_identity(*attached, query_process_identity(attached->pid))) {
    return core::fail(
        "attached daemon pid {} is alive (identity matches) but unhealthy; refusing to spawn (would kill -9 a live "
        "daemon)",
        attached->pid);
  }
  // Reached only when no daemon is attached or its pid no longer matches the recorded identity, so
  // the entry is stale and is dropped before a new child takes over.
  host->state->attached_daemon.take();
  BootDiagnostics boot = fresh_boot_record(*host);
  write_boot_diagnostics_file(host->identity, boot);
  auto child = start_web_server_and_wait(*host, boot);
  if (!child) return core::fail(child.error());
  // The store may refuse the child because shutdown began while it was starting. Without a pid
  // there is nothing to report as recovered, so the attempt counts as failed.
  auto pid = keep_web_server_child(host, std::move(*child));
  if (!pid) return core::fail("shutting-down raced the respawn; spawned child reaped");
  return Recovered{*pid, Mode::Respawn, std::move(boot)};
}

// Failures here go to standard error only. The server is already back and the success recorded, so
// a missing window or a failed navigation does not cause another attempt; the boot record just
// stays short of WindowNavigated.
void navigate_after_recovery(const WebServerHost& host, BootDiagnostics& boot) {
  if (!host.hooks.main_window_exists || !host.hooks.main_window_exists()) return;
  const std::string url = build_main_window_url(host.time());
  if (!url.starts_with("http://localhost:")) {
    std::fprintf(stderr, "webserver-supervise: invalid boot URL: %s\n", url.c_str());
    return;
  }
  auto navigated = host.hooks.navigate_main_window(url);
  if (!navigated) {
    std::fprintf(stderr, "webserver-supervise: navigate main window failed: %s\n", navigated.error().text().c_str());
    return;
  }
  // The boot file then tells the next start that this launch completed.
  advance_boot_stage(host.identity, boot, BootStage::WindowNavigated, host.time());
}

void show_give_up_dialog(const HostPtr& host, const std::string& path) {
  const bool english = shell_language_is_english(resolve_data_dir());
  // `english` is read once and captured below, so the answer is compared with the label that was
  // actually shown, even if the language file changes while the dialog is open.
  MessageDialog dialog{"Tolvane",
                       english ? "Background service could not recover automatically." : "后台服务没能自动恢复。",
                       english ? "Retry" : "重试", english ? "Later" : "稍后"};
  if (!host->hooks.show_error_dialog) return;
  // The host owns the hook that keeps this answer until the user presses a
  // button: holding the host strongly here would be a cycle.
  host->hooks.show_error_dialog(dialog, [weak = std::weak_ptr<WebServerHost>(host), path,
                                         english](std::optional<std::string> answer) {
    // If the host is gone by the time a button is pressed, the answer is dropped.
    if (auto strong = weak.lock()) handle_restart_dialog_result(strong, answer, path, english);
  });
}

}  // namespace

// An unknown data folder, an unreadable file or other content gives false, and so Chinese text.
// "en" followed by a newline fills all three bytes and does not match.
bool shell_language_is_english(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return false;
  // Three bytes tell "en" from a longer text.
  const auto text = core::read_file_head(*data_dir / "shell-language", 3);
  if (!text) core::report_unread_file(text.error(), "the dialog is in Chinese");
  return text && text->text == "en";
}

// Clears both the attempt count and the last success, so the next recovery starts again at attempt
// 1 with the 1000 ms delay.
void reset_restart_history(WebServerHost& host) {
  std::lock_guard lock(host.recovery.history_mutex);
  host.recovery.history = RestartHistory{};
}

// The child is handed over for good. The watcher needs the pid that the store returns, so it
// starts second; nullopt means the child was refused and no watcher runs.
std::optional<std::uint32_t> keep_web_server_child(const HostPtr& host, core::Child child, RefusedStore refused) {
  auto pid = store_web_server_child(*host->state, std::move(child), host->time(), refused);
  if (pid) spawn_exit_watcher(host, *pid);
  return pid;
}

void keep_attached_daemon(const HostPtr& host, AttachedDaemon daemon) {
  // The slot gets its value first, because the next line moves `daemon` away.
  store_attached_daemon(*host->state, daemon);
  spawn_daemon_watcher(host, std::move(daemon));
}

// Judges ownership, not health: a running child that does not answer still gives true. That is why
// ensure_web_server combines it with a health probe.
bool web_server_is_trusted(WebServerHost& host) {
  bool owned_alive = host.state->web_server.with([](auto& slot) {
    if (!slot || slot->child.reaped()) return false;
    auto polled = slot->child.try_wait();
    // Two layers: the outer value says the poll worked, the inner one holds an exit status. Only a
    // poll that worked and found no status means running; a failed poll counts as not running.
    return polled.has_value() && !polled->has_value();
  });
  if (owned_alive) return true;
  return attached_daemon_alive(host);
}

// The host is held strongly by the worker, so it outlives the recovery. If the worker cannot be
// started, the error is printed and no recovery takes place.
void spawn_supervise_thread(HostPtr host, std::string cause, std::uint32_t dead_pid, std::string path) {
  auto started = core::workers().start(
      "webserver-supervise",
      [host = std::move(host), req = SuperviseRequest{std::move(cause), dead_pid, std::move(path)}]() mutable {
        restart_web_server_loop(std::move(host), std::move(req));
      });
  if (!started) std::cerr << started.error() << '\n';
}

// Each pass checks for shutdown, picks an attempt number, waits, then calls attempt_recovery. Once
// the guard is taken, every way out is a `break` that leads to release_guard at the end; a
// `return` inside the loop would leave the guard held and make later recoveries skip.
void restart_web_server_loop(HostPtr host, SuperviseRequest req) {
  if (!host->recovery.try_take_guard()) {
    write_supervise_event(*host, "warning", "desktop-shell-webserver-restart-skipped",
                          "webServer restart skipped: restart-guard-held (another recovery in flight)",
                          build_process_descriptor(req.path, {{"reason", "restart-guard-held"}, {"deadPid", req.dead_pid}}));
    return;
  }
  auto& state = *host->state;
  for (;;) {
    if (state.refusing_servers()) {
      record_restart_skipped(*host, req, "shutting-down", fmt::format("cause={}", req.cause));
      break;
    }
    std::optional<std::uint32_t> attempt;
    std::uint64_t delay = 0;
    {
      // The mutex covers only the choice of the attempt. Holding it through the wait would block
      // reset_restart_history for seconds.
      std::lock_guard lock(host->recovery.history_mutex);
      auto& h = host->recovery.history;
      const std::int64_t now = epoch_ms_now(host->time());
      std::uint32_t index = h.attempt;
      // A server that stayed up for 60000 ms since its recovery earns a fresh count. If it dies 10
      // seconds after attempt 1 succeeded, index stays 1 and attempt 2 follows after 2000 ms. A
      // clock set back counts as no time passed.
      if (h.last_success_ms && (now > *h.last_success_ms ? now - *h.last_success_ms : 0) >= kRecoveryWindowMs) {
        index = 0;
      }
      // Index 0, 1 or 2 gives attempt 1, 2 or 3 with a delay of 1000, 2000 or 4000 ms. Index 3
      // leaves `attempt` empty, which means giving up, and would also lie outside
      // kRestartDelaysMs.
      if (index <= 2) {
        attempt = index + 1;
        delay = kRestartDelaysMs[index];
        // Cleared so that an old success cannot reset the count between failed attempts.
        h.last_success_ms.reset();
        h.attempt = *attempt;
      }
    }
    if (!attempt) {
      write_supervise_event(*host, "error", "desktop-shell-webserver-restart-gave-up",
                            fmt::format("webServer auto-restart gave up after {} consecutive failed attempts", 3),
                            build_process_descriptor(req.path, {{"attempts", 3}}));
      show_give_up_dialog(host, req.path);
      break;
    }
    write_supervise_event(
        *host, "warning", "desktop-shell-webserver-restart-attempt",
        fmt::format("webServer died ({}); auto-restart attempt {} scheduled in {}ms", req.cause, *attempt, delay),
        build_process_descriptor(req.path, {{"attempt", *attempt}, {"delayMs", delay}, {"cause", req.cause}}));
    // The shell's shutdown ends the wait as a quit would.
    const bool waited = core::sleep_unless_stopped(host->time(), std::chrono::milliseconds(delay));
    // Shutdown may have begun during the wait, so it is checked again before anything is started.
    if (!waited || state.refusing_servers()) {
      record_restart_skipped(*host, req, "shutting-down", fmt::format("attempt={}", *attempt));
      break;
    }
    auto recovered = attempt_recovery(host);
    if (!recovered) {
      write_supervise_event(*host, "warning", "desktop-shell-webserver-restart-attempt-failed",
                            fmt::format("webServer restart attempt {} failed: {}", *attempt, recovered.error()),
                            build_process_descriptor(req.path, {{"attempt", *attempt}, {"error", recovered.error().text()}}));
      // Back to the top, where the stored count yields the next attempt or the give-up dialog.
      continue;
    }
    {
      // Only the time is stored and the count stays. A server that dies soon after each respawn
      // therefore uses up its three attempts instead of being restarted forever.
      std::lock_guard lock(host->recovery.history_mutex);
      host->recovery.history.last_success_ms = epoch_ms_now(host->time());
    }
    record_web_server_restarted(*host, req, recovered->pid, recovered->mode == Mode::Reattach);
    navigate_after_recovery(*host, recovered->boot);
    break;
  }
  host->recovery.release_guard();
}

// Only the exact retry label in the dialog's language counts; no answer or any other text is
// treated as Later.
void handle_restart_dialog_result(const HostPtr& host, const std::optional<std::string>& answer,
                                  const std::string& path, bool english) {
  if (answer && *answer == (english ? "Retry" : "重试")) {
    // Must come before the new worker: with the count still at 3 the loop could give up again at
    // once. The dead pid passed on is 0, since no new death led here.
    reset_restart_history(*host);
    spawn_supervise_thread(host, "dialog-retry", 0, path);
    return;
  }
  std::fprintf(stderr, "webserver-supervise: user chose Later; no more auto attempts\n");
}

namespace {

// The owned child still runs: a slow answer is a busy server, not a stale one.
bool owned_child_running(WebServerHost& host) {
  return host.state->web_server.with([](auto& slot) {
    if (!slot || slot->child.reaped()) return false;
    auto polled = slot->child.try_wait();
    return polled.has_value() && !polled->has_value();
  });
}

}  // namespace

// A healthy server that is ours returns Ready without touching the guard. Otherwise the order is
// adopt a resident daemon, refuse a stranger, leave a live but silent server alone, and start a
// new one last. An error means that no server may be shown; the other outcomes let the caller go
// on.
core::Result<EnsureOutcome> ensure_web_server(const HostPtr& host) {
  const std::uint16_t port = resolve_web_port();
  const std::string url = health_url(port);
  const bool healthy = probe_health_url(url);
  if (healthy && web_server_is_trusted(*host)) return EnsureOutcome::Ready;

  if (!host->recovery.try_take_guard()) {
    write_shell_boot_event(host->identity, fresh_boot_record(*host), "warning", "desktop-shell-webserver-restart-skipped",
                           "webServer restart skipped: restart-guard-held (supervisor already recovering)",
                           nlohmann::json{{"reason", "restart-guard-held"}, {"path", "window-recreate"}}, host->time());
    return EnsureOutcome::SkippedGuardHeld;
  }
  // For outcomes that settle the matter: history cleared, guard released. The error paths release
  // the guard themselves and leave the history, so failed attempts still count.
  auto finish = [&](EnsureOutcome outcome) {
    reset_restart_history(*host);
    host->recovery.release_guard();
    return outcome;
  };

  // A healthy resident daemon that "daemon.pid" names and whose identity
  // matches is adopted, as the restart loop does.
  if (auto daemon = find_resident_daemon(resolve_data_dir(), url)) {
    keep_attached_daemon(host, *daemon);
    write_shell_boot_event(host->identity, fresh_boot_record(*host), "info", "desktop-shell-attached-daemon",
                           "attached to resident daemon webServer (window recreate)",
                           nlohmann::json{{"daemonPid", daemon->pid}}, host->time());
    return finish(EnsureOutcome::Ready);
  }
  if (healthy) {
    // Someone else's server: never shown in window "main".
    host->recovery.release_guard();
    return core::fail(port_occupied_text(port, "another healthy server owns the port"));
  }
  if (owned_child_running(*host)) {
    // Read in a separate call after the poll, so the slot may have been emptied in between;
    // childPid is then written as null.
    const auto pid = host->state->web_server_pid();
    write_shell_boot_event(host->identity, fresh_boot_record(*host), "warning", "desktop-shell-webserver-restart-skipped",
                           "webServer restart skipped: owned webServer child alive but unhealthy (busy, not dead); "
                           "not killing it",
                           nlohmann::json{{"reason", "owned-child-alive"}, {"path", "window-recreate"},
                                          {"childPid", pid ? nlohmann::json(*pid) : nlohmann::json(nullptr)}},
                           host->time());
    return finish(EnsureOutcome::OwnedChildAlive);
  }
  if (auto attached = host->state->copy_attached_daemon();
      attached && matches_daemon_identity(*attached, query_process_identity(attached->pid))) {
    write_shell_boot_event(host->identity, fresh_boot_record(*host), "warning", "desktop-shell-webserver-restart-skipped",
                           "webServer restart skipped: attached daemon alive but unhealthy (busy, not dead); not killing it",
                           nlohmann::json{{"reason", "attached-daemon-alive"}, {"path", "window-recreate"},
                                          {"daemonPid", attached->pid}},
                           host->time());
    return finish(EnsureOutcome::AttachedDaemonAlive);
  }

  BootDiagnostics boot = fresh_boot_record(*host);
  write_boot_diagnostics_file(host->identity, boot);
  // A single try without delay. When it fails, the error goes straight to the caller.
  auto child = start_web_server_and_wait(*host, boot);
  if (!child) {
    host->recovery.release_guard();
    return core::fail(child.error());
  }
  keep_web_server_child(host, std::move(*child));
  return finish(EnsureOutcome::Restarted);
}

// The window is reloaded for every outcome that is not an error, including a held guard or a busy
// server. If ensure_web_server fails, the reload is left out and the event records "failed".
void reload_main_window(const HostPtr& host) {
  auto outcome = ensure_web_server(host);
  // Starts as ok, so when ensure_web_server failed, only its error is reported below.
  core::Status reloaded = core::ok();
  if (outcome) {
    reloaded = host->hooks.reload_main_window ? host->hooks.reload_main_window()
                                              : core::Status(core::fail("Main window unavailable"));
  }
  const BootDiagnostics boot = fresh_boot_record(*host);
  if (!outcome || !reloaded) {
    const std::string error = !outcome ? outcome.error().text() : reloaded.error().text();
    write_shell_boot_event(host->identity, boot, "error", "desktop-shell-reload-window", "main window reload requested",
                           nlohmann::json{{"outcome", "failed"}, {"error", error}}, host->time());
    return;
  }
  nlohmann::json details;
  // A new EnsureOutcome needs a case here, or its event is written with null details.
  switch (*outcome) {
    case EnsureOutcome::Ready: details = {{"outcome", "reloaded"}}; break;
    case EnsureOutcome::Restarted: details = {{"outcome", "restarted-server"}}; break;
    case EnsureOutcome::SkippedGuardHeld:
      details = {{"outcome", "skipped-guard-held"}, {"reason", "restart-guard-held"}};
      break;
    case EnsureOutcome::AttachedDaemonAlive: details = {{"outcome", "attached-daemon-alive"}}; break;
    case EnsureOutcome::OwnedChildAlive: details = {{"outcome", "owned-child-alive"}}; break;
  }
  write_shell_boot_event(host->identity, boot, "info", "desktop-shell-reload-window", "main window reload requested",
                         std::move(details), host->time());
}

}  // namespace wendle
