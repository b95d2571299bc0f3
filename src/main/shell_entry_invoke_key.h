#pragma once
// The IPC invoke key: drawn once per run, handed to the IPC entry that puts
// it into the page bootstrap script; the page sends it with every request.
#include <string>

#include "core/result.h"

namespace wendle {

// 16 bytes from the system entropy source as 20 Z85 characters.
core::Result<std::string> draw_invoke_key();

}  // namespace wendle
