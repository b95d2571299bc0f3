/*
 * Looks up an embedded file by path and unpacks it, and gathers the hashes a page's content
 * security policy needs, returning new vectors and leaving the table as it is.
 */
#include "context/asset_table.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace wendle {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> body) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!dec) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The compressed size is only a starting capacity; the inserts below grow the vector past it.
  out.reserve(body.size());
  std::array<std::uint8_t, 4096> staging;
  const std::uint8_t* next_in = body.data();
  std::size_t avail_in = body.size();
  for (;;) {
    std::uint8_t* next_out = staging.data();
    std::size_t avail_out = staging.size();
    const auto rc =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Taken before the result is looked at, because the last call of a stream can hand out bytes
    // together with SUCCESS.
    out.insert(out.end(), staging.data(), next_out);
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes after the stream mean the body is not one stream.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // An empty body also ends here, since a Brotli stream has at least one byte.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view path) const {
  const AssetEntry* e = assets.find(path);
  if (!e) return std::nullopt;
  return brotli_decompress(e->body);
}

std::vector<CspHash> EmbeddedAssetTable::csp_hashes(std::string_view page_path) const {
  std::vector<CspHash> out;
  // A page with no entry of its own still gets the global hashes.
  if (const PageHashEntry* p = page_hashes.find(page_path)) out.assign(p->hashes.begin(), p->hashes.end());
  out.insert(out.end(), global_hashes.begin(), global_hashes.end());
  return out;
}

}  // namespace wendle
