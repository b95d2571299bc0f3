#include "native_desktop/screenshot_capture.h"

#include <sys/stat.h>

#include <iterator>

#include "core/file_replace.h"

#include "native_desktop/frontmost_context.h"

namespace fs = std::filesystem;

namespace wendle::native_desktop {
namespace {

bool is_strictly_inside(const fs::path& dir, const fs::path& candidate) {
  auto d = dir.begin(), c = candidate.begin();
  for (; d != dir.end(); ++d, ++c) {
    if (c == candidate.end() || *d != *c) return false;
  }
  for (; c != candidate.end(); ++c) {
    if (!c->empty()) return true;
  }
  return false;
}

}  // namespace

ScreenRecordingRequestFlag& process_screen_recording_request_flag() {
  static ScreenRecordingRequestFlag flag;
  return flag;
}

platform::ImageFormat screenshot_format_for(std::string_view path) {
  return path.ends_with(".jpg") || path.ends_with(".jpeg") ? platform::ImageFormat::jpeg : platform::ImageFormat::png;
}

core::Result<ScreenshotCapture> capture_screen_to_file(platform::DesktopContext& desktop,
                                                       platform::PermissionProbes& permissions, const fs::path& path,
                                                       bool silent, ScreenRecordingRequestFlag& flag,
                                                       const core::Clock& clock) {
  if (path.has_parent_path()) {
    if (auto made = create_private_dirs(path.parent_path()); !made) {
      return core::fail("Failed to create screenshot directory: {}", made.error());
    }
  }
  if (!permissions.preflight_screen_capture_access()) {
    if (flag.set()) return core::fail(std::string(kScreenRecordingSettingsText));
    if (!permissions.request_screen_capture_access()) return core::fail(std::string(kScreenRecordingAskedText));
  }
  // A page names the file: a pipe or a file linked from elsewhere put at that
  // name would stall the capture or have its content replaced. The shot is
  // written as a new file beside it and takes the name once whole.
  if (auto free = core::check_replaceable(path); !free) {
    return core::fail("Screenshot was not written: {}", free.error());
  }
  auto fresh = core::FreshFile::beside(path);
  if (!fresh) return core::fail("Screenshot was not written: {}", fresh.error());
  if (auto captured = desktop.capture_screen(fresh->path().native(), screenshot_format_for(path.native()), silent);
      !captured) {
    return std::unexpected(captured.error());
  }
  // Screenshots show whatever was on screen: readable by the user alone.
  auto bytes = fresh->put_in_place(0600);
  if (!bytes) return core::fail("Screenshot was not written: {}", bytes.error());
  ScreenshotCapture capture;
  capture.path = path_to_lossy_string(path);
  capture.bytes = *bytes;
  capture.capturedAtMs = epoch_ms_now(clock);
  return capture;
}

core::Result<fs::path> confine_screenshot_output(const fs::path& screenshots_dir, std::string_view requested) {
  const auto refuse = [&] {
    return core::fail("Screenshot output path must be inside {}: {}", path_to_lossy_string(screenshots_dir),
                      std::string(requested));
  };
  if (requested.empty()) return refuse();
  // The system would take the path as ending at the NUL, another file than
  // the one the answer names.
  if (requested.find('\0') != std::string_view::npos) {
    return core::fail("Screenshot output path must not contain a NUL byte");
  }
  std::error_code ec;
  const fs::path dir = fs::canonical(screenshots_dir, ec);
  if (ec) return core::fail("Failed to create screenshot directory: {}", ec.message());
  fs::path candidate(requested);
  if (candidate.is_relative()) candidate = dir / candidate;
  const fs::path resolved = fs::weakly_canonical(candidate, ec);
  if (ec || !is_strictly_inside(dir, resolved) || !resolved.has_filename()) return refuse();
  // Links that lead somewhere were resolved above; one left in the path
  // leads nowhere yet, and writing through it would create a file wherever
  // it points.
  fs::path step = dir;
  for (auto part = std::next(resolved.begin(), std::distance(dir.begin(), dir.end())); part != resolved.end();
       ++part) {
    step /= *part;
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) return refuse();
  }
  return resolved;
}

core::Result<core::JsonValue> desktop_capture_screenshot(platform::DesktopContext& desktop,
                                                         platform::PermissionProbes& permissions,
                                                         const NativeDesktopPaths& paths,
                                                         const std::optional<std::string>& output_path,
                                                         std::optional<bool> silent, ScreenRecordingRequestFlag& flag,
                                                         const core::Clock& clock) {
  auto dir = ensure_screenshot_dir(paths);
  WENDLE_TRY(dir);
  fs::path path;
  if (output_path) {
    auto confined = confine_screenshot_output(*dir, *output_path);
    WENDLE_TRY(confined);
    path = std::move(*confined);
  } else {
    path = *dir / fmt::format("native_screenshot_{}.jpg", epoch_ms_now(clock));
  }
  auto capture = capture_screen_to_file(desktop, permissions, path, silent.value_or(true), flag, clock);
  WENDLE_TRY(capture);
  return core::write_json(*capture);
}

}  // namespace wendle::native_desktop
