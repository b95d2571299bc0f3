/*
 * Answers requests for embedded assets: a URI is cut down to a decoded path, the path is tried
 * under several keys of the table, and the first hit is returned with its MIME type and headers.
 * HTML pages take a longer way, where nonce placeholders in the body are replaced and the policy
 * header is extended with the same nonces and the page's hashes. Body and header must therefore
 * come from the same call. Nothing is kept between requests; the table, policy and nonce source
 * are the caller's.
 */
#include "context/asset_protocol.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include "core/crypto.h"

namespace wendle {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at semicolons, then at white space; the first token of a part is the directive's name.
// "img-src *; ; font-src a b" gives two directives, since empty parts are skipped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    const std::size_t semi = policy.find(';');
    std::string_view part = trim(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (part.empty()) continue;
    Directive d;
    while (!part.empty()) {
      std::size_t end = 0;
      while (end < part.size() && !std::isspace(static_cast<unsigned char>(part[end]))) ++end;
      std::string token(part.substr(0, end));
      if (d.name.empty())
        d.name = std::move(token);
      else
        d.sources.push_back(std::move(token));
      // Trimming again puts a non-space character first, so the next token has at least one
      // character and the loop ends.
      part = trim(part.substr(end));
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::string serialize_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

// Puts a fresh nonce in place of each placeholder; the nonce sources in order.
core::Result<std::vector<std::string>> replace_nonces(std::string& page, std::string_view placeholder,
                                                      const NonceSource& nonce) {
  std::vector<std::string> sources;
  // Each placeholder gets a nonce of its own, so a page with three of them adds three sources to
  // the policy.
  for (std::size_t at = page.find(placeholder); at != std::string::npos;) {
    auto n = nonce();
    WENDLE_TRY(n);
    const std::string text = std::to_string(*n);
    page.replace(at, placeholder.size(), text);
    sources.push_back("'nonce-" + text + "'");
    // The search goes on behind the inserted digits, as the page's length has changed.
    at = page.find(placeholder, at + text.size());
  }
  return sources;
}

void extend_directive(std::vector<Directive>& directives, std::string_view name, std::vector<std::string> extra) {
  // With nothing to add, the directive must not be created: an explicit style-src, for one, would
  // replace the default-src fallback. With one style nonce 7, "default-src 'self'" becomes
  // "default-src 'self'; style-src 'self' 'nonce-7'".
  if (extra.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    // The push may have moved the elements, so the iterator is taken afresh.
    it = std::prev(directives.end());
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end())
    it->sources.push_back("'self'");
  it->sources.insert(it->sources.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%2F" becomes 2 * 16 + 15 = 47, a slash, and "%2541" becomes "%41",
// not "A". An incomplete or malformed escape is copied as it stands, and so is a plus sign.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Compares names without regard to case and returns the first match, or null. The pointer refers
// into the headers, so it is good only until they change.
const std::string* AssetResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The comparison below reads as many characters of the wanted name as the header's name has,
    // so the lengths must agree first.
    if (k.size() != name.size()) continue;
    if (std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &v;
  }
  return nullptr;
}

core::Result<std::uint64_t> entropy_nonce() {
  auto bytes = core::random_bytes(8);
  WENDLE_TRY(bytes);
  std::uint64_t v = 0;
  // The first byte ends up highest; eight bytes fill the 64 bits exactly.
  for (std::uint8_t b : *bytes) v = (v << 8) | b;
  return v;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".webp", "image/webp"},      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},         {".wasm", "application/wasm"},
      {".txt", "text/plain"},        {".pdf", "application/pdf"},
  };
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

core::Result<std::string> page_content_security_policy(std::string_view policy, std::string& page,
                                                       const std::vector<CspHash>& hashes, const NonceSource& nonce) {
  // The page is edited in place while the policy is built, so the caller must send this edited
  // page along with the returned text.
  auto directives = parse_policy(policy);
  for (const auto& [placeholder, directive, kind] :
       {std::tuple{kScriptNoncePlaceholder, std::string_view("script-src"), CspHash::Kind::Script},
        std::tuple{kStyleNoncePlaceholder, std::string_view("style-src"), CspHash::Kind::Style}}) {
    auto sources = replace_nonces(page, placeholder, nonce);
    WENDLE_TRY(sources);
    // Hashes join the nonces of their own kind, so script hashes never reach style-src.
    for (const CspHash& h : hashes)
      if (h.kind == kind) sources->emplace_back(h.text);
    extend_directive(directives, directive, std::move(*sources));
  }
  return serialize_policy(directives);
}

AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view content_security_policy,
                          std::string_view request_path, const NonceSource& nonce) {
  std::string path(request_path);
  const std::size_t first = path.find_first_not_of('/');
  // Strips slashes at both ends but keeps inner ones: "//a/b/" becomes "a/b".
  path = first == std::string::npos ? std::string() : path.substr(first, path.find_last_not_of('/') + 1 - first);
  if (path.empty()) path = "index.html";

  const std::string key = "/" + path;
  // The order is the priority: "/docs" is tried as is, then as "/docs.html", then
  // "/docs/index.html". The last entry answers any unknown path with the main page, with status
  // 200.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  AssetResponse response;
  for (const std::string& candidate : candidates) {
    auto body = table.get(candidate);
    if (!body) continue;
    response.resolved_path = candidate;
    // The type follows the key that was found, so "/docs" served from "/docs.html" is text/html.
    response.mime_type = mime_type_for(candidate);
    response.headers.emplace_back("Content-Type", response.mime_type);
    if (candidate.ends_with(".html")) {
      std::string page(body->begin(), body->end());
      auto csp = page_content_security_policy(content_security_policy, page, table.csp_hashes(candidate), nonce);
      if (!csp) {
        // Without a nonce the page cannot be served under its policy.
        AssetResponse failed;
        // A new object is returned because the other response already carries a path and a
        // Content-Type.
        failed.status = 500;
        return failed;
      }
      response.headers.emplace_back("Content-Security-Policy", std::move(*csp));
      response.body.assign(page.begin(), page.end());
    } else {
      response.body = std::move(*body);
    }
    response.status = 200;
    return response;
  }
  // Reached only when "/index.html" is not in the table either.
  return response;
}

AssetResponse serve_asset_uri(const EmbeddedAssetTable& table, std::string_view content_security_policy,
                              std::string_view uri, const NonceSource& nonce) {
  std::string_view rest = uri;
  if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
    rest = rest.substr(sep + 3);
    const std::size_t slash = rest.find('/');
    // A URI with a host but no slash after it leaves an empty path, which is served as index.html.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return serve_asset(table, content_security_policy, percent_decode(rest), nonce);
}

}  // namespace wendle
