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

// Whether other programs' text can be read: the accessibility bus answers
// (AT_SPI_BUS_ADDRESS, else org.a11y.Bus on the session bus, which is not
// started for the question) and at least one application on it gives its
// tree. GTK 3 programs join the bus whatever the desktop's
// toolkit-accessibility setting says, so that setting is not asked. `detail`
// says what was found, or what is missing and what to do. Every bus call is
// bounded by `timeout` in all; the caller's thread waits, never a main loop.
struct AccessibilityBusState {
  bool readable = false;
  std::string detail;
};
AccessibilityBusState accessibility_bus_state(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

std::unique_ptr<DesktopPermissionChecks> make_permission_checks(PermissionCheckOptions options = {});

}  // namespace platform::linux_gtk
