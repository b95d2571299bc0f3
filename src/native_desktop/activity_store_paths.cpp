#include "native_desktop/activity_store_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/env.h"
#include "core/fd.h"
#include "core/file_write.h"
#include "core/private_files.h"
#include "core/program_paths.h"
#include "core/runner.h"
#include "core/text.h"
#include "core/utf8_lossy.h"

namespace fs = std::filesystem;

namespace wendle::native_desktop {
namespace {

constexpr std::uint64_t kDateLimitSecs = 5;
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

std::string errno_text(int error) { return std::strerror(error); }

std::optional<fs::path> home_from_password_database() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir) {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

core::Result<fs::path> base_folder(const NativeDesktopPaths& app) {
  if (auto dir = core::env_get("KEELWORK_DATA_DIR"); dir && core::is_valid_utf8(*dir)) return fs::path(*dir);
  if (auto home = core::env_get("HOME"); home && core::is_valid_utf8(*home)) return fs::path(*home) / ".keelwork";
  std::optional<fs::path> home;
  if (auto value = core::env_get("HOME"); value && !value->empty()) home = fs::path(*value);
  if (!home) home = home_from_password_database();
  if (!home) return core::fail("Failed to resolve app data directory: {}", "unknown path");
  return *home / "Library/Application Support" / app.app_identifier;
}

// Our own folders are kept private even when an earlier build made them
// with wider permissions; a folder of someone else's is left alone.
void tighten(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    (void)::chmod(dir.c_str(), kPrivateDirMode);
  }
}

core::Result<fs::path> ensure_child_dir(const NativeDesktopPaths& app, std::string_view name,
                                        std::string_view failure) {
  auto root = resolve_native_desktop_root(app);
  if (!root) return root;
  fs::path dir = *root / name;
  if (auto made = create_private_dirs(dir); !made) return core::fail("{}: {}", failure, made.error());
  tighten(dir);
  return dir;
}

}  // namespace

core::Status create_private_dirs(const fs::path& path) { return core::ensure_private_folders(path); }

core::Result<fs::path> native_desktop_root_path(const NativeDesktopPaths& app) {
  auto base = base_folder(app);
  if (!base) return base;
  return *base / "native-desktop";
}

core::Result<fs::path> resolve_native_desktop_root(const NativeDesktopPaths& app) {
  auto base = base_folder(app);
  if (!base) return base;
  fs::path root = *base / "native-desktop";
  if (auto made = create_private_dirs(root); !made) {
    return core::fail("Failed to create native desktop root: {}", made.error());
  }
  tighten(root);
  return root;
}

core::Result<fs::path> ensure_event_dir(const NativeDesktopPaths& app) {
  return ensure_child_dir(app, "events", "Failed to create event directory");
}

core::Result<fs::path> ensure_screenshot_dir(const NativeDesktopPaths& app) {
  return ensure_child_dir(app, "screenshots", "Failed to create screenshot directory");
}

fs::path activity_database_path(const fs::path& root) { return root / kActivityDatabaseFile; }

core::Result<fs::path> daily_event_log_path(const fs::path& events_dir) {
  if (auto made = create_private_dirs(events_dir); !made) {
    return core::fail("Failed to create event directory: {}", made.error());
  }
  auto day = core::run_command_with_timeout(core::program_path("date"), {"+%F"}, kDateLimitSecs);
  return events_dir / fmt::format("{}.jsonl", day ? *day : std::string("unknown-date"));
}

core::Status append_event_log_line(const fs::path& log_path, std::string_view json_line) {
  // Never waits on a named pipe or a device put at the day's name: the
  // collector reports it and goes on, and a stop is answered.
  auto opened = core::open_file_for_writing(log_path, core::WriteAccess::append, kPrivateFileMode);
  if (!opened) return core::fail("Failed to open event log: {}", opened.error());
  core::UniqueFd fd = std::move(*opened);
  std::string line(json_line);
  line.push_back('\n');
  if (const int error = core::write_all(fd.get(), line); error != 0) {
    return core::fail("Failed to write event: {}", errno_text(error));
  }
  return core::ok();
}

std::string path_to_lossy_string(const fs::path& path) { return core::utf8_lossy(path.native()); }

core::Result<bool> prune_expired_path(const fs::path& path, std::timespec cutoff) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return core::fail("Failed to stat {}: {}", path_to_lossy_string(path), errno_text(errno));
  }
  const std::timespec modified = st.st_mtim;
  if (modified.tv_sec > cutoff.tv_sec || (modified.tv_sec == cutoff.tv_sec && modified.tv_nsec >= cutoff.tv_nsec)) {
    return false;
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    // remove_all takes a symbolic link itself, never what it points to.
    fs::remove_all(path, ec);
    if (ec) return core::fail("Failed to remove directory {}: {}", path_to_lossy_string(path), ec.message());
  } else {
    fs::remove(path, ec);
    if (ec) return core::fail("Failed to remove file {}: {}", path_to_lossy_string(path), ec.message());
  }
  return true;
}

}  // namespace wendle::native_desktop
