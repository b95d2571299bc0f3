/*
 * Serves one HTTP exchange on a connected socket: it reads a request under a deadline, checks it,
 * routes it and writes a JSON answer. The reader does no socket work itself; it is fed bytes, end
 * or failure, and replies with a reading that asks for more, carries a request or an error answer,
 * or calls for silence. It gathers the head first, then the body, and keeps its state between
 * calls. The blocking handler drives that reader and drains the socket after answering, while a
 * separate sender writes a finished answer without draining.
 */
#include "env_assist_bridge/bridge_exchange.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/crypto.h"
#include "core/json_record.h"
#include "env_assist_bridge/bridge_text.h"
#include "env_assist_bridge/calendar/calendar_routes.h"
#include "env_assist_bridge/permission_routes.h"

namespace wendle {

namespace {

// Both sides of the token comparison are first keyed through HMAC-SHA-256, so
// the comparison time says nothing about the token.
constexpr std::string_view kBearerKey = "env-assist-bridge-bearer-1";
static_assert(kBearerKey.size() == 26);

// Splits milliseconds into the seconds and microseconds the socket option takes: 1500 ms becomes 1
// s and 500000 us.
void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // A zero time-out tells the socket to wait forever: no wait is the shortest
  // one instead.
  if (timeout.count() <= 0) tv = timeval{0, 1};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

enum class Received { data, end, failed };

// The whole request must arrive by one deadline; each receive waits at most
// the receive time-out, and never past that deadline.
class RequestClock {
 public:
  // The deadline is fixed at construction on the steady clock, so neither a slow trickle of bytes
  // nor a change of the wall clock extends it.
  explicit RequestClock(const BridgeTimeouts& timeouts)
      : receive_(timeouts.receive), deadline_(std::chrono::steady_clock::now() + timeouts.request) {}

  // False when the deadline has passed; otherwise arms the next receive.
  bool arm(int fd) {
    // Rounding up keeps a remainder below one millisecond from counting as zero and ending the
    // request early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    // With a receive time-out of 5000 ms and 1200 ms left, the wait is 1200 ms. The socket option
    // is set again only when the wait differs from the last one armed.
    const auto wait = std::min(receive_, left);
    if (wait != armed_) {
      set_timeout(fd, SO_RCVTIMEO, wait);
      armed_ = wait;
    }
    return true;
  }

 private:
  std::chrono::milliseconds receive_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds armed_{-1};
};

// Appends at most one chunk to the buffer. A passed deadline, a receive time-out and a socket
// error all come back as `failed`; only an orderly close by the peer is `end`.
Received receive_some(int fd, std::string& buffer, RequestClock& clock) {
  if (!clock.arm(fd)) return Received::failed;
  char chunk[kBridgeReceiveChunk];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n > 0) {
    buffer.append(chunk, static_cast<std::size_t>(n));
    return Received::data;
  }
  return n == 0 ? Received::end : Received::failed;
}

// `lower` must already be in lower case, since only `text` is folded. Bytes outside A to Z are
// compared as they are, independent of the locale.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// An optional "+", then decimal digits only; nullopt on anything else or on
// overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked: for 18446744073709551616 the multiplication still fits, and adding
    // the final 6 overflows.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// Holds copies rather than views, because the reader's buffer is released once the head is
// accepted. A repeated header overwrites the value and sets its doubled flag, which is judged only
// after the whole head has been parsed.
struct Head {
  std::string method;
  std::string path;
  std::optional<std::string> host;
  bool host_doubled = false;
  std::optional<std::string> authorization;
  bool authorization_doubled = false;
  std::optional<std::string> content_length;
  bool content_length_doubled = false;
  bool transfer_encoding = false;
};

BridgeReading error_reading(std::uint16_t status, std::string_view code) {
  BridgeReading r;
  r.kind = BridgeReading::Kind::answer;
  r.answer = RouteAnswer::error(status, code);
  return r;
}

// Makes the handler return without writing anything to the client.
BridgeReading silent_reading() {
  BridgeReading r;
  r.kind = BridgeReading::Kind::silent;
  return r;
}

}  // namespace

RouteAnswer RouteAnswer::error(std::uint16_t status, std::string_view code) {
  return {status, std::string(bridge_reason_phrase(status)), nlohmann::json{{"error", code}}, ""};
}

std::string_view bridge_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

// The scheme must be exactly "Bearer " with one space, seven characters in all; the rest is
// compared byte for byte, without trimming. Both tags have the same length whatever the length of
// the presented token.
bool verify_bridge_bearer(const std::optional<std::string>& authorization, std::string_view token) {
  if (!authorization || authorization->size() < 7 || !authorization->starts_with("Bearer ")) return false;
  const std::string_view presented = std::string_view(*authorization).substr(7);
  const auto expected_tag = core::hmac_sha256(kBearerKey, token);
  const auto presented_tag = core::hmac_sha256(kBearerKey, presented);
  return core::constant_time_equal(
      std::string_view(reinterpret_cast<const char*>(expected_tag.data()), expected_tag.size()),
      std::string_view(reinterpret_cast<const char*>(presented_tag.data()), presented_tag.size()));
}

// Returns false for a blank body or an empty object, and true for everything else: `[]`, `{"a":1}`
// and text that does not parse.
bool check_empty_or_object_body(std::string_view body) {
  if (body.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return false;
  auto value = core::parse_json_text(body);
  return !(value && value->is_object() && value->empty());
}

RouteAnswer answer_invalid_request_body() { return RouteAnswer::error(400, "invalid_request_body"); }

RouteAnswer answer_native_error(std::string_view detail) {
  return {500, "Internal Server Error", nlohmann::json{{"detail", detail}, {"error", "native_error"}}, ""};
}

void send_bridge_response(int fd, std::uint16_t status, std::string_view reason, std::string_view extra_headers,
                          const nlohmann::json& body) {
  // Members of every object come out in byte order of their names; text that
  // is not UTF-8 is replaced rather than failing the answer.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // `extra_headers` must be empty or made of whole lines each ending in CRLF, as in "Allow:
  // POST\r\n", because the blank line that ends the head follows it directly. The content length
  // counts the bytes of the serialized text.
  const std::string message =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                  status, reason, text.size(), extra_headers, text);
  std::size_t sent = 0;
  while (sent < message.size()) {
    // A send may take only part of the message, so the loop resumes at the offset. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE. An error other than EINTR, a send
    // time-out included, ends the loop without telling the caller.
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

void write_bridge_response(int fd, std::uint16_t status, std::string_view reason, std::string_view extra_headers,
                           const nlohmann::json& body, std::chrono::milliseconds drain_timeout) {
  send_bridge_response(fd, status, reason, extra_headers, body);
  // Reading what the client still sends keeps the close from resetting the
  // connection before the answer has reached it.
  set_timeout(fd, SO_RCVTIMEO, drain_timeout);
  char discard[kBridgeReceiveChunk];
  // At most eight reads, each under the drain time-out, so a client that keeps sending cannot hold
  // the connection open indefinitely.
  for (int i = 0; i < 8; ++i) {
    if (::recv(fd, discard, sizeof discard, 0) <= 0) break;
  }
}

void send_route_answer(int fd, const RouteAnswer& answer, std::chrono::milliseconds send_timeout) {
  // The send time-out works only on a blocking socket. In non-blocking mode a full send buffer
  // would fail at once and cut the answer short.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_timeout(fd, SO_SNDTIMEO, send_timeout);
  send_bridge_response(fd, answer.status, answer.reason, answer.extra_headers, answer.body);
}

BridgeReading BridgeRequestReader::received(std::string_view bytes) {
  if (in_body_) {
    body_.append(bytes);
    return read_body();
  }
  // The terminator may straddle two receives.
  const std::size_t from = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
  buffer_.append(bytes);
  const std::size_t head_end = buffer_.find("\r\n\r\n", from);
  if (head_end != std::string::npos) return read_head(head_end);
  if (buffer_.size() > kBridgeHeadLimit) return error_reading(413, "headers_too_large");
  return {};
}

// A peer that closes before sending a byte gets no answer; one that stops partway through the head
// or body gets a 400.
BridgeReading BridgeRequestReader::ended() const {
  if (in_body_) return error_reading(400, "truncated_body");
  return buffer_.empty() ? silent_reading() : error_reading(400, "incomplete_request");
}

// Unlike an orderly end, a failure during the head stays silent even when part of it has arrived.
BridgeReading BridgeRequestReader::failed() const {
  return in_body_ ? error_reading(400, "truncated_body") : silent_reading();
}

// The checks run in a fixed order, and the first to fail decides the answer: host, method, bearer
// token, then body length. A client without the token therefore learns nothing about how its body
// would be judged.
BridgeReading BridgeRequestReader::read_head(std::size_t head_end) {
  const std::string_view head_text = std::string_view(buffer_).substr(0, head_end);
  // Bytes received after the terminator already belong to the body and are carried over here,
  // before the buffer is cleared.
  body_ = buffer_.substr(head_end + 4);

  if (!is_valid_utf8(head_text)) return error_reading(400, "invalid_headers");

  Head head;
  std::size_t line_start = 0;
  bool first = true;
  // With `<=` the loop runs once even for an empty head, so a missing request line is answered as
  // malformed.
  while (line_start <= head_text.size()) {
    std::size_t line_end = head_text.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = head_text.size();
    const std::string_view line = head_text.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      first = false;
      const auto words = split_unicode_white_space(line);
      if (words.size() != 3) return error_reading(400, "malformed_request_line");
      if (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0") return error_reading(400, "unsupported_http_version");
      head.method = words[0];
      head.path = words[1];
      continue;
    }
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return error_reading(400, "malformed_header");
    const std::string_view name = trim_unicode_white_space(line.substr(0, colon));
    const std::string value(trim_unicode_white_space(line.substr(colon + 1)));
    if (equals_ascii_lower(name, "host")) {
      if (head.host) head.host_doubled = true;
      head.host = value;
    } else if (equals_ascii_lower(name, "authorization")) {
      if (head.authorization) head.authorization_doubled = true;
      head.authorization = value;
    } else if (equals_ascii_lower(name, "content-length")) {
      if (head.content_length) head.content_length_doubled = true;
      head.content_length = value;
    } else if (equals_ascii_lower(name, "transfer-encoding")) {
      head.transfer_encoding = true;
    }
  }

  if (!head.host || head.host_doubled || *head.host != expected_host_) return error_reading(403, "invalid_host");
  if (head.method != "POST") {
    BridgeReading r = error_reading(405, "method_not_allowed");
    r.answer.extra_headers = "Allow: POST\r\n";
    return r;
  }
  if (head.authorization_doubled || !verify_bridge_bearer(head.authorization, token_)) {
    return error_reading(401, "unauthorized");
  }
  if (head.content_length_doubled) return error_reading(400, "duplicate_content_length");
  // Only bodies framed by Content-Length are read; any Transfer-Encoding header is refused here,
  // whatever its value.
  if (head.transfer_encoding) return error_reading(413, "body_too_large");
  if (body_.size() > kBridgeBodyLimit) return error_reading(413, "body_too_large");

  length_ = 0;
  if (head.content_length) {
    const auto parsed = parse_content_length(*head.content_length);
    if (!parsed) return error_reading(400, "invalid_content_length");
    // Comparing before the cast keeps a huge 64-bit length from being narrowed.
    if (*parsed > kBridgeBodyLimit) return error_reading(413, "body_too_large");
    length_ = static_cast<std::size_t>(*parsed);
  } else if (!body_.empty()) {
    return error_reading(400, "missing_content_length");
  }
  // From here on received bytes go to the body, and an end or failure is reported as a truncated
  // body.
  in_body_ = true;
  path_ = std::move(head.path);
  buffer_.clear();
  buffer_.shrink_to_fit();
  if (body_.size() > length_) return error_reading(400, "body_exceeds_content_length");
  // A body that arrived whole with the head, or an empty one, completes now without another
  // receive. With a length of 10 and 4 bytes present, the reader asks for more.
  return body_.size() == length_ ? read_body() : BridgeReading{};
}

BridgeReading BridgeRequestReader::read_body() {
  if (body_.size() > kBridgeBodyLimit) return error_reading(413, "body_too_large");
  if (body_.size() < length_) return {};
  if (body_.size() > length_) return error_reading(400, "body_exceeds_content_length");
  BridgeReading r;
  r.kind = BridgeReading::Kind::request;
  r.path = path_;
  r.body = body_;
  return r;
}

// Does not close `fd`. The deadline starts here, covers head and body together, and does not limit
// routing or the answer.
void handle_bridge_connection(int fd, std::string_view expected_host, std::string_view token,
                              EnvAssistPlatform& platform, const BridgeTimeouts& timeouts) {
  set_timeout(fd, SO_RCVTIMEO, timeouts.receive);
  set_timeout(fd, SO_SNDTIMEO, timeouts.send);
  RequestClock clock(timeouts);
  BridgeRequestReader reader(expected_host, token);
  BridgeReading reading;
  while (reading.kind == BridgeReading::Kind::more) {
    std::string bytes;
    switch (receive_some(fd, bytes, clock)) {
      case Received::data: reading = reader.received(bytes); break;
      case Received::end: reading = reader.ended(); break;
      case Received::failed: reading = reader.failed(); break;
    }
  }
  if (reading.kind == BridgeReading::Kind::silent) return;
  const RouteAnswer answer = reading.kind == BridgeReading::Kind::request
                                 ? route_bridge_request(reading.path, reading.body, platform)
                                 : std::move(reading.answer);
  write_bridge_response(fd, answer.status, answer.reason, answer.extra_headers, answer.body, timeouts.drain);
}

// The permission routes are tried first, and an empty result from them passes the path on to the
// calendar routes; a path neither takes is answered with 404.
RouteAnswer route_bridge_request(std::string_view path, std::string_view body, EnvAssistPlatform& platform) {
  if (auto permission = route_permission_request(path, body, platform)) return std::move(*permission);
  if (is_calendar_route(path)) return route_calendar_request(path, body, platform);
  return RouteAnswer::error(404, "not_found");
}

}  // namespace wendle
