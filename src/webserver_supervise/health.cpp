/*
 * Builds the web server's localhost addresses and probes its health route; a failed request and a
 * status other than 200 both count as unhealthy.
 */
#include "webserver_supervise/health.h"

#include <fmt/format.h>

#include "core/http_client.h"
#include "webserver_supervise/resolve.h"

namespace wendle {

std::string health_url(std::uint16_t port) { return fmt::format("http://localhost:{}/api/health", port); }

bool probe_health_url(const std::string& url) {
  auto r = core::http_get(url, kHealthTimeout);
  return r && r->status == 200;
}

bool probe_web_server_health() { return probe_health_url(health_url(resolve_web_port())); }

std::int64_t epoch_ms_now(const core::Clock& clock) {
  auto ms = clock.epoch_ms();
  return ms < 0 ? 0 : ms;
}

// Port and clock are read anew on each call, so the address should not be expected to stay the
// same.
std::string build_main_window_url(const core::Clock& clock) {
  return fmt::format("http://localhost:{}/?boot={}", resolve_web_port(), epoch_ms_now(clock));
}

}  // namespace wendle
