#pragma once
// The URL forms the context needs: parsing its built-in addresses, the origin
// of a calling page, and the patterns and label globs of the command grants.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace wendle {

struct Url {
  std::string scheme;              // lower-case
  std::string host;                // lower-case; empty for an opaque URL
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;                // "/..." for hierarchical URLs, the rest for opaque ones
  std::string query;               // without '?'
  std::string fragment;            // without '#'
  bool opaque = false;             // "about:blank", "mailto:..."
};

// A small parser for absolute URLs; refuses what a browser would refuse
// (no scheme, spaces or control characters, bad port, empty host).
core::Result<Url> parse_url(std::string_view text);

// A URL pattern in the string form of the URL Pattern standard, limited to
// literal text and "*" wildcards. A search or fragment left out, and a path
// left out or given as "/", match anything.
class UrlPattern {
 public:
  static core::Result<UrlPattern> compile(std::string_view text);
  bool matches(const Url& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_, scheme_, host_, port_, path_, query_, fragment_;
};

// A glob over window labels: "*", "?" and bracketed classes ("[a-z]", "[!0-9]").
class GlobPattern {
 public:
  static core::Result<GlobPattern> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace wendle
