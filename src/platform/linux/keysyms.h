#pragma once
// Canonical accelerator key names to the X keysym names that GDK and Xlib know.
#include <string>

namespace platform::linux_gtk {

// Empty for a key name that has no keysym.
std::string keysym_name(const std::string& key);

}  // namespace platform::linux_gtk
