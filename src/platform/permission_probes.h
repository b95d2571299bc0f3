#pragma once
// The system's privacy permissions as the shell can read and request them:
// accessibility trust, screen capture, listen-event (input monitoring) access
// and automation of another application. Values are the system's own answers,
// passed through unchanged; callers decide what they mean.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

// Listen-event access codes, as IOHIDCheckAccess answers them.
inline constexpr std::int32_t kInputAccessGranted = 0;
inline constexpr std::int32_t kInputAccessDenied = 1;
inline constexpr std::int32_t kInputAccessUnknown = 2;

class PermissionProbes {
 public:
  virtual ~PermissionProbes() = default;

  // Accessibility trust, without and with the system prompt. The prompting
  // form fails only when the prompt options cannot be built.
  virtual bool is_accessibility_trusted() = 0;
  virtual core::Result<bool> prompt_accessibility_trust() = 0;

  // Screen capture: read, or ask (the system may show its prompt).
  virtual bool preflight_screen_capture_access() = 0;
  virtual bool request_screen_capture_access() = 0;

  // Input monitoring through the HID access check: the raw access code (the
  // constants above; anything else is the system's surprise), and the request.
  virtual std::int32_t check_input_monitoring_access() = 0;
  virtual bool request_input_monitoring_access() = 0;

  // Listen-event access through the event-tap calls, which older systems lack:
  // nullopt when the call is unavailable.
  virtual std::optional<bool> preflight_listen_event_access() = 0;
  virtual std::optional<bool> request_listen_event_access() = 0;

  // Automation of the application with this bundle identifier (already trimmed
  // and not empty): the OSStatus of the permission check, with or without
  // asking the user. Fails only when the target descriptor cannot be made.
  virtual core::Result<std::int32_t> check_automation_permission(std::string_view target_bundle_id) = 0;
  virtual core::Result<std::int32_t> request_automation_permission(std::string_view target_bundle_id) = 0;
};

// One entry of the permission report on a desktop that has no macOS privacy
// permissions: the status word, one or two English sentences saying what was
// checked on this desktop (and, when not granted, what the user can do), and
// the page's next step (none when granted).
struct DesktopPermissionCheck {
  std::string status;
  std::string detail;
  std::optional<std::string> action;

  bool operator==(const DesktopPermissionCheck&) const = default;
};

// What such a desktop checks in place of the four macOS permissions. Each
// check may block briefly (a connection to a local server); callable from any
// thread.
class DesktopPermissionChecks {
 public:
  virtual ~DesktopPermissionChecks() = default;
  virtual std::string platform_name() const = 0;
  virtual DesktopPermissionCheck microphone() = 0;
  virtual DesktopPermissionCheck screen_capture() = 0;
  virtual DesktopPermissionCheck accessibility() = 0;
  virtual DesktopPermissionCheck notifications() = 0;
};

}  // namespace platform
