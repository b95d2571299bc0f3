#pragma once
// What Linux has of the macOS privacy permissions: no automation gate at
// all, screen and input access open to every client of an X11 display (and
// impossible without one), and other programs' text readable once the
// accessibility bus runs with toolkit accessibility on. Requests ask nobody.
#include <functional>
#include <memory>

#include "platform/permission_probes.h"

namespace platform::linux_gtk {

// `text_readable` says whether the accessibility bus reads other programs'
// text (the toolkit's part asks the bus); without it accessibility is not
// trusted, as nothing has looked.
std::unique_ptr<PermissionProbes> make_permission_probes(std::function<bool()> text_readable = {});

}  // namespace platform::linux_gtk
