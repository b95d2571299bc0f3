/*
 * Polls one owned web-server child until it ends, then records the end and starts the restart. The
 * slot in the shared state decides whose end it is: the poll moves an ended child out under the
 * slot's lock, while a slot emptied or refilled by other code makes the watcher leave silently.
 * The other port holders, the health probe and the log tail are gathered between taking the child
 * and starting the restart thread, so this restart cannot blur them.
 */
#include "webserver_supervise/exit_watcher.h"

#include <fmt/format.h>

#include <iostream>
#include <cstdio>
#include <thread>

#include "core/workers.h"
#include "core/http_client.h"
#include "core/runner.h"
#include "webserver_supervise/health.h"
#include "webserver_supervise/host.h"
#include "webserver_supervise/launch.h"
#include "webserver_supervise/restart.h"
#include "webserver_supervise/run_captured.h"
#include "webserver_supervise/supervise_events.h"

namespace wendle {
namespace {

// Gives the status rather than a yes or no: with the child already gone, "http-200" tells that
// something else answers on the port.
std::string health_probe_text() {
  auto r = core::http_get(health_url(resolve_web_port()), kHealthTimeout);
  if (!r) return fmt::format("unreachable: {}", r.error());
  return fmt::format("http-{}", r->status);
}

// A child that ended, taken out of the slot; nothing while it runs or when
// the slot no longer holds it.
struct Taken {
  OwnedWebServer server;
  std::optional<core::ExitStatus> status;
};
enum class Poll { Running, Gone, Ended };

// The lock covers the pid check, the wait and the move together, so other code that takes it finds
// either the child in its slot or an empty slot.
Poll poll_slot(AppState& state, std::uint32_t pid, std::optional<Taken>& taken) {
  std::lock_guard lock(state.web_server.mutex());
  auto& slot = state.web_server.unlocked_value();
  if (!slot || slot->pid != pid) return Poll::Gone;
  // An exit status can be collected from the system only once, so one that was collected earlier
  // is looked up before waiting.
  std::optional<core::ExitStatus> status = slot->child.reaped();
  if (!status) {
    // Does not block. An error other than `missing` proves no end, so it counts as running and the
    // next poll asks again.
    auto polled = slot->child.try_wait();
    if (!polled) {
      // Reaped by someone else: it has ended, how is unknown.
      if (polled.error().kind() != core::ErrorKind::missing) return Poll::Running;
    } else if (!*polled) {
      return Poll::Running;
    } else {
      status = **polled;
    }
  }
  taken = Taken{std::move(*slot), status};
  // A moved-from optional still holds a value; without the reset the slot would look occupied by
  // the dead child.
  slot.reset();
  return Poll::Ended;
}

}  // namespace

std::optional<std::string> read_stdio_tail(const std::optional<std::filesystem::path>& log_dir) {
  if (!log_dir) return std::nullopt;
  const auto path = *log_dir / kStdioLogFile;
  auto bytes = read_file_tail(path, 0, kStdioTailBytes);
  if (!bytes) return std::nullopt;
  return lossy_utf8(*bytes);
}

// Takes plain decimal digits only: "1000" at 4500 gives 3500, while "12a" or "-5" gives 0.
std::uint64_t uptime_ms(const std::string& started_at, std::int64_t now_ms) {
  if (started_at.empty() || started_at.size() > 19) return 0;
  std::int64_t start = 0;
  for (char c : started_at) {
    if (c < '0' || c > '9') return 0;
    start = start * 10 + (c - '0');
  }
  return now_ms > start ? static_cast<std::uint64_t>(now_ms - start) : 0;
}

void watch_web_server_exit(std::shared_ptr<WebServerHost> host, std::uint32_t pid) {
  std::optional<Taken> taken;
  for (;;) {
    // A requested stop leaves the child in its slot and writes no record.
    if (!core::sleep_unless_stopped(host->time(), kExitWatchInterval)) return;
    Poll p = poll_slot(*host->state, pid, taken);
    if (p == Poll::Gone) return;
    if (p == Poll::Ended) break;
  }

  // When the status was lost to another wait, the reading stays empty, and the exit code and
  // signal are recorded as null.
  WaitStatusReading reading = taken->status ? signal_display_name(taken->status->raw) : WaitStatusReading{};
  const std::string cause = exit_cause(reading);

  std::vector<std::uint32_t> holders;
  if (auto listed = list_port_pids(resolve_web_port())) {
    for (auto h : *listed) {
      // The ended child's own pid is no foreign holder. A failed lookup leaves the list empty, so
      // "portHeldByOther" is then false as well.
      if (h != pid) holders.push_back(h);
    }
  }
  // Read after up to one poll interval and the port lookup, so the recorded uptime runs slightly
  // past the real end.
  const auto now = epoch_ms_now(host->time());
  nlohmann::json process{
      {"cause", cause},
      {"exitCode", reading.exit_code ? nlohmann::json(*reading.exit_code) : nlohmann::json(nullptr)},
      {"healthProbe", health_probe_text()},
      {"owner", "wendle-shell"},
      {"pid", pid},
      {"portHeldByOther", !holders.empty()},
      {"portHolderPids", holders},
      {"role", "webServer"},
      {"signal", reading.signal ? nlohmann::json(*reading.signal) : nlohmann::json(nullptr)},
      {"signalName", reading.signal_name ? nlohmann::json(*reading.signal_name) : nlohmann::json(nullptr)},
      {"startedAt", taken->server.started_at},
      {"uptimeMs", uptime_ms(taken->server.started_at, now)},
  };
  auto tail = read_stdio_tail(host->shell_log_dir());
  process["stdioTail"] = tail ? nlohmann::json(*tail) : nlohmann::json(nullptr);
  write_supervise_event(*host, "error", "desktop-shell-webserver-exited-unexpectedly",
                        "webServer child exited while still owned by the shell (not an intentional cleanup)",
                        std::move(process));
  taken->server.child.close_stdin();
  // Comes last, once the event is written and the old child's input is closed.
  spawn_supervise_thread(host, cause, pid, "owned-child");
}

void spawn_exit_watcher(std::shared_ptr<WebServerHost> host, std::uint32_t pid) {
  // Unwatched, a server that dies is never restarted: said, not dropped.
  auto started = core::workers().start("webserver-exit-watcher", [host = std::move(host), pid]() mutable {
    watch_web_server_exit(std::move(host), pid);
  });
  if (!started) std::cerr << started.error() << '\n';
}

}  // namespace wendle
