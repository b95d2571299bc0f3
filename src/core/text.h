#pragma once
// UTF-8 checks and white-space trimming in the Unicode sense.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

bool is_valid_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property at both ends.
// `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters
// escaped, for naming a received value in an error line.
std::string debug_quoted(std::string_view text);

// Decimal digits (an optional leading "+") that fit 32 bits; anything else
// is nothing.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace core
