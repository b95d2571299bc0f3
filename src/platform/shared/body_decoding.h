#pragma once
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform::shared {

// Decompresses one complete Brotli stream (RFC 7932).
core::Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace platform::shared
