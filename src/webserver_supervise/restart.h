#pragma once
// Bringing the web server back after it died, and making sure one answers
// before the main window is rebuilt or reloaded.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/process.h"
#include "core/result.h"
#include "webserver_supervise/host.h"
#include "webserver_supervise/slots.h"

namespace wendle {

inline constexpr std::array<std::uint64_t, 3> kRestartDelaysMs{1000, 2000, 4000};
inline constexpr std::int64_t kRecoveryWindowMs = 60'000;

struct SuperviseRequest {
  std::string cause;
  std::uint32_t dead_pid = 0;
  std::string path;  // "owned-child", "attached-daemon"
};

// OwnedChildAlive: the shell's own child runs but does not answer in time;
// it is left alone (a busy server, not a stale one).
enum class EnsureOutcome { Ready, Restarted, SkippedGuardHeld, AttachedDaemonAlive, OwnedChildAlive };

// Starts the worker "webserver-supervise".
void spawn_supervise_thread(HostPtr host, std::string cause, std::uint32_t dead_pid, std::string path);
void restart_web_server_loop(HostPtr host, SuperviseRequest request);
void reset_restart_history(WebServerHost& host);

// Stores a proven child and starts its exit watcher; its pid when stored.
std::optional<std::uint32_t> keep_web_server_child(const HostPtr& host, core::Child child,
                                                   RefusedStore refused = RefusedStore::report);
// Stores an adopted daemon and starts its watcher.
void keep_attached_daemon(const HostPtr& host, AttachedDaemon daemon);

// True when the server on the port is one this shell proved (its owned child
// still runs) or an adopted daemon whose identity still matches; only such a
// server is shown in window "main" or trusted with the ".dev-token" bearer.
bool web_server_is_trusted(WebServerHost& host);

core::Result<EnsureOutcome> ensure_web_server(const HostPtr& host);
// Body of the reload_window thread: ensure, reload "main", record.
void reload_main_window(const HostPtr& host);

// The give-up dialog's answer: "Retry"/"重试" starts a new recovery.
void handle_restart_dialog_result(const HostPtr& host, const std::optional<std::string>& answer,
                                  const std::string& path, bool english);

// True when "shell-language" in the data folder holds exactly "en".
bool shell_language_is_english(const std::optional<fs::path>& data_dir);

}  // namespace wendle
