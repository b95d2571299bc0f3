/*
 * Runs a whole Brotli body through the streaming decoder in 4096-byte rounds and succeeds only
 * when the stream ends exactly where the input does.
 */
#include "platform/shared/body_decoding.h"

#include <brotli/decode.h>

#include <memory>

namespace platform::shared {

core::Result<std::string> brotli_decompress(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return core::fail("brotli decoder could not be created");
  std::string out;
  out.reserve(compressed.size());
  auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t available_in = compressed.size();
  std::uint8_t buffer[4096];
  while (true) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    const auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is looked at, as the last round carries bytes too: with 3996 of
    // the 4096 left free, 100 are added.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return core::fail("brotli stream followed by extra bytes");
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The decoder was offered all the input at once, so a wish for more means the end is missing;
    // an empty body ends here too.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return core::fail("brotli stream is truncated");
    return core::fail("brotli stream is corrupt: {}",
                      BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

}  // namespace platform::shared
