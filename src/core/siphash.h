#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view data);
// The 128-bit output, as 16 bytes in little-endian order of its two halves.
std::array<std::uint8_t, 16> siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The boot identifier: SipHash-1-3 with both keys zero over the token's
// characters followed by one byte 0xFF, as 16 lower-case hex digits. It names
// a boot in records without revealing the token.
std::string boot_id_hex(std::string_view token);

}  // namespace core
