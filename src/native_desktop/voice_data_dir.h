#pragma once
// The data folder of voice capture and the recorder: KEELWORK_DATA_DIR, else
// ".keelwork" in HOME, else ".keelwork" in "/tmp" (each value used only when
// set and valid UTF-8).
#include <filesystem>

#include "core/private_files.h"
#include "core/result.h"

namespace wendle::native_desktop {

struct KeelworkDataDir {
  std::filesystem::path path;
  // The shared-temporary fallback, which must be private to this user.
  bool temporary_fallback = false;
};

KeelworkDataDir keelwork_data_dir();

// For the fallback under /tmp: the folder must be a real folder (no link)
// owned by this user, and no one else's to enter.
using core::check_private_folder;

// Voice capture creates its folder with its parents; the /tmp fallback is
// created 0700 and checked. Error: "failed to create voice AEC data
// directory {}: {}".
core::Result<std::filesystem::path> resolve_voice_data_dir();

// Creates a named pipe readable and writable by this user only, after
// removing whatever file was at the path. The error is the system's text.
core::Status make_private_fifo(const std::filesystem::path& path);

}  // namespace wendle::native_desktop
