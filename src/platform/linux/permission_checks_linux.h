#pragma once
// The permission report's checks on a Linux desktop, which has no privacy
// permissions to grant: the sound server the microphone is recorded through,
// the X display that screen capture, window titles and the hotkey read, and
// the notification server on the session bus.
#include <chrono>
#include <memory>

#include "platform/permission_probes.h"

namespace platform::linux_gtk {

struct PermissionCheckOptions {
  // Bounds the notification server's answer (it may be started by the bus).
  std::chrono::milliseconds bus_timeout{2000};
};

std::unique_ptr<DesktopPermissionChecks> make_permission_checks(PermissionCheckOptions options = {});

}  // namespace platform::linux_gtk
