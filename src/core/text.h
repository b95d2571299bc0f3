#pragma once
// UTF-8 checks and white-space trimming in the Unicode sense.
#include <string_view>

namespace core {

bool is_valid_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property at both ends.
// `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace core
