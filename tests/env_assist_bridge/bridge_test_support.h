/*
 * Lets a test talk to a real bridge over a socket while the calendar store and permission probes
 * behind it stay under the test's control. A test makes a TempHome first, because its constructor
 * sets the environment, then calls start_bridge and uses the returned handle's port and token.
 * post builds the request text, send_request carries it over a new connection, and parse_answer
 * splits the bytes that come back. Sending and parsing are separate, so a test can also hold a
 * connection open and parse its answer later.
 */
#pragma once
// Raw loopback client, temporary folders and a bridge over the in-memory
// calendar and simulated probes, shared by the bridge tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "env_assist_bridge/calendar/memory_calendar_store.h"
#include "env_assist_bridge/env_assist_bridge.h"
#include "platform/sim/permission_probes_sim.h"

namespace bridge_test {

// A private folder; HOME, the data folder, the web port and the XDG folders
// point into it for the test's lifetime.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so they must end the pattern and the string
    // must be writable.
    path_ = ::mkdtemp(pattern.data());
    for (const char* sub : {"home", "data", "xdg-data", "xdg-config", "xdg-cache", "xdg-runtime"}) {
      std::filesystem::create_directories(path_ / sub);
    }
    ::setenv("HOME", (path_ / "home").c_str(), 1);
    ::setenv("KEELWORK_DATA_DIR", (path_ / "data").c_str(), 1);
    ::setenv("KEELWORK_WEB_PORT", "0", 1);
    ::setenv("XDG_DATA_HOME", (path_ / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path_ / "xdg-config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (path_ / "xdg-cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (path_ / "xdg-runtime").c_str(), 1);
  }
  ~TempHome() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RawAnswer {
  // Stays false when the connection failed or the bytes ended before a blank line; in the second
  // case raw still holds what arrived.
  bool answered = false;
  std::string status_line;
  int status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
  std::string raw;
};

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Each recv waits at most ten seconds, so a silent bridge ends the read instead of hanging the
  // test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline RawAnswer parse_answer(std::string raw) {
  RawAnswer a;
  a.raw = raw;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  a.answered = true;
  const std::string head = raw.substr(0, head_end);
  a.body = raw.substr(head_end + 4);
  std::size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    auto end = head.find("\r\n", start);
    // The last header line has no line end, as the head was cut before it; start then passes
    // head.size() and the loop stops.
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    start = end + 2;
    if (first) {
      a.status_line = line;
      // In "HTTP/1.1 200 OK" the code starts at offset 9, which gives 200.
      a.status = std::atoi(line.substr(9, 3).c_str());
      first = false;
    } else if (auto colon = line.find(": "); colon != std::string::npos) {
      // A repeated header keeps its last value.
      a.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  return a;
}

// Sends `request` whole, optionally ends the sending side, reads to the end.
inline RawAnswer send_request(std::uint16_t port, const std::string& request, bool end_sending = true) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the bridge has closed would raise SIGPIPE and
    // end the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Closes only the sending side: the bridge sees the end of the request and can still answer.
  if (end_sending) ::shutdown(fd, SHUT_WR);
  std::string raw;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is the bridge's close, a negative value an error or the timeout; either way the bytes
    // so far are parsed.
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_answer(raw);
}

// A well-formed POST for `handle`, with the right Host and token.
inline std::string post(const wendle::EnvAssistBridgeHandle& handle, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(handle.port) +
         "\r\nAuthorization: Bearer " + handle.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct TestBridge {
  std::shared_ptr<platform::sim::PermissionProbesSim> probes;
  std::shared_ptr<wendle::CalendarStore> store;
  wendle::EnvAssistBridgeHandle handle;
};

inline TestBridge start_bridge(std::shared_ptr<wendle::CalendarStore> store, wendle::BridgeTimeouts timeouts = {},
                               core::Workers& owner = core::workers()) {
  TestBridge bridge;
  bridge.probes = std::make_shared<platform::sim::PermissionProbesSim>();
  bridge.store = store;
  // The factory hands out the same store that the returned TestBridge holds, so a test can steer
  // it while the bridge runs.
  auto platform = std::make_unique<wendle::EnvAssistPlatform>(
      bridge.probes, [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  auto launched = wendle::launch_env_assist_bridge(std::move(platform), timeouts, owner);
  // EXPECT, not ASSERT, since ASSERT needs a void function; after a failed launch the handle stays
  // default and the test goes on.
  EXPECT_TRUE(launched) << launched.error();
  if (launched) bridge.handle = *launched;
  return bridge;
}

}  // namespace bridge_test
