#pragma once
// The perfect-hash scheme of the embedded asset table: SipHash-1-3 (128-bit)
// keyed (0, key), one displacement pair per bucket, one probe per lookup.
// Shared by the build-time generator and the run-time lookup.
#include <cstdint>
#include <span>
#include <string_view>

#include "core/siphash.h"

namespace wendle::phf {

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct Hashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

inline Hashes hash(std::uint64_t key, std::string_view path) {
  const auto bytes = core::siphash13_128(0, key, path);
  auto word = [&](std::size_t at) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < 8; ++i) w |= std::uint64_t{bytes[at + i]} << (8 * i);
    return w;
  };
  const std::uint64_t h1 = word(0), h2 = word(8);
  return {static_cast<std::uint32_t>(h1 >> 32), static_cast<std::uint32_t>(h1), static_cast<std::uint32_t>(h2)};
}

// Unsigned 32-bit arithmetic wraps, which is the modulo 2^32 the scheme asks for.
inline std::size_t displace(const Hashes& h, Displacement d, std::size_t len) {
  const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;
  return mixed % len;
}

// Index of the only entry that may hold `path`, or npos for an empty map.
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

inline std::size_t slot_of(std::uint64_t key, std::span<const Displacement> disps, std::size_t len,
                           std::string_view path) {
  if (disps.empty() || len == 0) return npos;
  const Hashes h = hash(key, path);
  return displace(h, disps[h.g % disps.size()], len);
}

// One displacement pair for every five entries, rounded up.
inline constexpr std::size_t bucket_count(std::size_t entries) { return (entries + 4) / 5; }

}  // namespace wendle::phf
