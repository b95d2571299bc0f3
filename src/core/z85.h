#pragma once
// Z85 (ZeroMQ RFC 32): 4 bytes to 5 printable characters.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core {

// The input length must be a multiple of 4.
Result<std::string> z85_encode(std::span<const std::uint8_t> bytes);
// The text length must be a multiple of 5, every character from the alphabet
// and every group at most 0xFFFFFFFF.
Result<std::vector<std::uint8_t>> z85_decode(std::string_view text);

}  // namespace core
