#pragma once
// Where the desktop-activity data lives: the native-desktop root with its
// "events" and "screenshots" folders, the day logs, and removal of old entries
// by modification time. The collector's folders are private to the user
// (0700) and its files 0600: they hold window titles and screenshots.
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace wendle::native_desktop {

inline constexpr std::string_view kDefaultAppIdentifier = "com.halvard.keelwork";
inline constexpr std::string_view kActivityDatabaseFile = "desktop-activity.sqlite3";

// What the root needs of the application: its configured identifier, for
// the application data folder when neither KEELWORK_DATA_DIR nor HOME is set.
struct NativeDesktopPaths {
  std::string app_identifier = std::string(kDefaultAppIdentifier);
};

// KEELWORK_DATA_DIR as set, else HOME/.keelwork, else the application data
// folder; joined with "native-desktop" and created.
core::Result<std::filesystem::path> resolve_native_desktop_root(const NativeDesktopPaths& app = {});
// The same root, neither created nor checked.
core::Result<std::filesystem::path> native_desktop_root_path(const NativeDesktopPaths& app = {});
core::Result<std::filesystem::path> ensure_event_dir(const NativeDesktopPaths& app = {});
core::Result<std::filesystem::path> ensure_screenshot_dir(const NativeDesktopPaths& app = {});
std::filesystem::path activity_database_path(const std::filesystem::path& root);

// Creates `path` and its missing parents as private folders (0700); a folder
// that is already there is fine. The error is the system's description.
core::Status create_private_dirs(const std::filesystem::path& path);

// Today's day log in `events_dir` ("YYYY-MM-DD.jsonl" from `date +%F`, else
// "unknown-date.jsonl"); the folder is created, the file is not.
core::Result<std::filesystem::path> daily_event_log_path(const std::filesystem::path& events_dir);

// Appends "{json}\n" to a day log, creating it 0600 when missing. Texts:
// "Failed to open event log: {}", "Failed to write event: {}".
core::Status append_event_log_line(const std::filesystem::path& log_path, std::string_view json_line);

std::string path_to_lossy_string(const std::filesystem::path& path);

// Removes the entry (a folder with everything in it) when its modification
// time lies before `cutoff`; true when removed.
core::Result<bool> prune_expired_path(const std::filesystem::path& path, std::timespec cutoff);

}  // namespace wendle::native_desktop
