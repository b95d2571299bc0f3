#pragma once
// Who listens on a local TCP port. The stale-port clean-up asks this before
// each launch of the web server; only listeners hold a port, so clients
// connected to it (a web view, a probe) are never named.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/result.h"

namespace platform {

// The listeners' process ids without this process, each once, in a stable
// order; or "Failed to inspect localhost:{port}: {reason}".
using PortListenerLookup = std::function<core::Result<std::vector<std::uint32_t>>(std::uint16_t port)>;

}  // namespace platform
