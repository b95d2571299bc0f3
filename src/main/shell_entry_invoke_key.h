#pragma once
// The IPC invoke key: drawn once per run, placed into the page bootstrap
// script and sent back by the page with every IPC request.
#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"

namespace wendle {

// Z85 (ZeroMQ RFC 32): each big-endian 32-bit word becomes five characters,
// most significant first. The length must be a multiple of four.
core::Result<std::string> z85_encode(std::span<const std::uint8_t> bytes);

// 16 bytes from the system entropy source as 20 Z85 characters.
core::Result<std::string> draw_invoke_key();

}  // namespace wendle
