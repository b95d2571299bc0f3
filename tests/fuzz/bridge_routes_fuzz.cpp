// The bridge's route table and the route bodies it reads. The first byte
// picks the path (or, past the table, the path is the text up to the first
// newline); the rest is the request body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "env_assist_bridge/bridge_exchange.h"
#include "fuzz_support.h"

namespace {

constexpr std::array<std::string_view, 15> kPaths = {
    "/v1/passive/input",       "/v1/passive/screen",         "/v1/passive/accessibility",
    "/v1/passive/automation",  "/v1/grant/input",            "/v1/grant/screen",
    "/v1/grant/accessibility", "/v1/grant/automation",       "/v1/passive/calendar",
    "/v1/grant/calendar",      "/v1/read/calendars",         "/v1/read/calendar-events",
    "/v1/read/calendar-items", "/v1/read/calendar-event",    "/v1/write/calendar-event",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string path;
  if (data[0] < kPaths.size()) {
    path = kPaths[data[0]];
  } else {
    const std::size_t newline = rest.find('\n');
    path = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  fuzz::BridgePlatform bridge;
  const wendle::RouteAnswer answer = wendle::route_bridge_request(path, rest, *bridge.platform);
  FUZZ_CHECK(answer.status >= 200 && answer.status < 600);
  FUZZ_CHECK(!answer.reason.empty());
  // Every answer can be written (text that is not UTF-8 is replaced then).
  (void)answer.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
