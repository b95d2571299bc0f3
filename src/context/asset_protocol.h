#pragma once
// The "wendle://localhost" protocol: request path in, a complete answer out.
// Pure apart from the nonces, so the platform layer only copies the answer
// into its scheme response.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_table.h"
#include "core/result.h"

namespace wendle {

inline constexpr std::string_view kAssetScheme = "wendle";
inline constexpr std::string_view kAssetOrigin = "wendle://localhost";
inline constexpr std::string_view kScriptNoncePlaceholder = "__WENDLE_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__WENDLE_STYLE_NONCE__";

struct AssetResponse {
  int status = 404;
  std::string mime_type;  // empty when not found
  // Content-Type and, for pages, Content-Security-Policy. Bodies are always
  // decoded here: custom-scheme answers are not decoded by the web view.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  std::string resolved_path;  // the table key served

  const std::string* header(std::string_view name) const;
};

// Draws one nonce; the default reads the system's entropy source.
using NonceSource = std::function<core::Result<std::uint64_t>()>;
core::Result<std::uint64_t> entropy_nonce();

// Answers the (already percent-decoded) `request_path` ("/pip.html", "pip",
// "/", "keelwork/") from the table, trying the key, then ".html",
// "/index.html" and "index.html".
AssetResponse serve_asset(const EmbeddedAssetTable& table, std::string_view content_security_policy,
                          std::string_view request_path, const NonceSource& nonce = entropy_nonce);

// The same for a full request URI ("wendle://localhost/pip.html?x=1"), whose
// path is percent-decoded first.
AssetResponse serve_asset_uri(const EmbeddedAssetTable& table, std::string_view content_security_policy,
                              std::string_view uri, const NonceSource& nonce = entropy_nonce);

// The policy for one page: fresh nonces put in place of each placeholder in
// `page` and added to script-src / style-src with the page's hashes.
core::Result<std::string> page_content_security_policy(std::string_view policy, std::string& page,
                                                       const std::vector<CspHash>& hashes,
                                                       const NonceSource& nonce = entropy_nonce);

std::string_view mime_type_for(std::string_view path);

}  // namespace wendle
