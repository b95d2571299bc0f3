#pragma once
// Folders and files that only this user may read: shared temporary folders
// hold other users' entries, and what we keep there shows the user's screen
// and voice.
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace core {

// The folder must be a real folder (not a symbolic link) owned by this user;
// a folder of ours that others may enter is narrowed to 0700. The error says
// what is wrong.
Status check_private_folder(const std::filesystem::path& folder);

// Creates the folder 0700 when it is missing, then checks it as above.
Status ensure_private_folder(const std::filesystem::path& folder);

// Writes `bytes` as the whole file, 0600, never through a symbolic link at
// the last step (O_NOFOLLOW): a link there is refused, wherever it points.
// The error is the system's text.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace core
