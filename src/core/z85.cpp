/*
 * Converts binary data to printable text and back, four bytes against five base-85 digits, most
 * significant first. Both directions share one alphabet: encoding indexes it, and decoding uses a
 * reverse table derived from it at compile time, so the two cannot disagree. Lengths are checked
 * before any group is read, and an error returns no partial output.
 */
#include "core/z85.h"

#include <array>

namespace core {
namespace {

constexpr char kAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

constexpr std::array<int, 256> make_decoder() {
  std::array<int, 256> d{};
  for (auto& v : d) v = -1;
  // The bound of 85 leaves out the literal's closing NUL, which therefore stays at -1 like other
  // bytes outside the alphabet.
  for (int i = 0; i < 85; ++i) d[static_cast<unsigned char>(kAlphabet[i])] = i;
  return d;
}
constexpr auto kDecoder = make_decoder();

}  // namespace

Result<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return fail("z85 input length {} is not a multiple of 4", bytes.size());
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t v = (static_cast<std::uint32_t>(bytes[i]) << 24) | (static_cast<std::uint32_t>(bytes[i + 1]) << 16) |
                      (static_cast<std::uint32_t>(bytes[i + 2]) << 8) | bytes[i + 3];
    char group[5];
    // Remainders come out lowest digit first, so the group is filled from its end: bytes 0, 0, 0,
    // 86 give v = 86 and the text "00011".
    for (int k = 4; k >= 0; --k) {
      group[k] = kAlphabet[v % 85];
      v /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

Result<std::vector<std::uint8_t>> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return fail("z85 text length {} is not a multiple of 5", text.size());
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 5 * 4);
  for (std::size_t i = 0; i < text.size(); i += 5) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 5; ++k) {
      const int d = kDecoder[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return fail("invalid z85 character at {}", i + k);
      v = v * 85 + static_cast<std::uint64_t>(d);
    }
    // Five digits reach 85^5 - 1 = 4437053124, more than 32 bits hold, hence the 64-bit
    // accumulator and this check.
    if (v > 0xFFFFFFFFULL) return fail("z85 group at {} overflows", i);
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace core
