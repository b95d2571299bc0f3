#pragma once
// Seconds since the last user input, from the XScreenSaver extension. Kept
// apart: Xlib's headers define macros (Status, None, Bool) that clash with
// ours.
#include <cstdint>
#include <optional>

namespace platform::linux_gtk {

// None without a display or without the extension.
std::optional<std::uint64_t> x_idle_seconds();

}  // namespace platform::linux_gtk
