#pragma once
// A custom URL scheme ("wendle://localhost/...") answered by native code.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct ProtocolRequest {
  std::string url;     // full address
  std::string path;    // path part, percent-decoded, with its leading "/"
  std::string method;  // "GET" for page loads
  std::string window_label;
};

enum class ContentEncoding {
  identity,
  // The body is one Brotli stream (RFC 7932); the backend decompresses it,
  // because web views do not decode it on custom schemes.
  brotli,
};

struct ProtocolResponse {
  int status = 200;
  std::string content_type;  // "text/html; charset=utf-8"; empty: guessed
  // Sent as given, e.g. "Content-Security-Policy" (enforced by the web view).
  // Content-Length and Content-Encoding are the backend's business.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  ContentEncoding encoding = ContentEncoding::identity;
};

// Called on the main thread, once per request.
using ProtocolHandler = std::function<ProtocolResponse(const ProtocolRequest&)>;

}  // namespace platform
