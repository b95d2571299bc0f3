#pragma once
// One thread per owned child: an end nobody asked for (the child still in its
// slot) is a crash, recorded with what explains it and handed to the restart
// loop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "webserver_supervise/signal_name.h"

namespace wendle {

struct WebServerHost;

inline constexpr std::chrono::seconds kExitWatchInterval{1};
inline constexpr std::size_t kStdioTailBytes = 4096;

// The last 4096 bytes of "webserver-stdio.log", invalid UTF-8 replaced;
// nothing when the folder is unknown or the file cannot be read.
std::optional<std::string> read_stdio_tail(const std::optional<std::filesystem::path>& log_dir);

// now - started_at in ms; 0 when it does not parse or lies in the future.
std::uint64_t uptime_ms(const std::string& started_at, std::int64_t now_ms);

// Starts the worker "webserver-exit-watcher" for the stored child.
void spawn_exit_watcher(std::shared_ptr<WebServerHost> host, std::uint32_t pid);
void watch_web_server_exit(std::shared_ptr<WebServerHost> host, std::uint32_t pid);

}  // namespace wendle
