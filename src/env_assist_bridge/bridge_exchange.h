#pragma once
// One request per connection on the loopback bridge: read with fixed limits
// and time-outs, checked in a fixed order, routed by exact path, answered
// with one JSON body and "Connection: close".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wendle {

class EnvAssistPlatform;

inline constexpr std::size_t kBridgeHeadLimit = 8192;
inline constexpr std::size_t kBridgeBodyLimit = 65536;
inline constexpr std::size_t kBridgeReceiveChunk = 1024;

struct BridgeTimeouts {
  // A connection that has sent nothing by then is closed unanswered: the
  // shell's web server writes its request as soon as it has connected.
  std::chrono::milliseconds first_byte{1000};
  std::chrono::milliseconds receive{5000};
  // Head and body together: a client that keeps each receive inside the
  // receive time-out must still not hold its connection for longer.
  std::chrono::milliseconds request{8000};
  std::chrono::milliseconds send{5000};
  std::chrono::milliseconds drain{50};
};

// Connections the bridge reads at once; more wait in the listen backlog only
// for as long as it takes to free a slot (see core/connection_loop.h). More
// than the web server ever has in flight, so that none of its connections,
// accepted before its request arrived, is ever the oldest unproved one when
// a slot must be freed.
inline constexpr std::size_t kBridgeConnectionSlots = 128;

// What a route answers: 200 "OK" with a JSON value, or an error answer.
struct RouteAnswer {
  std::uint16_t status = 200;
  std::string reason = "OK";
  nlohmann::json body;
  std::string extra_headers;

  static RouteAnswer success(nlohmann::json body) { return {200, "OK", std::move(body), ""}; }
  static RouteAnswer error(std::uint16_t status, std::string_view code);
};

std::string_view bridge_reason_phrase(std::uint16_t status);

// What the bytes of one connection amount to so far.
struct BridgeReading {
  enum class Kind {
    more,     // the request is not complete yet
    silent,   // close without an answer
    answer,   // answer `answer` without routing
    request,  // route `path` with `body`
  };
  Kind kind = Kind::more;
  RouteAnswer answer;
  std::string path;
  std::string body;
};

// Reads one request as its bytes arrive, with the limits and checks of the
// exchange in their fixed order; the first reading other than `more` is the
// outcome.
class BridgeRequestReader {
 public:
  BridgeRequestReader(std::string_view expected_host, std::string_view token)
      : expected_host_(expected_host), token_(token) {}
  // The bytes of one receive.
  BridgeReading received(std::string_view bytes);
  // The client ended its sending side.
  BridgeReading ended() const;
  // A receive failed or timed out.
  BridgeReading failed() const;
  // The head was read and passed every check, the bearer token included.
  bool head_accepted() const { return in_body_; }

 private:
  BridgeReading read_head(std::size_t head_end);
  BridgeReading read_body();

  std::string expected_host_;
  std::string token_;
  std::string buffer_;
  bool in_body_ = false;
  std::size_t length_ = 0;
  std::string path_;
  std::string body_;
};

// Sends one answer and shuts down the sending side. Send failures end it
// silently.
void send_bridge_response(int connection, std::uint16_t status, std::string_view reason,
                          std::string_view extra_headers, const nlohmann::json& body);

// Sends a route's answer on a connection of the bridge's loop, waiting at
// most `send_timeout` for the client to take it. Error answers are small and
// leave at once; a long one goes to the token holder, which reads it.
void send_route_answer(int connection, const RouteAnswer& answer, std::chrono::milliseconds send_timeout);

// Serves one request on a blocking `connection`, holding the calling thread
// until it is answered; the caller closes it afterwards.
void handle_bridge_connection(int connection, std::string_view expected_host, std::string_view token,
                              EnvAssistPlatform& platform, const BridgeTimeouts& timeouts = {});

// Writes one answer, half-closes and drains. Send failures end it silently.
void write_bridge_response(int connection, std::uint16_t status, std::string_view reason,
                           std::string_view extra_headers, const nlohmann::json& body,
                           std::chrono::milliseconds drain_timeout = std::chrono::milliseconds(50));

// "Bearer " then the token; compared without revealing through timing how
// much of it matched.
bool verify_bridge_bearer(const std::optional<std::string>& authorization, std::string_view token);

// True when the body must be refused: anything but nothing, ASCII white space,
// or an object without members.
bool check_empty_or_object_body(std::string_view body);

RouteAnswer answer_invalid_request_body();
RouteAnswer answer_native_error(std::string_view detail);

// The route table: selects by exact path and runs the route on this thread.
RouteAnswer route_bridge_request(std::string_view path, std::string_view body, EnvAssistPlatform& platform);

}  // namespace wendle
