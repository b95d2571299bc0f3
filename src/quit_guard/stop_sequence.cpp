/*
 * Stops the web server the shell answers for, on exit or before an update. Both entry points lead
 * to stop_web_server, which tries the owned child first and turns to the attached daemon only when
 * there is no child. Whether a stop intent has landed decides between waiting for the server to
 * leave by itself and sending SIGTERM, and SIGKILL is the fallback in both cases. The way the
 * server ended travels back as a reason string, which goes into a single cleanup event.
 */
#include "quit_guard/stop_sequence.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/runner.h"
#include "webserver_supervise/daemon.h"
#include "webserver_supervise/daemon_identity.h"
#include "shell_records/boot_diagnostics.h"
#include "webserver_supervise/supervise_events.h"

namespace wendle {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A shell without a coordinator counts as having no intent, which selects SIGTERM and the 3 s
// deadline.
bool stop_intent_landed(const QuitShell& shell) {
  return shell.coordinator && shell.coordinator->stop_intent_landed.load(std::memory_order_acquire);
}

// A poisoned lock cannot happen with std::mutex; a lock that cannot be taken
// at all is as fatal as a poisoned one.
template <class T>
std::optional<T> take_slot(Slot<T>& slot, const char* fatal_text) {
  try {
    return slot.take();
  } catch (const std::system_error&) {
    std::cerr << fatal_text << '\n';
    std::abort();
  }
}

// Polls the child until it exits or the deadline passes.
ChildStopOutcome wait_for_child(core::Child& child, core::Clock& clock, std::chrono::seconds limit,
                                const char* graceful) {
  auto ended = core::wait_or_kill(child, limit, clock, kStopPoll);
  if (!ended.killed) {
    // Neither a kill nor a status means that the wait ended without learning how the child
    // finished. The child may still be running, so it is killed here and gets the same label as a
    // timeout.
    if (ended.status) return {graceful, ended.status->describe()};
    return force_kill_child(child, "forced-sigkill-timeout");
  }
  if (!ended.kill_error.empty()) return {"cleanup-kill-failed:" + ended.kill_error, std::nullopt};
  return {"forced-sigkill-timeout", ended.status ? std::optional(ended.status->describe()) : std::nullopt};
}

// With a landed intent the end of input is the request to quit, and the child has 65 s to act on
// it. A child without an input pipe cannot be asked that way and is killed at once.
ChildStopOutcome stop_owned_child(core::Child& child, core::Clock& clock, bool intent) {
  if (intent) {
    if (!child.has_stdin()) return force_kill_child(child, "forced-sigkill-no-stdin-pipe");
    child.close_stdin();
    return wait_for_child(child, clock, kStopIntentDeadline, "graceful-stdin-eof");
  }
  // The pid of a reaped child may already belong to another process, so no signal is sent; such a
  // child goes straight on to the wait.
  if (!child.reaped() && !child.send_signal(SIGTERM)) {
    return force_kill_child(child, "forced-sigkill-sigterm-send-failed");
  }
  return wait_for_child(child, clock, kStopSigtermDeadline, "graceful-sigterm");
}

// Signal 0 delivers nothing and only tests the pid. EPERM also means that the process exists, but
// that this user may not signal it.
bool process_exists(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Returns the reason for the record: the given text when SIGKILL was sent, else the prefix
// followed by the system's error text.
std::string daemon_kill(std::uint32_t pid, const char* sent_reason, const char* failed_prefix) {
  if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) return sent_reason;
  return std::string(failed_prefix) + errno_text(errno);
}

// Only a pid is held for the daemon, so its end is found by probing. The probe comes before the
// deadline check, which gives one last look after the final sleep: with a 3 s limit and a 100 ms
// poll, that is about 30 sleeps and 31 probes.
bool daemon_gone_within(std::uint32_t pid, core::Clock& clock, std::chrono::seconds limit) {
  const auto deadline = clock.now() + limit;
  for (;;) {
    if (!process_exists(pid)) return true;
    if (clock.now() >= deadline) return false;
    clock.sleep_for(kStopPoll);
  }
}

std::string stop_daemon(const AttachedDaemon& daemon, core::Clock& clock, bool intent) {
  const std::uint32_t pid = daemon.pid;
  // Nothing is sent on this route; the daemon is expected to leave by itself.
  if (intent) {
    if (daemon_gone_within(pid, clock, kStopIntentDeadline)) return "graceful-self-exit";
    // Up to 65 s have passed since the first identity check and the pid may have changed hands. A
    // mismatch is therefore taken as the daemon having left, and no kill is sent.
    if (!matches_daemon_identity(daemon, query_process_identity(pid))) return "graceful-self-exit";
    return daemon_kill(pid, "forced-sigkill-timeout", "attached-sigkill-send-failed:");
  }
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    // ESRCH means the daemon ended between the identity check and the signal. After any other
    // error SIGKILL is tried, and if that fails too, the record carries the SIGTERM prefix with
    // the error of the SIGKILL.
    if (errno == ESRCH) return "attached-already-gone";
    return daemon_kill(pid, "forced-sigkill-sigterm-send-failed", "attached-sigterm-send-failed:");
  }
  if (daemon_gone_within(pid, clock, kStopSigtermDeadline)) return "graceful-sigterm";
  return daemon_kill(pid, "forced-sigkill-timeout", "attached-sigkill-send-failed:");
}

void record_cleanup(const QuitShell& shell, nlohmann::json process) {
  write_supervise_event(*shell.web, "info", "desktop-shell-process-cleanup",
                        "webServer child cleaned up during Wendle exit", std::move(process));
}

void stop_web_server(QuitShell& shell) {
  AppState& state = *shell.web->state;
  // Read once, so the method and its deadline stay the same for the whole stop even if an intent
  // lands in the meantime.
  const bool intent = stop_intent_landed(shell);
  core::Clock& clock = shell.time();

  if (auto owned = take_slot(state.web_server, "web_server mutex poisoned")) {
    auto [reason, wait_status] = stop_owned_child(owned->child, clock, intent);
    // After a graceful SIGTERM the pipe is still open here. On the intent route this is a repeated
    // close.
    owned->child.close_stdin();
    record_cleanup(shell, nlohmann::json{
                              {"owner", owned->owner},
                              {"role", "webServer"},
                              {"pid", owned->pid},
                              {"startedAt", owned->started_at},
                              {"exitReason", reason},
                              {"waitStatus", wait_status ? nlohmann::json(*wait_status) : nlohmann::json(nullptr)},
                              {"stdinEofCleanup", owned->stdin_eof_cleanup},
                          });
    return;
  }

  auto daemon = take_slot(state.attached_daemon, "attached_daemon mutex poisoned");
  if (!daemon) return;
  // A pid reused by another program is never signalled.
  if (!matches_daemon_identity(*daemon, query_process_identity(daemon->pid))) return;
  const std::string reason = stop_daemon(*daemon, clock, intent);
  // There is no wait status to record, because stop_daemon only probes the pid and never collects
  // an exit status.
  record_cleanup(shell, nlohmann::json{
                            {"owner", "resident-daemon"},
                            {"role", "webServer"},
                            {"pid", daemon->pid},
                            {"startedAt", daemon->start_time.value_or("")},
                            {"exitReason", reason},
                            {"waitStatus", nullptr},
                            {"stdinEofCleanup", false},
                        });
}

}  // namespace

// The order matters: the wait has no deadline, so it may begin only once SIGKILL was sent or the
// child is known to be reaped. A failed kill returns before it, since waiting for a child that
// still runs could block the exit.
ChildStopOutcome force_kill_child(core::Child& child, std::string reason) {
  if (!child.reaped()) {
    if (auto killed = child.send_signal(SIGKILL); !killed) {
      return {"cleanup-kill-failed:" + killed.error().text(), std::nullopt};
    }
  }
  child.close_stdin();
  auto status = child.wait();
  if (!status) return {std::move(reason), std::nullopt};
  return {std::move(reason), status->describe()};
}

void cleanup_web_server_on_exit(QuitShell& shell) {
  // Every way out passes here: no recording may outlive the shell, and no
  // start-up failure alert waits for the user.
  if (shell.stop_captures) shell.stop_captures();
  // Raised before the stop begins and not lowered afterwards, unlike the counter used for an
  // update.
  shell.web->state->shutting_down.store(true, std::memory_order_release);
  close_startup_failure_alert();
  stop_web_server(shell);
}

// The update_shutdown flag stays set after the return, so decide_terminate_request lets later
// terminate requests through at once.
void shutdown_web_server_for_update(QuitShell& shell) {
  if (shell.coordinator) shell.coordinator->update_shutdown.store(true, std::memory_order_release);
  AppState& state = *shell.web->state;
  // Held only while the server is taken and stopped: a restart racing the
  // stop is refused, a later one (after a failed install) may run again. An
  // exit that begins meanwhile keeps its own flag.
  state.update_stops.fetch_add(1, std::memory_order_acq_rel);
  // A counter instead of a flag lets stops overlap: two of them take it from 0 to 2, and it is
  // back at 0 only when the last one is done.
  stop_web_server(shell);
  state.update_stops.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace wendle
