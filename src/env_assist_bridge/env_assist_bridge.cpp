#include "env_assist_bridge/env_assist_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <algorithm>

#include "core/connection_loop.h"
#include "core/socket_owner.h"
#include "core/workers.h"
#include "core/crypto.h"
#include "env_assist_calendar/ical_folder_store.h"

namespace wendle {

namespace {

// One connection on the bridge's loop. The route runs on the loop's thread,
// so requests never overlap; only the reading of requests does.
class BridgeSession final : public core::ConnectionSession {
 public:
  BridgeSession(const std::string& expected_host, const std::string& token, EnvAssistPlatform& platform,
                const BridgeTimeouts& timeouts)
      : reader_(expected_host, token), platform_(platform), timeouts_(timeouts) {}

  Next received(int fd, std::string_view bytes) override { return settle(fd, reader_.received(bytes)); }
  Next ended(int fd) override { return settle(fd, reader_.ended()); }
  Next failed(int fd) override { return settle(fd, reader_.failed()); }
  bool vouched() const override { return reader_.head_accepted(); }

 private:
  Next settle(int fd, BridgeReading reading) {
    switch (reading.kind) {
      case BridgeReading::Kind::more: return Next::read;
      case BridgeReading::Kind::silent: return Next::close;
      case BridgeReading::Kind::answer: return send(fd, reading.answer);
      case BridgeReading::Kind::request: break;
    }
    RouteAnswer answer;
    try {
      answer = route_bridge_request(reading.path, reading.body, platform_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[env_assist_bridge] request failed: %s\n", e.what());
      return Next::close;
    }
    return send(fd, answer);
  }

  Next send(int fd, const RouteAnswer& answer) {
    send_route_answer(fd, answer, timeouts_.send);
    return Next::linger;
  }

  BridgeRequestReader reader_;
  EnvAssistPlatform& platform_;
  const BridgeTimeouts timeouts_;
};

struct BridgeThreadState {
  std::shared_ptr<core::ConnectionLoop> loop;
  std::shared_ptr<EnvAssistPlatform> platform;
};

void serve_env_assist_bridge(const BridgeThreadState& state) { state.loop->run(); }

// The calendars are indexed beside the bridge, while the web server still
// boots: routes that need no calendar answer at once, and a calendar route
// waits only until the calendar it reads is indexed.
void read_calendars_ahead(const std::shared_ptr<EnvAssistPlatform>& platform, const core::StopToken& stop) {
  try {
    platform->prepare_calendar([&stop] { return stop.stop_requested(); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[env_assist_bridge] calendar read-ahead failed: %s\n", e.what());
  }
}

// Until the program entry hands over the backend's probes, nothing counts as
// granted and automation cannot be checked.
class NoPermissionProbes final : public platform::PermissionProbes {
 public:
  bool is_accessibility_trusted() override { return false; }
  core::Result<bool> prompt_accessibility_trust() override { return false; }
  bool preflight_screen_capture_access() override { return false; }
  bool request_screen_capture_access() override { return false; }
  std::int32_t check_input_monitoring_access() override { return platform::kInputAccessUnknown; }
  bool request_input_monitoring_access() override { return false; }
  std::optional<bool> preflight_listen_event_access() override { return std::nullopt; }
  std::optional<bool> request_listen_event_access() override { return std::nullopt; }
  core::Result<std::int32_t> check_automation_permission(std::string_view) override {
    return core::fail("no permission probes were handed to the bridge");
  }
  core::Result<std::int32_t> request_automation_permission(std::string_view) override {
    return core::fail("no permission probes were handed to the bridge");
  }
};

std::mutex factory_mutex;
EnvAssistPlatformFactory& platform_factory() {
  static EnvAssistPlatformFactory factory;
  return factory;
}

std::once_flag start_once;
// Published once; the handle lives until the process exits, its worker until
// the shutdown.
const EnvAssistBridgeHandle* started_handle = nullptr;
std::atomic<bool> start_done{false};

}  // namespace

core::Result<EnvAssistBridgeHandle> launch_env_assist_bridge(std::unique_ptr<EnvAssistPlatform> platform,
                                                             BridgeTimeouts timeouts) {
  auto token = core::random_token_hex();
  if (!token) return core::fail("Failed to obtain env_assist_bridge randomness");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return core::fail("Failed to bind env_assist_bridge on 127.0.0.1:0: {}", std::strerror(errno));
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(listener);
    return core::fail("Failed to bind env_assist_bridge on 127.0.0.1:0: {}", std::strerror(error));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(listener);
    return core::fail("Failed to read env_assist_bridge local_addr: {}", std::strerror(error));
  }
  const std::uint16_t port = ntohs(address.sin_port);

  EnvAssistBridgeHandle handle;
  handle.base_url = fmt::format("http://127.0.0.1:{}", port);
  handle.token = *token;
  handle.port = port;

  std::shared_ptr<EnvAssistPlatform> shared_platform = std::move(platform);
  core::ConnectionLimits limits;
  limits.slots = kBridgeConnectionSlots;
  limits.first_byte = std::min(timeouts.first_byte, timeouts.receive);
  limits.receive = timeouts.receive;
  limits.whole = timeouts.request;
  limits.receive_chunk = kBridgeReceiveChunk;
  limits.linger = timeouts.drain;
  // Any local user may connect; only this user's web server holds the token.
  // The kernel tells which user opened each connection, so another user's
  // never takes the slot of this user's (see core/connection_loop.h); one
  // its client closed before it was accepted counts as no one's.
  auto owners = std::make_shared<core::SocketOwners>();
  auto loop = core::ConnectionLoop::make(
      core::UniqueFd(listener), limits,
      [expected_host = fmt::format("127.0.0.1:{}", port), token = *token, shared_platform,
       timeouts](int) -> std::unique_ptr<core::ConnectionSession> {
        return std::make_unique<BridgeSession>(expected_host, token, *shared_platform, timeouts);
      },
      [owners, me = ::geteuid(), said = false](int fd) mutable {
        const auto owner = owners->peer_owner(fd);
        if (!owner && !owners->can_tell() && !said) {
          said = true;
          std::fprintf(stderr, "[env_assist_bridge] this kernel does not tell who opened a connection: every "
                               "connection counts as this user's\n");
        }
        return !owner || *owner == me;
      });
  if (!loop) return core::fail("Failed to spawn env_assist_bridge thread: {}", loop.error());
  // The shutdown ends the loop, which closes the listener and every connection.
  core::WorkerOptions options;
  options.on_stop = [loop = *loop] { loop->stop(); };
  BridgeThreadState state{*loop, shared_platform};
  auto started = core::workers().start(
      "env-assist-bridge", [state = std::move(state)](const core::StopToken&) { serve_env_assist_bridge(state); },
      std::move(options));
  if (!started) return core::fail("Failed to spawn env_assist_bridge thread: {}", started.error());
  auto ahead = core::workers().start("env-assist-calendar-read-ahead",
                                     [shared_platform](const core::StopToken& stop) {
                                       read_calendars_ahead(shared_platform, stop);
                                     });
  // Without it every calendar is indexed by the first request that reads it.
  if (!ahead) std::fprintf(stderr, "[env_assist_bridge] calendar read-ahead not started: %s\n", ahead.error().c_str());
  return handle;
}

void set_env_assist_platform_factory(EnvAssistPlatformFactory factory) {
  std::lock_guard lock(factory_mutex);
  platform_factory() = std::move(factory);
}

std::unique_ptr<EnvAssistPlatform> make_env_assist_platform(std::shared_ptr<platform::PermissionProbes> probes) {
  return std::make_unique<EnvAssistPlatform>(std::move(probes), []() -> core::Result<std::shared_ptr<CalendarStore>> {
    return std::make_shared<IcalFolderCalendarStore>(default_calendar_folder());
  });
}

std::unique_ptr<EnvAssistPlatform> make_default_env_assist_platform() {
  return make_env_assist_platform(std::make_shared<NoPermissionProbes>());
}

const EnvAssistBridgeHandle* start_env_assist_bridge() {
  std::call_once(start_once, [] {
    std::unique_ptr<EnvAssistPlatform> platform;
    {
      std::lock_guard lock(factory_mutex);
      if (platform_factory()) platform = platform_factory()();
    }
    if (!platform) platform = make_default_env_assist_platform();
    auto launched = launch_env_assist_bridge(std::move(platform));
    if (launched) {
      started_handle = new EnvAssistBridgeHandle(std::move(*launched));
    } else {
      std::fprintf(stderr, "[env_assist_bridge] failed to start loopback bridge: %s\n", launched.error().c_str());
    }
    start_done.store(true, std::memory_order_release);
  });
  return started_handle;
}

const EnvAssistBridgeHandle* env_assist_bridge_handle() {
  return start_done.load(std::memory_order_acquire) ? started_handle : nullptr;
}

std::string env_assist_bridge_handshake_line(const EnvAssistBridgeHandle& handle) {
  return fmt::format("KEELWORK_ENV_ASSIST_BRIDGE {} {}\n", handle.base_url, handle.token);
}

}  // namespace wendle
