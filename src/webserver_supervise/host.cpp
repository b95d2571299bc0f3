/*
 * Makes the host object that the supervision threads share and finds where the shell lies on disk.
 * The factory fills most hooks with defaults that work without a window, and setup code can
 * replace them afterwards; shell_paths asks the hooks on each call and so follows a replacement.
 */
#include "webserver_supervise/host.h"

#include <system_error>

#include "env_assist_bridge/env_assist_bridge.h"
#include "shell_records/shell_event_log.h"

namespace wendle {

ShellPaths WebServerHost::shell_paths() const {
  ShellPaths p;
  // A hook that is not set leaves its path empty instead of throwing on the call.
  if (hooks.resource_dir) p.resource_dir = hooks.resource_dir();
  if (hooks.executable_path) p.executable = hooks.executable_path();
  return p;
}

std::optional<fs::path> WebServerHost::shell_log_dir() const { return resolve_shell_log_dir(identity); }

std::optional<fs::path> current_executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> bundle_resource_dir(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  if (executable->string().find(".app/Contents/MacOS/") == std::string::npos) return std::nullopt;
  // Two levels up from the file: "/a/S.app/Contents/MacOS/s" gives "/a/S.app/Contents/Resources".
  return executable->parent_path().parent_path() / "Resources";
}

HostPtr make_web_server_host(ShellIdentity identity, std::shared_ptr<AppState> state) {
  auto host = std::make_shared<WebServerHost>();
  host->identity = std::move(identity);
  // A null `state` keeps the fresh one the host was built with, so the pointer is not null either
  // way.
  if (state) host->state = std::move(state);
  host->hooks.executable_path = [] { return current_executable_path(); };
  host->hooks.resource_dir = [] { return bundle_resource_dir(current_executable_path()); };
  host->hooks.start_bridge_once = []() -> std::optional<BridgeHandOver> {
    const EnvAssistBridgeHandle* bridge = start_env_assist_bridge();
    if (bridge == nullptr) return std::nullopt;
    return BridgeHandOver{bridge->base_url, bridge->token};
  };
  host->hooks.main_window_exists = [] { return false; };
  host->hooks.navigate_main_window = [](const std::string&) -> core::Status {
    return core::fail("Main window unavailable");
  };
  host->hooks.reload_main_window = []() -> core::Status { return core::fail("Main window unavailable"); };
  // Drops the answer callback uncalled, so code must not block waiting for it.
  host->hooks.show_error_dialog = [](const MessageDialog&, DialogAnswer) {};
  return host;
}

}  // namespace wendle
