#pragma once
// One screenshot of the whole screen into a file, after the screen-recording
// permission check; the system is asked for the permission at most once per
// process run.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json_record.h"
#include "core/result.h"
#include "native_desktop/activity_store_paths.h"
#include "platform/desktop_context.h"
#include "platform/permission_probes.h"

namespace wendle::native_desktop {

inline constexpr std::string_view kScreenRecordingAskedText =
    "Screen Recording permission not granted. A permission dialog should appear \xE2\x80\x94 please allow it and "
    "restart the app.";
inline constexpr std::string_view kScreenRecordingSettingsText =
    "Screen Recording permission not granted. Enable in System Settings > Privacy > Screen Recording, then restart "
    "the app.";

// Set by the first capture that finds the permission missing; never cleared.
class ScreenRecordingRequestFlag {
 public:
  // Sets the flag; true when it was already set.
  bool set() { return asked_.exchange(true); }

 private:
  std::atomic<bool> asked_{false};
};

// The one flag of this process, shared by the command and the collector.
ScreenRecordingRequestFlag& process_screen_recording_request_flag();

struct ScreenshotCapture {
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t capturedAtMs = 0;

  static auto json_record() {
    return core::record<ScreenshotCapture>("ScreenshotCapture", core::field("path", &ScreenshotCapture::path),
                                           core::field("bytes", &ScreenshotCapture::bytes),
                                           core::field("capturedAtMs", &ScreenshotCapture::capturedAtMs));
  }
};

// JPEG for a path ending in ".jpg" or ".jpeg" (case-sensitive), else PNG.
platform::ImageFormat screenshot_format_for(std::string_view path);

core::Result<ScreenshotCapture> capture_screen_to_file(
    platform::DesktopContext& desktop, platform::PermissionProbes& permissions, const std::filesystem::path& path,
    bool silent, ScreenRecordingRequestFlag& flag = process_screen_recording_request_flag(),
    const core::Clock& clock = core::real_clock());

// A page's output path, kept inside the screenshots folder: a relative path
// is taken below it; the result, with "." and ".." and symbolic links of the
// existing part resolved, must lie strictly inside the folder. The answer is
// absolute, so it never begins with "-".
core::Result<std::filesystem::path> confine_screenshot_output(const std::filesystem::path& screenshots_dir,
                                                              std::string_view requested);

// The command: the given output path (confined), or a new
// "native_screenshot_{ms}.jpg" in the screenshots folder; silent unless told.
core::Result<core::JsonValue> desktop_capture_screenshot(
    platform::DesktopContext& desktop, platform::PermissionProbes& permissions, const NativeDesktopPaths& paths,
    const std::optional<std::string>& output_path, std::optional<bool> silent,
    ScreenRecordingRequestFlag& flag = process_screen_recording_request_flag(),
    const core::Clock& clock = core::real_clock());

}  // namespace wendle::native_desktop
