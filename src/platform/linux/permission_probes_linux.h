#pragma once
// What Linux has of the macOS privacy permissions: no automation gate at
// all, screen and input access open to every client of an X11 display (and
// impossible without one), and other programs' text readable once the
// accessibility bus runs with toolkit accessibility on. Requests ask nobody.
#include <memory>

#include "platform/permission_probes.h"

namespace platform::linux_gtk {

std::unique_ptr<PermissionProbes> make_permission_probes();

}  // namespace platform::linux_gtk
