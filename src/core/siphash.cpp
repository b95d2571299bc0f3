/*
 * Hashes a string under two 64-bit keys into 8 or 16 bytes. Both widths share absorb, which mixes
 * the input into a four-word state block by block; each public function then finalises the state
 * it gets back. Nothing is kept between calls.
 */
#include "core/siphash.h"

#include <fmt/format.h>

namespace core {
namespace {

// `b` must lie in 1 to 63: 0 would shift by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// Built byte by byte, so neither alignment nor host byte order matters: 01 02 gives 0x0201. `n` is
// at most 8; 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

State absorb(std::uint64_t k0, std::uint64_t k1, std::string_view data, bool wide) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    const std::uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // Absorbed even for empty input: the length modulo 256 in the top byte, over the 0 to 7 leftover
  // bytes. Ten bytes make one full block, then 0x0A above the last two.
  const std::uint64_t last = (static_cast<std::uint64_t>(n & 0xff) << 56) | load_le(p + full, n % 8);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  return s;
}

}  // namespace

std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s = absorb(k0, k1, data, false);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::array<std::uint8_t, 16> siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s = absorb(k0, k1, data, true);
  s.v2 ^= 0xee;
  for (int i = 0; i < 3; ++i) s.round();
  const std::uint64_t lo = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The second half continues from the state that gave the first, so `lo` is taken before this.
  s.v1 ^= 0xdd;
  for (int i = 0; i < 3; ++i) s.round();
  const std::uint64_t hi = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(lo >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(hi >> (8 * i));
  }
  return out;
}

std::string boot_id_hex(std::string_view token) {
  std::string data(token);
  data.push_back(static_cast<char>(0xFF));
  return fmt::format("{:016x}", siphash13_64(0, 0, data));
}

}  // namespace core
