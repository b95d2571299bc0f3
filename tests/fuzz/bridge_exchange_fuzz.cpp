// The loopback bridge's HTTP/1.1 exchange: the input is the whole request as
// a peer sends it, then the peer ends its sending side. Every non-empty
// request gets exactly one well-formed answer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "env_assist_bridge/bridge_exchange.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kHost = "127.0.0.1:45873";
constexpr std::string_view kToken = "4f1c0a8e6b2d9c7e5a3f1b0d8c6e4a2f";
// Past the head and body limits together, with room to spare.
constexpr std::size_t kMaxRequest = 128 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole request waits in the socket before the exchange starts, and the
  // answer is read before either end closes: closing a socket with unread
  // bytes resets it, which would lose the answer for reasons of the harness.
  if (size > kMaxRequest) return 0;
  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  const int server = pair[0], peer = pair[1];
  const int buffer_size = 4 * kMaxRequest;
  if (::setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &buffer_size, sizeof buffer_size) != 0) {
    FUZZ_CHECK(::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size) == 0);
  }
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(peer, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    FUZZ_CHECK(n > 0);
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(peer, SHUT_WR);

  fuzz::BridgePlatform bridge;
  wendle::BridgeTimeouts timeouts;
  timeouts.receive = std::chrono::milliseconds(2000);
  timeouts.send = std::chrono::milliseconds(2000);
  timeouts.drain = std::chrono::milliseconds(1);
  wendle::handle_bridge_connection(server, kHost, kToken, *bridge.platform, timeouts);
  ::shutdown(server, SHUT_WR);

  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
    FUZZ_CHECK(n >= 0);
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(server);
  ::close(peer);

  if (size == 0) {
    FUZZ_CHECK(answer.empty());
    return 0;
  }
  // One answer: status line, headers with a matching Content-Length, a JSON body.
  FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
  const std::size_t head_end = answer.find("\r\n\r\n");
  FUZZ_CHECK(head_end != std::string::npos);
  const std::string body = answer.substr(head_end + 4);
  const std::string length_header = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  FUZZ_CHECK(answer.substr(0, head_end + 2).find(length_header) != std::string::npos);
  FUZZ_CHECK(nlohmann::json::accept(body));
  return 0;
}
