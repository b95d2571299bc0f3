#pragma once
// Hashes, MACs and encodings shared by the handshake, the bridge token, the
// asset table and the data URLs.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Compares in constant time for equal lengths; a length mismatch is false.
bool constant_time_equal(std::string_view a, std::string_view b);

// True when `mac_hex` (any case is refused: lower-case hex only) is the
// HMAC-SHA-256 of `message` under `key`, compared in constant time.
bool hmac_sha256_verify_hex(std::string_view key, std::string_view message, std::string_view mac_hex);

std::string hex_lower(std::span<const std::uint8_t> bytes);

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; anything else is an error.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// `n` bytes from getentropy (in chunks of at most 256).
Result<std::vector<std::uint8_t>> random_bytes(std::size_t n);
// 32 random bytes as 64 lower-case hex characters: boot token, challenges,
// bridge token.
Result<std::string> random_token_hex();

}  // namespace core
