#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/resource.h>

#include <atomic>
#include <deque>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "bridge_test_support.h"
#include "env_assist_bridge/bridge_exchange.h"
#include "env_assist_bridge/env_assist_bridge.h"
#include "tests/support/eventually.h"

namespace {

using bridge_test::send_request;
using bridge_test::post;

class BridgeExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    wendle::BridgeTimeouts timeouts;
    timeouts.receive = std::chrono::milliseconds(400);
    bridge_ = bridge_test::start_bridge(std::make_shared<wendle::MemoryCalendarStore>(), timeouts);
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(bridge_.handle.port) + "\r\n"; }
  std::string auth() const { return "Authorization: Bearer " + bridge_.handle.token + "\r\n"; }

  bridge_test::TempHome home_;
  bridge_test::TestBridge bridge_;
};

struct Malformed {
  const char* what;
  std::string request;
  int status;
  std::string error;
};

TEST_F(BridgeExchange, MalformedRequestsAnswerTheirStatusAndCode) {
  const std::string h = host();
  const std::string a = auth();
  const std::string line = "POST /v1/passive/screen HTTP/1.1\r\n";
  const std::string port = std::to_string(bridge_.handle.port);
  const std::vector<Malformed> cases = {
      {"missing Host", line + a + "\r\n", 403, "invalid_host"},
      {"doubled Host", line + h + h + a + "\r\n", 403, "invalid_host"},
      {"Host by name", line + "Host: localhost:" + port + "\r\n" + a + "\r\n", 403, "invalid_host"},
      {"Host with a path", line + "Host: 127.0.0.1:" + port + "/x\r\n" + a + "\r\n", 403, "invalid_host"},
      {"wrong Host before method and token", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403, "invalid_host"},
      {"GET", "GET /v1/passive/screen HTTP/1.1\r\n" + h + a + "\r\n", 405, "method_not_allowed"},
      {"lower-case post", "post /v1/passive/screen HTTP/1.1\r\n" + h + a + "\r\n", 405, "method_not_allowed"},
      {"method before token", "GET /nowhere HTTP/1.1\r\n" + h + "\r\n", 405, "method_not_allowed"},
      {"missing token", line + h + "\r\n", 401, "unauthorized"},
      {"doubled token", line + h + a + a + "\r\n", 401, "unauthorized"},
      {"wrong token", line + h + "Authorization: Bearer " + std::string(64, '0') + "\r\n\r\n", 401, "unauthorized"},
      {"token prefix only", line + h + "Authorization: Bearer " + bridge_.handle.token.substr(0, 63) + "\r\n\r\n", 401,
       "unauthorized"},
      {"lower-case scheme", line + h + "Authorization: bearer " + bridge_.handle.token + "\r\n\r\n", 401,
       "unauthorized"},
      {"two spaces after Bearer", line + h + "Authorization: Bearer  " + bridge_.handle.token + "\r\n\r\n", 401,
       "unauthorized"},
      {"token before route", "POST /nowhere HTTP/1.1\r\n" + h + "\r\n", 401, "unauthorized"},
      {"doubled Content-Length", line + h + a + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400,
       "duplicate_content_length"},
      {"chunked body", line + h + a + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 413, "body_too_large"},
      {"any transfer-encoding", line + h + a + "TRANSFER-ENCODING: identity\r\nContent-Length: 2\r\n\r\n{}", 413,
       "body_too_large"},
      {"negative length", line + h + a + "Content-Length: -1\r\n\r\n", 400, "invalid_content_length"},
      {"blank inside length", line + h + a + "Content-Length: 1 0\r\n\r\n", 400, "invalid_content_length"},
      {"hex length", line + h + a + "Content-Length: 0x2\r\n\r\n{}", 400, "invalid_content_length"},
      {"empty length", line + h + a + "Content-Length:\r\n\r\n", 400, "invalid_content_length"},
      {"overflowing length", line + h + a + "Content-Length: 99999999999999999999999\r\n\r\n", 400,
       "invalid_content_length"},
      {"length over the cap", line + h + a + "Content-Length: 65537\r\n\r\n", 413, "body_too_large"},
      {"body without length", line + h + a + "\r\n{}", 400, "missing_content_length"},
      {"truncated body", line + h + a + "Content-Length: 10\r\n\r\n{}", 400, "truncated_body"},
      {"extra bytes", line + h + a + "Content-Length: 2\r\n\r\n{}  ", 400, "body_exceeds_content_length"},
      {"second request behind the first", post(bridge_.handle, "/v1/passive/screen", "{}") +
                                              post(bridge_.handle, "/v1/passive/screen", "{}"),
       400, "body_exceeds_content_length"},
      {"only the terminator", "\r\n\r\n", 400, "malformed_request_line"},
      {"two words", "POST /v1/passive/screen\r\n" + h + a + "\r\n", 400, "malformed_request_line"},
      {"four words", "POST /v1/passive/screen HTTP/1.1 x\r\n" + h + a + "\r\n", 400, "malformed_request_line"},
      {"unknown version", "POST /v1/passive/screen HTTP/2.0\r\n" + h + a + "\r\n", 400, "unsupported_http_version"},
      {"header without colon", line + h + "Broken header\r\n" + a + "\r\n", 400, "malformed_header"},
      {"head not UTF-8", line + h + "X-Name: \xff\xfe\r\n" + a + "\r\n", 400, "invalid_headers"},
      {"end before the head is complete", line + h, 400, "incomplete_request"},
      {"head over 8192 bytes", line + "X-Pad: " + std::string(8200, 'a'), 413, "headers_too_large"},
      {"unknown path", post(bridge_.handle, "/v1/passive/screen/", ""), 404, "not_found"},
      {"path with query", post(bridge_.handle, "/v1/passive/screen?x=1", ""), 404, "not_found"},
  };
  for (const auto& c : cases) {
    const auto answer = send_request(bridge_.handle.port, c.request);
    ASSERT_TRUE(answer.answered) << c.what;
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.raw;
    EXPECT_EQ(answer.body, nlohmann::json({{"error", c.error}}).dump()) << c.what;
    EXPECT_EQ(answer.status_line,
              "HTTP/1.1 " + std::to_string(c.status) + " " + std::string(wendle::bridge_reason_phrase(c.status)))
        << c.what;
  }
  // No probe ran for any of them.
  EXPECT_TRUE(bridge_.probes->calls().empty());
}

TEST_F(BridgeExchange, AnswersCarryExactlyTheirHeaders) {
  const auto ok = send_request(bridge_.handle.port, post(bridge_.handle, "/v1/passive/screen", "{}"));
  EXPECT_EQ(ok.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
            "{\"granted\":false}");

  const auto get = send_request(bridge_.handle.port, "GET / HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_EQ(get.raw,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nContent-Length: 30\r\n"
            "Connection: close\r\nAllow: POST\r\n\r\n{\"error\":\"method_not_allowed\"}");

  // HTTP/1.0 is answered as HTTP/1.1; header names are matched in any case
  // and values trimmed.
  const auto old = send_request(bridge_.handle.port, "POST /v1/passive/accessibility HTTP/1.0\r\nHOST:  127.0.0.1:" +
                                                     std::to_string(bridge_.handle.port) + " \r\nauthorization: Bearer " +
                                                     bridge_.handle.token + "\r\ncontent-length: +2 \r\n\r\n{}");
  EXPECT_EQ(old.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(old.headers.at("Connection"), "close");
  EXPECT_EQ(old.body, R"({"trusted":false})");
}

TEST_F(BridgeExchange, BodyLimitsAndFraming) {
  // A POST without body and without Content-Length is routed with an empty body.
  const auto bare = send_request(bridge_.handle.port, "POST /v1/passive/screen HTTP/1.1\r\n" + host() + auth() + "\r\n");
  EXPECT_EQ(bare.status, 200);

  // Exactly 65,536 bytes of body are accepted.
  std::string padded(65534, ' ');
  padded += "{}";
  const auto full = send_request(bridge_.handle.port, post(bridge_.handle, "/v1/passive/screen", padded));
  EXPECT_EQ(full.status, 200) << full.raw.substr(0, 200);

  // 65,537 bytes behind a length that announces them are too large.
  std::string over(65535, ' ');
  over += "{}";
  const auto too_large = send_request(bridge_.handle.port, post(bridge_.handle, "/v1/passive/screen", over));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, R"({"error":"body_too_large"})");
}

TEST_F(BridgeExchange, SilentEndsAndTheHeadSizeBoundary) {
  // End of stream before any byte: closed without an answer.
  auto nothing = send_request(bridge_.handle.port, "");
  EXPECT_FALSE(nothing.answered);
  EXPECT_TRUE(nothing.raw.empty());

  // 8192 bytes without the terminator wait for more (here until the receive
  // time-out closes the connection unanswered); one more byte is too large.
  const std::string head8192 = "POST / HTTP/1.1\r\nX-Pad: " + std::string(8192 - 24, 'a');
  ASSERT_EQ(head8192.size(), 8192u);
  auto waiting = send_request(bridge_.handle.port, head8192, /*end_sending=*/false);
  EXPECT_TRUE(waiting.raw.empty()) << waiting.raw;
  auto over = send_request(bridge_.handle.port, head8192 + "a", /*end_sending=*/false);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"headers_too_large"})");

  // The bridge keeps serving after all of that.
  EXPECT_EQ(send_request(bridge_.handle.port, post(bridge_.handle, "/v1/passive/screen", "")).status, 200);
}

// A client that sends one byte at a time, each well inside the receive
// time-out, until the bridge closes the connection or `limit` passes; true
// when the bridge closed it.
bool trickle_until_closed(std::uint16_t port, const std::string& bytes, std::chrono::seconds limit) {
  const int fd = bridge_test::connect_loopback(port);
  if (fd < 0) return false;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  bool closed = false;
  std::size_t at = 0;
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    const char c = at < bytes.size() ? bytes[at++] : 'a';
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char discard[256];
      closed = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT) >= 0;  // an answer or the end
    }
  }
  ::close(fd);
  return closed;
}

TEST(BridgeDeadline, ATricklingClientCannotHoldTheBridge) {
  bridge_test::TempHome home;
  wendle::BridgeTimeouts timeouts;
  timeouts.receive = std::chrono::milliseconds(1000);
  timeouts.request = std::chrono::milliseconds(1500);
  auto bridge = bridge_test::start_bridge(std::make_shared<wendle::MemoryCalendarStore>(), timeouts);
  const std::string valid = post(bridge.handle, "/v1/passive/screen", "{}");
  // Without a token, in the head: the head never ends.
  EXPECT_TRUE(trickle_until_closed(bridge.handle.port, "POST /v1/passive/screen HTTP/1.1\r\nX-Pad: ",
                                   std::chrono::seconds(30)));
  // In the body: a well-formed head announcing more than ever arrives.
  const std::string head = "POST /v1/passive/screen HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.handle.port) +
                           "\r\nAuthorization: Bearer " + bridge.handle.token + "\r\nContent-Length: 65536\r\n\r\n";
  EXPECT_TRUE(trickle_until_closed(bridge.handle.port, head, std::chrono::seconds(30)));
  // And the next client is served.
  EXPECT_EQ(send_request(bridge.handle.port, valid).status, 200);
}

// A time-out of 0 ms set as a socket option would mean "wait forever": a
// client that keeps its end open and silent must not hold the bridge thread.
TEST(BridgeDrain, ZeroTimeOutsNeverWaitForever) {
  struct Case {
    const char* what;
    std::function<void(int)> serve;
  };
  wendle::BridgeTimeouts zero;
  zero.receive = zero.send = zero.drain = std::chrono::milliseconds(0);
  zero.request = std::chrono::seconds(600);  // the receive time-out alone decides
  const std::vector<Case> cases = {
      {"drain of an answer",
       [](int fd) { wendle::write_bridge_response(fd, 200, "OK", "", nlohmann::json::object(), {}); }},
      {"receive of a request",
       [&](int fd) {
         auto store = std::make_shared<wendle::MemoryCalendarStore>();
         wendle::EnvAssistPlatform platform(
             std::make_shared<platform::sim::PermissionProbesSim>(),
             [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
         wendle::handle_bridge_connection(fd, "127.0.0.1:1", std::string(64, 'a'), platform, zero);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::atomic<bool> done{false};
    std::thread server([&] {
      c.serve(fds[0]);
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(done) << "still waiting on a silent, open client";
    ::close(fds[1]);  // frees a server that waits anyway
    server.join();
    ::close(fds[0]);
  }
}

TEST_F(BridgeExchange, ConnectionsAreServedOneAtATime) {
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      if (send_request(bridge_.handle.port, post(bridge_.handle, "/v1/passive/input", "")).status == 200) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 8);
}

// Clients that hold their connections open, more of them than the bridge
// reads at once, in each way a client can hold one: an authorised request
// made meanwhile is still answered, and answered right.
TEST(BridgeHeldConnections, NeverKeepAnAuthorisedRequestWaiting) {
  struct Case {
    const char* what;
    std::function<std::string(const wendle::EnvAssistBridgeHandle&)> sent;  // then nothing more
  };
  const std::vector<Case> cases = {
      {"idle, nothing sent", [](const auto&) { return std::string(); }},
      {"a head that never ends", [](const auto&) { return std::string("POST /v1/passive/screen HTTP/1.1\r\nX-Pad: "); }},
      {"unauthorised, the answer never read",
       [](const auto& handle) {
         return "POST /v1/passive/screen HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(handle.port) +
                "\r\nAuthorization: Bearer " + std::string(64, '0') + "\r\n\r\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bridge_test::TempHome home;
    // The bridge's own time-outs: a held connection waits them out in full.
    auto bridge = bridge_test::start_bridge(std::make_shared<wendle::MemoryCalendarStore>());
    std::vector<int> held;
    for (std::size_t i = 0; i < wendle::kBridgeConnectionSlots + 4; ++i) {
      const int fd = bridge_test::connect_loopback(bridge.handle.port);
      ASSERT_GE(fd, 0);
      const std::string bytes = c.sent(bridge.handle);
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
      held.push_back(fd);
    }
    // send_request waits up to 10 s for the answer.
    const auto answer = send_request(bridge.handle.port, post(bridge.handle, "/v1/passive/screen", "{}"));
    EXPECT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(answer.body, R"({"granted":false})");
    for (int fd : held) ::close(fd);
  }
}

std::string read_to_end(int fd) {
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return raw;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The head of an authorised request for `body`, and the body.
std::pair<std::string, std::string> head_and_body(const wendle::EnvAssistBridgeHandle& handle, const std::string& body) {
  const std::string whole = post(handle, "/v1/passive/screen", body);
  const std::size_t head_end = whole.find("\r\n\r\n") + 4;
  return {whole.substr(0, head_end), whole.substr(head_end)};
}

// Connections whose requests were authorised keep their slots, whatever
// comes after them: each one's answer comes once its body does.
TEST(BridgeHeldConnections, AnAuthorisedRequestHeldOpenKeepsItsSlot) {
  bridge_test::TempHome home;
  auto bridge = bridge_test::start_bridge(std::make_shared<wendle::MemoryCalendarStore>());
  const auto [head, body] = head_and_body(bridge.handle, "{}");
  std::vector<int> authorised;
  for (std::size_t i = 0; i + 1 < wendle::kBridgeConnectionSlots; ++i) {
    const int fd = bridge_test::connect_loopback(bridge.handle.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head));
    authorised.push_back(fd);
  }
  std::vector<int> idle;
  for (std::size_t i = 0; i < wendle::kBridgeConnectionSlots + 4; ++i) {
    idle.push_back(bridge_test::connect_loopback(bridge.handle.port));
    ASSERT_GE(idle.back(), 0);
  }
  const auto answer = send_request(bridge.handle.port, head + body);
  EXPECT_EQ(answer.status, 200) << answer.raw;
  for (int fd : authorised) {
    ASSERT_TRUE(send_all(fd, body));
    const auto held = bridge_test::parse_answer(read_to_end(fd));
    EXPECT_EQ(held.status, 200) << held.raw;
    EXPECT_EQ(held.body, R"({"granted":false})");
  }
  for (int fd : idle) ::close(fd);
}

// Opens one-byte connections as fast as it can, each kept open until 256
// newer ones are, so that every slot of the bridge stays taken and every
// newcomer has to take one.
class OneByteFlood {
 public:
  explicit OneByteFlood(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  ~OneByteFlood() {
    stop_ = true;
    thread_.join();
  }
  // True once `count` more connections than now have been opened.
  bool opens(long count) {
    const long from = opened_.load();
    return testing_support::eventually([&] { return opened_.load() >= from + count; });
  }

 private:
  void run(std::uint16_t port) {
    std::deque<int> open;
    while (!stop_) {
      const int fd = bridge_test::connect_loopback(port);
      if (fd < 0) continue;
      (void)::send(fd, "P", 1, MSG_NOSIGNAL);
      open.push_back(fd);
      ++opened_;
      if (open.size() > 256) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (int fd : open) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::thread thread_;
};

// A flood of one-byte connections beside an authorised request sent in
// pieces: once its head has been read and its token checked, no newcomer
// takes its slot, however many come between the pieces.
TEST(BridgeFlood, NoNewcomerCutsAnAuthorisedRequestSentInPieces) {
  struct Case {
    const char* what;
    std::string body;
    std::size_t pieces;
  };
  const std::vector<Case> cases = {
      {"the head, then the body", "{}", 1},
      {"the head, then 60 KB of body in four pieces", "{" + std::string(60 * 1024, ' ') + "}", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bridge_test::TempHome home;
    auto bridge = bridge_test::start_bridge(std::make_shared<wendle::MemoryCalendarStore>());
    const auto [head, body] = head_and_body(bridge.handle, c.body);
    const int fd = bridge_test::connect_loopback(bridge.handle.port);
    ASSERT_GE(fd, 0);
    // Sent before the flood begins: whatever is cut from here on was cut
    // after its head had arrived.
    ASSERT_TRUE(send_all(fd, head));
    std::string raw;
    {
      OneByteFlood flood(bridge.handle.port);
      const std::size_t size = (body.size() + c.pieces - 1) / c.pieces;
      for (std::size_t at = 0; at < body.size(); at += size) {
        ASSERT_TRUE(flood.opens(4 * static_cast<long>(wendle::kBridgeConnectionSlots)));
        if (!send_all(fd, std::string_view(body).substr(at, size))) break;
      }
      raw = read_to_end(fd);
    }
    const auto answer = bridge_test::parse_answer(raw);
    EXPECT_EQ(answer.status, 200) << "cut to make room: " << answer.raw;
    EXPECT_EQ(answer.body, R"({"granted":false})");
  }
}

// Connections of this user whose tokens have not been read yet, each held
// at a different point, then a flood of one-byte connections of another
// user, many more than the bridge reads at once: the flood's newcomers that
// find every slot taken are closed, none of this user's gives way to them,
// and each request is answered once its rest comes. Another user's socket needs root to make (CI runs as root).
TEST(BridgeFlood, AnotherUsersFloodCutsNoConnectionOfThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's connection needs root";
  bridge_test::TempHome home;
  wendle::BridgeTimeouts patient;
  patient.first_byte = patient.receive = patient.request = std::chrono::seconds(60);
  auto bridge = bridge_test::start_bridge(std::make_shared<wendle::MemoryCalendarStore>(), patient);
  const std::string whole = post(bridge.handle, "/v1/passive/screen", "{}");
  const std::size_t in_bearer = whole.find(bridge.handle.token) + bridge.handle.token.size() / 2;
  const std::vector<std::size_t> held_at = {0, 1, in_bearer, whole.size() - 1};
  std::vector<int> own;
  for (const std::size_t at : held_at) {
    own.push_back(bridge_test::connect_loopback(bridge.handle.port));
    ASSERT_GE(own.back(), 0);
    ASSERT_TRUE(send_all(own.back(), std::string_view(whole).substr(0, at)));
  }
  constexpr uid_t kOtherUser = 65534;
  const std::size_t flood_size = wendle::kBridgeConnectionSlots + 64;
  std::vector<int> flood;
  std::thread([&] {
    // The kernel records the thread's file-system user as each socket's owner.
    const auto before = static_cast<uid_t>(::setfsuid(kOtherUser));
    for (std::size_t i = 0; i < flood_size; ++i) {
      const int fd = bridge_test::connect_loopback(bridge.handle.port);
      if (fd < 0) break;
      (void)::send(fd, "P", 1, MSG_NOSIGNAL);
      flood.push_back(fd);
    }
    (void)::setfsuid(before);
  }).join();
  ASSERT_EQ(flood.size(), flood_size);
  // The last 64 of the flood found every slot taken.
  for (std::size_t i = flood_size - 64; i < flood_size; ++i) {
    EXPECT_EQ(read_to_end(flood[i]), "") << "flood connection " << i;
  }
  for (std::size_t i = 0; i < own.size(); ++i) {
    ASSERT_TRUE(send_all(own[i], std::string_view(whole).substr(held_at[i])));
    const auto answer = bridge_test::parse_answer(read_to_end(own[i]));
    EXPECT_EQ(answer.status, 200) << "held after " << held_at[i] << " bytes: " << answer.raw;
  }
  for (std::size_t i = 0; i + 64 < flood.size(); ++i) ::close(flood[i]);
}

TEST(BridgeBearer, ComparesTheWholeTokenOnly) {
  const std::string token(64, 'a');
  EXPECT_TRUE(wendle::verify_bridge_bearer("Bearer " + token, token));
  const std::vector<std::optional<std::string>> refused = {
      std::nullopt, "", "Bearer", "Bearer ", "Bearer " + token + " ", "Bearer " + token + "a",
      "bearer " + token, "Basic " + token, token,
  };
  for (const auto& value : refused) {
    EXPECT_FALSE(wendle::verify_bridge_bearer(value, token)) << value.value_or("<absent>");
  }
}

TEST(BridgeBody, EmptyOrMemberlessObjectOnly) {
  for (const char* accepted : {"", " \t\r\n\f", "{}", " { } ", "\n{}\n"}) {
    EXPECT_FALSE(wendle::check_empty_or_object_body(accepted)) << accepted;
  }
  for (const char* refused : {"[]", "null", "{\"x\":1}", "{} x", "{", "0", "\"\"", "\v"}) {
    EXPECT_TRUE(wendle::check_empty_or_object_body(refused)) << refused;
  }
}

// In a child process of its own (the process-wide start happens once per
// process): a start that fails prints its reason once and is never retried.
TEST(BridgeStartDeathTest, AFailedStartIsReportedOnceAndNeverRetried) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The sanitizers open descriptors of their own (a pipe to probe memory in
  // the type checks, the symbolizer's socket): without any to open they
  // report faults that are not there.
  GTEST_SKIP() << "needs a process that may open no descriptor at all";
#endif
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto attempt = [] {
    bridge_test::TempHome home;
    char path[] = "/tmp/bridge-start-XXXXXX";
    const int log = ::mkstemp(path);
    ::dup2(log, 2);
    // No descriptor can be opened: the listening socket cannot be made.
    rlimit limits{};
    ::getrlimit(RLIMIT_NOFILE, &limits);
    rlimit none = limits;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
    const auto* first = wendle::start_env_assist_bridge();
    ::setrlimit(RLIMIT_NOFILE, &limits);
    // The cause has gone, but the start is not made again.
    const auto* second = wendle::start_env_assist_bridge();
    const auto* third = wendle::start_env_assist_bridge();
    std::string text(4096, '\0');
    text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(log, text.data(), text.size(), 0))));
    ::unlink(path);
    const bool ok = first == nullptr && second == nullptr && third == nullptr &&
                    wendle::env_assist_bridge_handle() == nullptr &&
                    text ==
                        "[env_assist_bridge] failed to start loopback bridge: Failed to bind env_assist_bridge on "
                        "127.0.0.1:0: Too many open files\n";
    if (!ok) ::write(1, text.data(), text.size());
    return ok;
  };
  auto scenario = [&] { std::_Exit(attempt() ? 0 : 1); };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(BridgeStart, ProcessWideBridgeStartsOnceWithAFreshToken) {
  bridge_test::TempHome home;
  std::vector<const wendle::EnvAssistBridgeHandle*> seen(4);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { seen[i] = wendle::start_env_assist_bridge(); });
  for (auto& t : callers) t.join();
  const auto* handle = seen[0];
  ASSERT_NE(handle, nullptr);
  for (const auto* h : seen) EXPECT_EQ(h, handle);
  EXPECT_EQ(wendle::start_env_assist_bridge(), handle);
  EXPECT_EQ(wendle::env_assist_bridge_handle(), handle);

  EXPECT_NE(handle->port, 0);
  EXPECT_EQ(handle->base_url, "http://127.0.0.1:" + std::to_string(handle->port));
  ASSERT_EQ(handle->token.size(), 64u);
  EXPECT_EQ(handle->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(wendle::env_assist_bridge_handshake_line(*handle),
            "KEELWORK_ENV_ASSIST_BRIDGE " + handle->base_url + " " + handle->token + "\n");

  // It serves on the published address with the published token.
  const auto answer = send_request(handle->port, post(*handle, "/v1/passive/input", ""));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"code":2})");
}

}  // namespace
