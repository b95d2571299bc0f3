#include "main/shell_entry_invoke_key.h"

#include <string_view>

#include "core/crypto.h"

namespace wendle {

namespace {
constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

core::Result<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return core::fail("z85 input length {} is not a multiple of 4", bytes.size());
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                         (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char chunk[5];
    for (int k = 4; k >= 0; --k) {
      chunk[k] = kZ85Alphabet[word % 85];
      word /= 85;
    }
    out.append(chunk, 5);
  }
  return out;
}

core::Result<std::string> draw_invoke_key() {
  auto bytes = core::random_bytes(16);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return z85_encode(*bytes);
}

}  // namespace wendle
