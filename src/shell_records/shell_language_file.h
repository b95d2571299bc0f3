#pragma once
// The shell's language as its file says: "shell-language" in the data
// folder holding exactly "en" is English, anything else (no folder, no
// file, other bytes) Chinese. Nothing keeps a copy: every reader reads.
#include <filesystem>
#include <optional>
#include <string_view>

namespace wendle {

// `unread` says what follows from a file that cannot be read, in the line
// that names it.
bool shell_language_file_says_english(const std::optional<std::filesystem::path>& data_dir,
                                      std::string_view unread = "the shell is in Chinese");
// The data folder as the shell finds it: KEELWORK_DATA_DIR, else ".keelwork"
// in HOME (or USERPROFILE).
bool shell_language_file_says_english();

}  // namespace wendle
