#pragma once
// Text helpers of the bridge: strict UTF-8 and Unicode white space (the
// White_Space property), as the exchange and the request checks use them.
#include <string_view>
#include <vector>

namespace wendle {

bool is_valid_utf8(std::string_view text);
bool is_unicode_white_space(char32_t c);
// Both assume valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

}  // namespace wendle
