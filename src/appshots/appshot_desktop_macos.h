#pragma once
// The macOS form of the appshot desktop: inline Swift scripts run by
// "/usr/bin/swift -e" (window location, accessibility text, Vision text),
// `screencapture -l`, `afplay` and `defaults`, all through the program table
// and the command runner.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/appshot_desktop.h"

namespace appshots {

inline constexpr std::uint64_t kLocateLimitSecs = 30;
inline constexpr std::uint64_t kScreencaptureLimitSecs = 10;
inline constexpr std::uint64_t kAxScriptLimitSecs = 30;
inline constexpr std::uint64_t kVisionScriptLimitSecs = 30;
inline constexpr std::string_view kDefaultBundleId = "com.halvard.keelwork";
inline constexpr std::string_view kClickSound = "/System/Library/Sounds/Tink.aiff";

// KEELWORK_BUNDLE_ID when set and UTF-8 (also empty), else the default.
std::string own_bundle_id();

// The contents of a Swift string literal: backslash, double quote and line
// breaks escaped, so that no value changes what the script does.
std::string swift_string_contents(std::string_view text);

std::string window_locate_script(std::int32_t target_pid, std::int32_t own_pid, std::string_view own_bundle_id);
std::string accessibility_script(std::int32_t pid);
std::string vision_script(std::string_view image_path);

// The script's one output line, read as a LocateRaw record: a window, none
// (`found` false), or the error texts of the locator.
core::Result<std::optional<platform::AppshotWindow>> read_locate_output(std::string_view output);

std::unique_ptr<platform::AppshotDesktop> make_macos_appshot_desktop();

}  // namespace appshots
