/*
 * Finds a resident web server through its pid file and, once one is adopted, watches it from a
 * worker thread. Adoption takes three steps, each needed before the next: a pid file that parses,
 * a `ps` line that matches the recorded start time, and a health reply. The watcher repeats the
 * last two against the daemon it was started with, and leaves when the shared slot holds another
 * daemon or none. A busy daemon is kept; one whose identity is gone is handed to the restart
 * thread, which ends the watch.
 */
#include "webserver_supervise/daemon.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/file_read.h"
#include "core/workers.h"
#include "core/program_paths.h"
#include "core/runner.h"
#include "webserver_supervise/health.h"
#include "webserver_supervise/host.h"
#include "webserver_supervise/restart.h"
#include "webserver_supervise/run_captured.h"
#include "webserver_supervise/supervise_events.h"

namespace wendle {
namespace {

// A pid and a start time: a file much larger is no daemon's.
constexpr std::size_t kDaemonPidFileLimit = 4096;

nlohmann::json daemon_process(std::uint32_t pid) {
  return {{"owner", "resident-daemon"}, {"role", "webServer"}, {"path", "attached-daemon"}, {"pid", pid}};
}

void watch_daemon(std::shared_ptr<WebServerHost> host, AttachedDaemon daemon) {
  bool missed = false;
  bool reported = false;
  for (;;) {
    // The wait comes first, so the first check runs one interval after the start; a requested stop
    // ends the watch without an event.
    if (!core::sleep_unless_stopped(host->time(), kDaemonWatchInterval)) return;
    auto current = host->state->copy_attached_daemon();
    // A slot emptied or refilled since the last poll ends this watcher, so it does not report on a
    // daemon that is no longer the attached one.
    if (!current || *current != daemon) return;

    const bool identity = matches_daemon_identity(daemon, query_process_identity(daemon.pid));
    const bool healthy = probe_health_url(health_url(resolve_web_port()));
    if (identity && healthy) {
      missed = false;
      reported = false;
    } else if (identity) {
      // A busy server is not a dead one: it stays adopted.
      if (!reported) {
        auto p = daemon_process(daemon.pid);
        p["state"] = "unhealthy-alive";
        write_supervise_event(
            *host, "warning", "desktop-shell-webserver-daemon-unreachable",
            fmt::format("attached daemon webServer alive but /api/health unresponsive (pid {}); keeping it (busy, not dead)",
                        daemon.pid),
            std::move(p));
        // One event per unhealthy spell: three failed probes in a row write a single warning, and
        // a healthy poll arms it again.
        reported = true;
      }
    } else if (!missed) {
      // A first miss is only remembered, because a `ps` that timed out or could not run looks the
      // same here as a process that is gone.
      missed = true;
    } else {
      auto p = daemon_process(daemon.pid);
      p["cause"] = "attached-daemon-identity-gone";
      p["identityMisses"] = 2;
      write_supervise_event(*host, "error", "desktop-shell-webserver-daemon-unreachable",
                            fmt::format("attached daemon webServer identity gone for {} consecutive polls (pid {})", 2,
                                        daemon.pid),
                            std::move(p));
      spawn_supervise_thread(host, "attached-daemon-identity-gone", daemon.pid, "attached-daemon");
      // Without this return a later poll would start another restart thread for the same loss.
      return;
    }
  }
}

}  // namespace

std::optional<AttachedDaemon> read_daemon_pid_file(const std::filesystem::path& data_dir) {
  auto text = core::read_file(data_dir / "daemon.pid", kDaemonPidFileLimit);
  if (!text) {
    core::report_unread_file(text.error(), "no resident daemon");
    return std::nullopt;
  }
  return parse_daemon_pid_text(*text);
}

std::optional<std::string> query_process_identity(std::uint32_t pid, core::Clock& clock) {
  core::EnvBlock env = core::EnvBlock::inherit();
  // The start time is compared as text with the recorded one, so day and month names must not
  // follow the user's language.
  env.set("LC_ALL", "C");
  // Without a terminal ps prints the whole command line, however long; a
  // fixed width bounds what is read (the start time and the runtime's name
  // come first).
  env.set("COLUMNS", std::to_string(kIdentityColumns));
  auto run = run_captured(core::program_path("ps"), {"-p", std::to_string(pid), "-o", "lstart=,command="},
                          std::move(env), clock);
  // `ps` exits with a failure when no process has the pid, so a dead daemon ends up here too.
  if (!run || run->timed_out || !run->status.success()) return std::nullopt;
  std::string text = lossy_utf8(run->out);
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return std::nullopt;
  return text;
}

std::optional<AttachedDaemon> find_resident_daemon(const std::optional<std::filesystem::path>& data_dir,
                                                   const std::string& url) {
  if (!data_dir) return std::nullopt;
  auto daemon = read_daemon_pid_file(*data_dir);
  if (!daemon) return std::nullopt;
  // A pid file with a bare number has no start time and therefore does not pass this check.
  if (!matches_daemon_identity(*daemon, query_process_identity(daemon->pid))) return std::nullopt;
  if (!probe_health_url(url)) return std::nullopt;
  return daemon;
}

// Leaves out the health probe on purpose of the rule above: a daemon too busy to answer still
// counts as alive.
bool attached_daemon_alive(WebServerHost& host) {
  auto d = host.state->copy_attached_daemon();
  return d && matches_daemon_identity(*d, query_process_identity(d->pid));
}

void spawn_daemon_watcher(std::shared_ptr<WebServerHost> host, AttachedDaemon daemon) {
  // Without a watcher the daemon simply is not watched.
  (void)core::workers().start("webserver-daemon-watcher", [host = std::move(host), daemon = std::move(daemon)]() mutable {
    watch_daemon(std::move(host), std::move(daemon));
  });
}

}  // namespace wendle
