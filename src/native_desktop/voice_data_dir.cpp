/*
 * Chooses the data folder from the environment, creates it, and makes named pipes.
 * keelwork_data_dir only computes a path; resolve_voice_data_dir touches the disk, and
 * temporary_fallback decides which creation helper it uses.
 */
#include "native_desktop/voice_data_dir.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/env.h"
#include "core/text.h"

namespace wendle::native_desktop {

namespace fs = std::filesystem;

KeelworkDataDir keelwork_data_dir() {
  // A value that is not UTF-8 counts as unset, so the search moves on to HOME.
  if (auto dir = core::env_get("KEELWORK_DATA_DIR"); dir && core::is_valid_utf8(*dir)) return {fs::path(*dir), false};
  if (auto home = core::env_get("HOME"); home && core::is_valid_utf8(*home)) return {fs::path(*home) / ".keelwork", false};
  return {fs::path("/tmp") / ".keelwork", true};
}

core::Result<fs::path> resolve_voice_data_dir() {
  const KeelworkDataDir dir = keelwork_data_dir();
  auto failure = [&](const std::string& why) {
    return core::fail("failed to create voice AEC data directory {}: {}", dir.path.string(), why);
  };
  if (dir.temporary_fallback) {
    if (auto private_dir = core::ensure_private_folder(dir.path); !private_dir) return failure(private_dir.error().text());
    return dir.path;
  }
  if (auto made = core::ensure_private_folders(dir.path); !made) return failure(made.error().text());
  return dir.path;
}

core::Status make_private_fifo(const fs::path& path) {
  ::unlink(path.c_str());
  // The unlink result is ignored because a missing file is normal; if an old file could not be
  // removed, mkfifo fails here with EEXIST.
  if (::mkfifo(path.c_str(), 0600) != 0) return core::fail(std::string(::strerror(errno)));
  return core::ok();
}

}  // namespace wendle::native_desktop
