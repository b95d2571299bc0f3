/*
 * Parses URLs and matches them against URL patterns, and matches labels against glob patterns.
 * parse_url and UrlPattern::compile cut their text into the same components and normalise them
 * alike, with scheme and host in lower case and a scheme's default port left out, so that
 * UrlPattern::matches can compare piece by piece. Globs are kept as text: GlobPattern::compile
 * only checks the brackets, and the matcher reads the pattern afresh on each call.
 */
#include "context/url.h"

#include <algorithm>
#include <cctype>

namespace wendle {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Also serves parse_url as the test for schemes that must have a "//" and a host; other schemes
// give nullopt, so their ports are always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// '[' and ']' are in the list, so the caller must leave bracketed hosts out of this check. The
// unsigned cast keeps bytes from 0x80 up from counting as control characters.
bool forbidden_host_char(char c) {
  static constexpr std::string_view kForbidden = " \t\n\r#%/:<>?@[\\]^|";
  return kForbidden.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 ||
         c == 0x7f;
}

// Matches `text` against `pattern` where '*' stands for any run of characters.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Only the latest '*' is remembered, with the text position its run has reached. With "a*bc" on
  // "abbc", the star first takes nothing, 'c' then fails against the second 'b', the star grows to
  // take one 'b', and the rest matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text left over was handled in the loop; pattern left over, once trailing stars are skipped,
  // means no match.
  return p == pattern.size();
}

}  // namespace

core::Result<Url> parse_url(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return core::fail("invalid URL: {}", text);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return core::fail("relative URL without a base: {}", text);
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return core::fail("invalid scheme in URL: {}", text);
  Url url;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment is cut before the query, so a '?' after '#' belongs to the fragment: "?b#c?d"
  // gives query "b" and fragment "c?d".
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    // Without "//", the http and ws families are refused, but any other scheme becomes opaque:
    // "localhost:8180" parses as scheme "localhost" with path "8180".
    if (default_port(url.scheme)) return core::fail("empty host in URL: {}", text);
    url.opaque = true;
    url.path = rest;
    return url;
  }
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority, port;
  // An IPv6 host has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8180" gives host "[::1]", brackets kept, and port "8180".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return core::fail("invalid IPv6 address in URL: {}", text);
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return core::fail("invalid URL: {}", text);
    if (!after.empty()) port = after.substr(1);
  } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    // Splitting at the last colon leaves an earlier one in the host, where the character check
    // refuses it.
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return core::fail("empty host in URL: {}", text);
  if (!host.starts_with('['))
    for (char c : host)
      if (forbidden_host_char(c)) return core::fail("invalid host in URL: {}", text);
  url.host = lower(host);
  // A colon with nothing after it counts as no port.
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return core::fail("invalid port number in URL: {}", text);
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps value small enough that a long run of digits cannot
      // overflow it.
      if (value > 65535) return core::fail("invalid port number in URL: {}", text);
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

core::Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  // Features of the standard beyond literals and "*" (named groups, regular
  // expressions, optional parts) are refused rather than matched literally.
  if (text.find_first_of("(){}+") != std::string_view::npos)
    return core::fail("unsupported URL pattern: {}", text);
  UrlPattern p;
  p.text_ = text;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return core::fail("invalid URL pattern: {}", text);
  p.scheme_ = lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  std::optional<std::string> query, fragment;
  // Cuts in the same order as parse_url; a '?' here starts the query and is not a wildcard.
  if (const std::size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  const std::size_t colon = authority.rfind(':');
  p.host_ = lower(authority.substr(0, colon));
  if (p.host_.empty()) return core::fail("invalid URL pattern: {}", text);
  if (colon != std::string_view::npos) {
    // With no colon, port_ stays empty and matches only URLs whose port is unset; "*" matches
    // those and every explicit port.
    p.port_ = authority.substr(colon + 1);
    if (p.port_ != "*" && (p.port_.empty() || !std::all_of(p.port_.begin(), p.port_.end(), [](char c) {
                             return std::isdigit(static_cast<unsigned char>(c));
                           })))
      return core::fail("invalid port in URL pattern: {}", text);
    if (p.port_ != "*") {
      // A throwaway URL sends the port through parse_url for its range check and default rule:
      // with http, "80" becomes "" and "8180" stays.
      auto parsed = parse_url(p.scheme_ + "://h:" + p.port_ + "/");
      if (!parsed) return core::fail("invalid port in URL pattern: {}", text);
      p.port_ = parsed->port ? std::to_string(*parsed->port) : "";
    }
  }
  // A bare origin covers all its paths, whereas "/app" matches that path alone. An absent or empty
  // query or fragment likewise sets no limit.
  p.path_ = path.empty() || path == "/" ? "*" : path;
  p.query_ = query && !query->empty() ? *query : "*";
  p.fragment_ = fragment && !fragment->empty() ? *fragment : "*";
  return p;
}

bool UrlPattern::matches(const Url& url) const {
  // An opaque URL has no host, and its empty one would otherwise satisfy a "*" host pattern.
  if (url.opaque) return false;
  const std::string port = url.port ? std::to_string(*url.port) : "";
  // Components are matched separately, so a '*' in the host cannot run on into the port or path.
  return wildcard_match(scheme_, url.scheme) && wildcard_match(host_, url.host) && wildcard_match(port_, port) &&
         wildcard_match(path_, url.path) && wildcard_match(query_, url.query) &&
         wildcard_match(fragment_, url.fragment);
}

core::Result<GlobPattern> GlobPattern::compile(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[') continue;
    std::size_t j = i + 1;
    // The '!' is stepped over first so that a ']' right after it still counts as a member; "[]"
    // and "[!]" are therefore unclosed.
    if (j < text.size() && text[j] == '!') ++j;
    if (j < text.size() && text[j] == ']') ++j;  // a leading ']' is a member
    while (j < text.size() && text[j] != ']') ++j;
    if (j >= text.size()) return core::fail("unclosed character class in pattern {}", text);
    i = j;
  }
  GlobPattern g;
  g.text_ = text;
  return g;
}

namespace {

// Matches one character against the class starting at pattern[p] == '['; sets
// `next` to the index after the closing ']'.
bool class_matches(std::string_view pattern, std::size_t p, char c, std::size_t& next) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && pattern[i] == '!') negate = true, ++i;
  bool hit = false;
  bool first = true;
  // The loop does not stop at a hit, because `next` must end up past the closing bracket.
  while (i < pattern.size() && (pattern[i] != ']' || first)) {
    first = false;
    // A '-' just before the closing bracket is a plain member: "[a-]" accepts 'a' or '-'.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      if (pattern[i] <= c && c <= pattern[i + 2]) hit = true;
      i += 3;
    } else {
      if (pattern[i] == c) hit = true;
      ++i;
    }
  }
  next = i + 1;
  return hit != negate;
}

// Backtracks to the latest star as wildcard_match does, adding '?' for exactly one byte and
// bracket classes.
bool glob(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    std::size_t next = 0;
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] == '[' && class_matches(pattern, p, text[t], next)) ||
                               (pattern[p] != '[' && pattern[p] == text[t]))) {
      // A class uses several pattern characters for one of text: in "pip-[0-9]" on "pip-3", p goes
      // from 4 to 9 while t moves by one.
      p = pattern[p] == '[' ? next : p + 1;
      ++t;
      continue;
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    t = ++mark;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

// The whole label must match, case included; compile has already made sure that each class in
// text_ is closed.
bool GlobPattern::matches(std::string_view label) const { return glob(text_, label); }

}  // namespace wendle
