#pragma once
// The bearer token of /api/quit-guard and /api/quit-intent, which the web
// server writes to ".dev-token": a UUID in its 36-character text form.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendle {

inline constexpr std::string_view kDevTokenFile = ".dev-token";

// 36 characters, "-" at positions 9, 14, 19 and 24 (from 1), hexadecimal
// digits of either case everywhere else.
bool is_dev_token_text(std::string_view text);

// Where the token lies: in the data folder when the server folder sits
// inside an application bundle (".app", "Contents", "Resources" as three
// consecutive components), else beside the script. Nothing for a bundled
// server without a data folder.
std::optional<std::filesystem::path> dev_token_path(const std::filesystem::path& server_dir,
                                                    const std::optional<std::filesystem::path>& data_dir);

// The token trimmed of white space, or nothing when the file cannot be read
// or holds anything else.
std::optional<std::string> read_dev_token(const std::filesystem::path& server_dir,
                                          const std::optional<std::filesystem::path>& data_dir);

}  // namespace wendle
