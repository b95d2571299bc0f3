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
#include <optional>

#include "core/connection_loop.h"
#include "core/serial_worker.h"
#include "core/socket_owner.h"
#include "core/workers.h"
#include "core/crypto.h"
#include "env_assist_bridge/calendar/calendar_routes.h"
#include "env_assist_bridge/calendar/ical_folder_store.h"

namespace wendle {

namespace {

// What a calendar request handed to the calendar worker comes back as.
struct WaitingAnswer {
  std::mutex mutex;
  std::optional<RouteAnswer> answer;
  bool done = false;       // without an answer: the route failed
  bool abandoned = false;  // the connection is gone: nothing to answer
};

// What the bridge's connections share. A calendar request that would wait
// for its calendars to be indexed is routed on the calendar worker instead
// of the loop's thread, so that every other request answers meanwhile; the
// loop is woken when its answer is ready.
struct BridgeShared {
  std::shared_ptr<EnvAssistPlatform> platform;
  std::unique_ptr<core::SerialWorker> calendar_answers;
  std::weak_ptr<core::ConnectionLoop> loop;
  // Requests handed to the worker and not yet done: while any is left, the
  // next calendar request queues behind them, so the calendar's operations
  // never run on two threads at once. Raised on the loop's thread, lowered
  // once the task is gone, run or dropped.
  std::shared_ptr<std::atomic<std::size_t>> handed = std::make_shared<std::atomic<std::size_t>>(0);
  BridgeTimeouts timeouts;
};

// Counts a handed request as done when its task is gone, run or dropped.
struct HandedRequest {
  std::shared_ptr<std::atomic<std::size_t>> handed;
  ~HandedRequest() { handed->fetch_sub(1, std::memory_order_acq_rel); }
};

// One connection on the bridge's loop. Routes run on the loop's thread, one
// at a time, except a calendar request that must wait for the read-ahead:
// it waits on the calendar worker, holding its slot but not the thread.
class BridgeSession final : public core::ConnectionSession {
 public:
  BridgeSession(const std::string& expected_host, const std::string& token, std::shared_ptr<BridgeShared> shared)
      : reader_(expected_host, token), shared_(std::move(shared)) {}
  ~BridgeSession() override { abandon(); }

  Next received(int fd, std::string_view bytes) override { return settle(fd, reader_.received(bytes)); }
  Next ended(int fd) override { return settle(fd, reader_.ended()); }
  Next failed(int fd) override { return settle(fd, reader_.failed()); }
  Next resumed(int fd) override {
    std::optional<RouteAnswer> answer;
    {
      std::lock_guard lock(waiting_->mutex);
      if (!waiting_->done) return Next::wait;
      answer = std::move(waiting_->answer);
    }
    waiting_.reset();
    if (!answer) return Next::close;
    return send(fd, *answer);
  }
  bool vouched() const override { return reader_.head_accepted(); }

 private:
  Next settle(int fd, BridgeReading reading) {
    switch (reading.kind) {
      case BridgeReading::Kind::more: return Next::read;
      case BridgeReading::Kind::silent: return Next::close;
      case BridgeReading::Kind::answer: return send(fd, reading.answer);
      case BridgeReading::Kind::request: break;
    }
    if (calendar_route_reads_calendars(reading.path) &&
        (!shared_->platform->calendar_prepared() || shared_->handed->load(std::memory_order_acquire) > 0)) {
      return hand_over(std::move(reading));
    }
    auto answer = route(reading.path, reading.body, *shared_->platform);
    if (!answer) return Next::close;
    return send(fd, *answer);
  }

  static std::optional<RouteAnswer> route(std::string_view path, std::string_view body, EnvAssistPlatform& platform) {
    try {
      return route_bridge_request(path, body, platform);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[env_assist_bridge] request failed: %s\n", e.what());
      return std::nullopt;
    }
  }

  Next hand_over(BridgeReading reading) {
    auto waiting = std::make_shared<WaitingAnswer>();
    shared_->handed->fetch_add(1, std::memory_order_acq_rel);
    auto counted = std::shared_ptr<HandedRequest>(new HandedRequest{shared_->handed});
    const bool handed = shared_->calendar_answers->submit(
        [counted, waiting, platform = shared_->platform, loop = shared_->loop, path = std::move(reading.path),
         body = std::move(reading.body)] {
          // Released by the shutdown: the loop closes the connection.
          if (!platform->wait_calendar_prepared()) return;
          {
            std::lock_guard lock(waiting->mutex);
            if (waiting->abandoned) return;
          }
          auto answer = route(path, body, *platform);
          {
            std::lock_guard lock(waiting->mutex);
            waiting->answer = std::move(answer);
            waiting->done = true;
          }
          if (auto l = loop.lock()) l->wake();
        });
    // Refused once the shutdown has begun.
    if (!handed) return Next::close;
    waiting_ = std::move(waiting);
    return Next::wait;
  }

  // The loop has closed the connection (it stopped): nothing to answer.
  void abandon() {
    if (!waiting_) return;
    std::lock_guard lock(waiting_->mutex);
    waiting_->abandoned = true;
  }

  Next send(int fd, const RouteAnswer& answer) {
    send_route_answer(fd, answer, shared_->timeouts.send);
    return Next::linger;
  }

  BridgeRequestReader reader_;
  std::shared_ptr<BridgeShared> shared_;
  std::shared_ptr<WaitingAnswer> waiting_;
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
                                                             BridgeTimeouts timeouts, core::Workers& owner) {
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
  auto shared = std::make_shared<BridgeShared>();
  shared->platform = shared_platform;
  shared->calendar_answers = std::make_unique<core::SerialWorker>("env-assist-calendar-answers", owner);
  shared->timeouts = timeouts;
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
      [expected_host = fmt::format("127.0.0.1:{}", port), token = *token,
       shared](int) -> std::unique_ptr<core::ConnectionSession> {
        return std::make_unique<BridgeSession>(expected_host, token, shared);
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
  shared->loop = *loop;
  // The shutdown ends the loop, which closes the listener and every
  // connection, and ends the waits of the calendar requests.
  core::WorkerOptions options;
  options.on_stop = [loop = *loop, shared_platform] {
    loop->stop();
    shared_platform->release_calendar_waits();
  };
  BridgeThreadState state{*loop, shared_platform};
  auto started = owner.start(
      "env-assist-bridge", [state = std::move(state)](const core::StopToken&) { serve_env_assist_bridge(state); },
      std::move(options));
  if (!started) return core::fail("Failed to spawn env_assist_bridge thread: {}", started.error());
  auto ahead = owner.start("env-assist-calendar-read-ahead",
                                     [shared_platform](const core::StopToken& stop) {
                                       read_calendars_ahead(shared_platform, stop);
                                     });
  // Without it every calendar is indexed by the first request that reads it.
  if (!ahead) {
    std::fprintf(stderr, "[env_assist_bridge] calendar read-ahead not started: %s\n", ahead.error().text().c_str());
    shared_platform->skip_calendar_preparation();
  }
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
      std::fprintf(stderr, "[env_assist_bridge] failed to start loopback bridge: %s\n", launched.error().text().c_str());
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
