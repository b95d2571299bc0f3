#pragma once
// The permission report's checks on a Linux desktop, which has no privacy
// permissions to grant: the sound server the microphone is recorded through,
// the X display that screen capture, window titles and the hotkey read, the
// accessibility bus that an appshot's text is read from, and the notification
// server on the session bus.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/permission_probes.h"

namespace platform::linux_gtk {

struct PermissionCheckOptions {
  // Bounds the notification server's answer (it may be started by the bus).
  std::chrono::milliseconds bus_timeout{2000};
};

// Whether other programs' text can be read: the accessibility bus
// (org.a11y.Bus, already running: it is not started for the question)
// answers on the session bus and toolkit accessibility is on there. When
// not, `trouble` says which and how to turn it on.
struct AccessibilityBusState {
  bool readable = false;
  std::optional<std::string> trouble;
};
AccessibilityBusState accessibility_bus_state(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

std::unique_ptr<DesktopPermissionChecks> make_permission_checks(PermissionCheckOptions options = {});

}  // namespace platform::linux_gtk
