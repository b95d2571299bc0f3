#pragma once
// Blocking HTTP client (libcurl). Each request has its own time-out; TLS is
// verified against the system's trust store; requests to loopback hosts
// never go through a proxy. Redirects are followed only when asked, over
// HTTP(S) only, and the bearer is never sent on to another host.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace core {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST" (any token is passed through)
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as "Authorization: Bearer {}"; never logged.
  std::optional<std::string> bearer;
  std::optional<std::string> body;
  std::string content_type = "application/json";  // for a body
  std::chrono::milliseconds timeout{2000};        // whole request
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::string user_agent;
  bool follow_redirects = false;  // up to 10
  // A larger answer fails the request.
  std::size_t max_body_bytes = 64u << 20;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
};

// A transport failure (connection refused, time-out, TLS) is an error with
// curl's description; any HTTP status is a response.
Result<HttpResponse> http_request(const HttpRequest& request);

// Opens libcurl and sets it up now, on the calling thread, instead of at the
// first request. The start-up does it before it loads its toolkit: the
// dynamic loader takes one library at a time, and a first health request
// that had to open libcurl would wait for all of GTK and WebKit.
void prepare_http_client();

Result<HttpResponse> http_get(std::string url, std::chrono::milliseconds timeout,
                              std::optional<std::string> bearer = std::nullopt);
Result<HttpResponse> http_post_json(std::string url, std::string body, std::chrono::milliseconds timeout,
                                    std::optional<std::string> bearer = std::nullopt);

// True for "localhost", "127.x.y.z" and "::1" (with or without brackets).
bool is_loopback_host(std::string_view host);

// Percent-encodes a query component (RFC 3986 unreserved characters kept).
std::string url_encode_component(std::string_view text);

}  // namespace core
