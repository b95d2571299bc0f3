#include "platform/linux/permission_probes_linux.h"

#include <cstdlib>
#include <utility>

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
  explicit LinuxPermissionProbes(std::function<bool()> text_readable) : text_readable_(std::move(text_readable)) {}

  // Other programs' text comes through the accessibility bus; X11 itself
  // gates nothing else here. Nothing asks the user on Linux: a prompt
  // answers whether it is on.
  bool is_accessibility_trusted() override { return text_readable_ && text_readable_(); }
  core::Result<bool> prompt_accessibility_trust() override { return is_accessibility_trusted(); }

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

 private:
  std::function<bool()> text_readable_;
};

}  // namespace

std::unique_ptr<PermissionProbes> make_permission_probes(std::function<bool()> text_readable) {
  return std::make_unique<LinuxPermissionProbes>(std::move(text_readable));
}

}  // namespace platform::linux_gtk
