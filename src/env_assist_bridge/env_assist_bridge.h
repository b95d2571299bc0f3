#pragma once
// The loopback environment-assist bridge: an HTTP/1.1 service on 127.0.0.1 at
// a port the system chooses, for the shell's own web-server child only, which
// learns the address and the bearer token from its standard input.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/result.h"
#include "core/workers.h"
#include "env_assist_bridge/bridge_exchange.h"
#include "env_assist_bridge/env_assist_platform.h"

namespace wendle {

// The running bridge; immutable once published.
struct EnvAssistBridgeHandle {
  std::string base_url;  // "http://127.0.0.1:{port}", no trailing slash
  std::string token;     // 64 lower-case hex digits
  std::uint16_t port = 0;
};

// Starts the process-wide bridge on the first call (concurrent first callers
// wait for it); every later call returns the same result without starting
// anything. nullptr when the start failed: that is final for the process.
const EnvAssistBridgeHandle* start_env_assist_bridge();

// The process-wide handle if the bridge was started, without starting it.
const EnvAssistBridgeHandle* env_assist_bridge_handle();

// The line the web-server launcher writes first to its child's standard input.
std::string env_assist_bridge_handshake_line(const EnvAssistBridgeHandle& handle);

// What the process-wide bridge serves with; set once at start-up by the
// program entry with the chosen backend's probes, before the first web-server
// launch. Without it the bridge grants nothing (automation checks fail) and
// uses the folder calendar store.
using EnvAssistPlatformFactory = std::function<std::unique_ptr<EnvAssistPlatform>()>;
void set_env_assist_platform_factory(EnvAssistPlatformFactory factory);
// The platform object over these probes and the user's calendar folder
// (`default_calendar_folder()`); the backend choice passes its probes here.
std::unique_ptr<EnvAssistPlatform> make_env_assist_platform(std::shared_ptr<platform::PermissionProbes> probes);
std::unique_ptr<EnvAssistPlatform> make_default_env_assist_platform();

// Starts one bridge serving `platform` (the process-wide start uses it too);
// its workers own the platform and the socket and end at `owner`'s
// shutdown.
core::Result<EnvAssistBridgeHandle> launch_env_assist_bridge(std::unique_ptr<EnvAssistPlatform> platform,
                                                             BridgeTimeouts timeouts = {},
                                                             core::Workers& owner = core::workers());

}  // namespace wendle
