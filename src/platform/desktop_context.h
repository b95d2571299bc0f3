#pragma once
// What the user is looking at, asked of the desktop: the frontmost
// application and its window, the front browser tab, the focused document,
// idle time and session state, the power state, and a picture of the whole
// screen. Each form (macOS programs, the X11 desktop, the simulation) answers
// the same probes; the activity code composes them.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace platform {

struct FrontWindow {
  std::string app_name;  // never empty
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
  // The form's own handle on the window and its class, for the probes that
  // follow (on X11 the WM_CLASS class name).
  std::uint64_t window_id = 0;
  std::string window_class;
};

struct BrowserTab {
  std::optional<std::string> url;
  std::optional<std::string> title;
};

struct SessionInfo {
  std::optional<std::uint64_t> idle_seconds;
  std::optional<std::string> state;  // "locked", "idle" or "active"
};

struct PowerInfo {
  std::optional<std::string> source;  // "ac" or "battery"
  std::optional<bool> on_ac_power;
  std::optional<std::uint8_t> battery_percent;
  std::optional<bool> battery_charging;
};

enum class ImageFormat { jpeg, png };

// Idle for this long (300 s and more) makes an unlocked session "idle".
inline constexpr std::uint64_t kIdleSessionSecs = 300;

// The session state from what the form knows: locked first, then idle time.
inline std::string session_state_from(bool locked, std::optional<std::uint64_t> idle_seconds) {
  if (locked) return "locked";
  if (idle_seconds && *idle_seconds >= kIdleSessionSecs) return "idle";
  return "active";
}

class DesktopContext {
 public:
  virtual ~DesktopContext() = default;

  // "macos" or "linux": the context's `platform`.
  virtual std::string platform_name() const = 0;

  // The frontmost application with its front window's title; fails only when
  // no application can be named.
  virtual core::Result<FrontWindow> front_window() = 0;
  // The front tab when the application is a known browser; otherwise, and
  // on any failure, both fields are absent.
  virtual BrowserTab browser_tab(const FrontWindow& front) = 0;
  // The file shown in the focused window, where the desktop says.
  virtual std::optional<std::string> document_path() = 0;
  virtual SessionInfo session(const FrontWindow& front) = 0;
  virtual PowerInfo power() = 0;

  // Writes the whole screen as a new file at `path` (nothing is there yet)
  // in `format`; `silent` asks for no capture sound. The caller checks the
  // file.
  virtual core::Status capture_screen(const std::string& path, ImageFormat format, bool silent) = 0;
};

}  // namespace platform
