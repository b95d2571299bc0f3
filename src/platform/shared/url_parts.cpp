/*
 * Cuts addresses up by plain text search, without checking that they are valid. Origin and path
 * both start from one split at the first colon and the "//" behind it. An address without that
 * "//" gets a fixed answer from each.
 */
#include "platform/shared/url_parts.h"

#include <cctype>

namespace platform::shared {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The authority ("host:port") and what follows it, or npos when there is none.
struct Split {
  std::string scheme;
  // Both views point into the address given to `split`, which must outlive them.
  std::string_view authority;
  std::string_view rest;
  bool hierarchical = false;
};

Split split(std::string_view url) {
  Split s;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return s;
  s.scheme = lower(url.substr(0, colon));
  auto after = url.substr(colon + 1);
  if (after.substr(0, 2) != "//") return s;
  after.remove_prefix(2);
  const auto end = after.find_first_of("/?#");
  s.authority = after.substr(0, end);
  s.rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  s.hierarchical = true;
  return s;
}
}  // namespace

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string{} : lower(url.substr(0, colon));
}

std::string origin_of(std::string_view url) {
  const auto s = split(url);
  if (!s.hierarchical || s.authority.empty()) return "null";
  auto authority = s.authority;
  // User information goes first, or the colon in me:x@host would pass for the port's.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host_port = lower(authority);
  const auto port_colon = host_port.rfind(':');
  // A ] behind the last colon puts that colon inside an IPv6 address: [::1] stays whole, while
  // [::1]:80 under http loses its :80.
  if (port_colon != std::string::npos && host_port.find(']', port_colon) == std::string::npos) {
    const auto port = host_port.substr(port_colon + 1);
    if (port.empty() || (s.scheme == "http" && port == "80") || (s.scheme == "https" && port == "443")) {
      host_port.erase(port_colon);
    }
  }
  return s.scheme + "://" + host_port;
}

std::string path_of(std::string_view url) {
  const auto s = split(url);
  if (!s.hierarchical) return "/";
  // Cut before decoding, so an encoded question mark stays in the path: /a%3Fb?c gives /a?b.
  auto path = s.rest.substr(0, s.rest.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A broken escape such as %zz or a final %4 is kept as it stands. Decoding happens once: %2541
    // gives %41.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

}  // namespace platform::shared
