#pragma once
// Where the web server, its runtime, the data folder and the port are found.
// Plain functions of the file system and the environment: nothing is cached,
// every caller asks again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell_records/dev_channel.h"

namespace wendle {

namespace fs = std::filesystem;

// What the shell knows about its own location; either may be unknown.
struct ShellPaths {
  std::optional<fs::path> resource_dir;
  std::optional<fs::path> executable;
};

struct ServerScript {
  fs::path script;
  fs::path server_root;
};

// "dist/web/webServer.cjs"
fs::path web_server_script_location();

std::vector<fs::path> dedupe_candidate_paths(const std::vector<fs::path>& paths);
std::vector<fs::path> web_server_script_candidates(const ShellPaths& shell);
core::Result<ServerScript> locate_web_server_script(const ShellPaths& shell);

std::optional<fs::path> resolve_data_dir();

std::vector<fs::path> packaged_node_candidates(const fs::path& server_root,
                                               const std::optional<fs::path>& resource_dir);
std::optional<fs::path> find_packaged_node(const fs::path& server_root,
                                           const std::optional<fs::path>& resource_dir);
fs::path resolve_node_binary(const fs::path& server_root, const std::optional<fs::path>& resource_dir);

// Optional '+', then ASCII digits, at most 65535; anything else is nullopt.
std::optional<std::uint16_t> parse_port_text(std::string_view text);
// KEELWORK_WEB_PORT, else 8180. A set value that is no port falls back too,
// and the first such fallback of the process says so on standard error.
std::uint16_t resolve_web_port();
// That line: the value as a JSON string, and the port used.
std::string web_port_fallback_notice(std::string_view value);

}  // namespace wendle
