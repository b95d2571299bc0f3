#pragma once
// Bytes read as UTF-8 text, each invalid sequence (its longest valid-looking
// start) replaced by U+FFFD: how program output and window titles are read.
#include <string>
#include <string_view>

namespace core {

std::string utf8_lossy(std::string_view bytes);

}  // namespace core
