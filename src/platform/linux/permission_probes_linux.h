#pragma once
// What Linux has of the macOS privacy permissions: no accessibility or
// automation gate at all, and screen and input access open to every client of
// an X11 display (and impossible without one). Requests ask nobody.
#include <memory>

#include "platform/permission_probes.h"

namespace platform::linux_gtk {

std::unique_ptr<PermissionProbes> make_permission_probes();

}  // namespace platform::linux_gtk
