#pragma once
// Folders and files that only this user may read: shared temporary folders
// hold other users' entries, and what we keep there shows the user's screen
// and voice.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// The folder must be a real folder (not a symbolic link) owned by this user;
// a folder of ours that others may enter is narrowed to 0700. The error says
// what is wrong.
Status check_private_folder(const std::filesystem::path& folder);

// Creates the folder 0700 when it is missing, then checks it as above.
Status ensure_private_folder(const std::filesystem::path& folder);

// Creates the folder and every missing parent 0700. A folder that exists
// keeps its mode: the user may have chosen it (see `readable_by_others`).
// The error is the system's text.
Status ensure_private_folders(const std::filesystem::path& folder);

// The one line to tell the user when others may read the folder, which
// exists: "{folder} can be read by other users (mode 0755)". None for a
// folder only its owner can read, and for one that is not there.
std::optional<std::string> readable_by_others(const std::filesystem::path& folder);

}  // namespace core
