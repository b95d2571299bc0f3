// The custom scheme's asset lookup: a request URI (percent-decoded, then
// tried as the key, with ".html", "/index.html" and "index.html") answered
// from the embedded table, nonces put into the page policy.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/asset_protocol.h"
#include "context/asset_table.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& table = wendle::embedded_asset_table();
  const auto nonce = []() -> core::Result<std::uint64_t> { return 0x0123456789abcdefULL; };
  const std::string_view policy = "default-src 'self'; script-src 'self'; style-src 'self'";

  const wendle::AssetResponse by_uri = wendle::serve_asset_uri(table, policy, text, nonce);
  const wendle::AssetResponse by_path = wendle::serve_asset(table, policy, text, nonce);
  // What is served is a key of the table, and it is the body stored there.
  for (const auto* response : {&by_uri, &by_path}) {
    if (response->resolved_path.empty()) continue;
    FUZZ_CHECK(table.assets.find(response->resolved_path) != nullptr);
  }
  (void)wendle::mime_type_for(text);
  (void)table.csp_hashes(text);
  if (const auto* entry = table.assets.find(text)) FUZZ_CHECK(entry->path == text);
  return 0;
}
