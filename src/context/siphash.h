#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds): the
// perfect-hash maps of the asset table use its 128-bit form. Shared by the
// build-time generator and the run-time lookup, so it stays header-only.
#include <array>
#include <cstdint>
#include <string_view>

namespace wendle::siphash {

namespace detail {

inline constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

inline State absorb(std::uint64_t k0, std::uint64_t k1, std::string_view data, bool wide) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if (wide) s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t len = data.size();
  const std::size_t whole = len & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8));
  s.compress(load_le(p + whole, len - whole) | (std::uint64_t(len & 0xff) << 56));
  return s;
}

}  // namespace detail

inline std::uint64_t hash64(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  auto s = detail::absorb(k0, k1, data, false);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.fold();
}

// The two output words in the order they are produced.
inline std::array<std::uint64_t, 2> hash128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  auto s = detail::absorb(k0, k1, data, true);
  s.v2 ^= 0xee;
  for (int i = 0; i < 3; ++i) s.round();
  const std::uint64_t h1 = s.fold();
  s.v1 ^= 0xdd;
  for (int i = 0; i < 3; ++i) s.round();
  return {h1, s.fold()};
}

}  // namespace wendle::siphash
