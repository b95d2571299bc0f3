#pragma once
// Adopting and watching a resident daemon: a web server that outlives the
// shell and announces itself in "daemon.pid" in the data folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.h"
#include "shell_records/app_state.h"
#include "webserver_supervise/daemon_identity.h"

namespace wendle {

struct WebServerHost;

inline constexpr std::chrono::seconds kDaemonWatchInterval{2};

std::optional<AttachedDaemon> read_daemon_pid_file(const std::filesystem::path& data_dir);
inline constexpr int kIdentityColumns = 4096;

// `ps -p {pid} -o lstart=,command=` under LC_ALL=C and a fixed width,
// untrimmed; nothing when it cannot be run, fails, runs past its limit or
// prints nothing.
std::optional<std::string> query_process_identity(std::uint32_t pid, core::Clock& clock = core::real_clock());
// A live, matching and healthy daemon, or nothing.
std::optional<AttachedDaemon> find_resident_daemon(const std::optional<std::filesystem::path>& data_dir,
                                                   const std::string& health_url);
// True when the slot holds a daemon whose identity still matches.
bool attached_daemon_alive(WebServerHost& host);

// Starts the worker "webserver-daemon-watcher".
void spawn_daemon_watcher(std::shared_ptr<WebServerHost> host, AttachedDaemon daemon);

}  // namespace wendle
