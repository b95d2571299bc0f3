#include "platform/linux/permission_probes_linux.h"

#include <cstdlib>

#include "platform/linux/permission_checks_linux.h"

namespace platform::linux_gtk {
namespace {

// The status of a permitted automation check (noErr).
constexpr std::int32_t kAutomationPermitted = 0;

bool has_x11_display() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

class LinuxPermissionProbes final : public PermissionProbes {
 public:
  // Other programs' text comes through the accessibility bus; X11 itself
  // gates nothing else here.
  bool is_accessibility_trusted() override { return accessibility_bus_state().readable; }
  // Nothing asks the user on Linux: the answer is whether it is on.
  core::Result<bool> prompt_accessibility_trust() override { return accessibility_bus_state().readable; }

  bool preflight_screen_capture_access() override { return has_x11_display(); }
  bool request_screen_capture_access() override { return has_x11_display(); }

  std::int32_t check_input_monitoring_access() override {
    return has_x11_display() ? kInputAccessGranted : kInputAccessDenied;
  }
  bool request_input_monitoring_access() override { return has_x11_display(); }

  std::optional<bool> preflight_listen_event_access() override { return has_x11_display(); }
  std::optional<bool> request_listen_event_access() override { return has_x11_display(); }

  core::Result<std::int32_t> check_automation_permission(std::string_view) override { return kAutomationPermitted; }
  core::Result<std::int32_t> request_automation_permission(std::string_view) override {
    return kAutomationPermitted;
  }
};

}  // namespace

std::unique_ptr<PermissionProbes> make_permission_probes() { return std::make_unique<LinuxPermissionProbes>(); }

}  // namespace platform::linux_gtk
