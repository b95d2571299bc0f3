#pragma once
// The appshots folder, the settings read at every capture, and PNG files
// read back as data URLs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace appshots {

namespace fs = std::filesystem;

inline constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";
// Shots are window pictures; anything larger is not one of ours.
inline constexpr std::uint64_t kImageReadCap = 64ull * 1024 * 1024;

// KEELWORK_DATA_DIR (set and UTF-8, used unchanged), else HOME/.keelwork,
// else the temporary folder; "appshots" in it, created with its parents.
// Error: "创建 appshots 目录失败: {}".
core::Result<fs::path> ensure_appshots_dir();

// The value at "/appshots/targetSession" of a parsed settings document.
std::optional<core::JsonValue> read_appshots_target_session(const core::JsonValue& document);
// True exactly when "config.json" of the data folder holds the string "new"
// there; every failure gives false.
bool read_target_session_is_new();

// The whole file as "data:image/png;base64,...", or "读取截图失败: {}".
core::Result<std::string> read_image_data_url(std::string_view path);

// The same, for paths that come from pages: only a regular ".png" file
// directly inside `folder` with no other name, reached without following a
// link at its last step, not larger than the cap. Refusals use the read error's form.
core::Result<std::string> read_confined_image_data_url(std::string_view path, const fs::path& folder);

// A request id is a plain file name: letters, digits, '-', '_' and '.', not
// "." or "..", not empty.
bool is_plain_request_id(std::string_view id);

std::string read_error(std::string_view detail);
// "{description} (os error {n})".
std::string os_error_text(int error_number);

}  // namespace appshots
