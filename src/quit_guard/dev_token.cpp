/*
 * Finds and checks the bearer token that the web server leaves in a file. The server folder
 * decides where to look, the file is read with a size limit, and its trimmed text must have the
 * shape of a UUID. A missing path, a failed read and malformed text all end as an empty optional,
 * so callers can't tell them apart.
 */
#include "quit_guard/dev_token.h"

#include <vector>

#include "core/file_read.h"

namespace wendle {

namespace fs = std::filesystem;

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool inside_app_bundle(const fs::path& dir) {
  std::vector<std::string> parts;
  for (const auto& part : dir) parts.push_back(part.native());
  // Adding to i instead of subtracting from the unsigned size keeps paths of fewer than three
  // components from wrapping round; two components give 2 < 2 and no pass.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    const std::string& first = parts[i];
    if (first.size() >= 4 && first.ends_with(".app") && parts[i + 1] == "Contents" && parts[i + 2] == "Resources") {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_dev_token_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    // Index 8 must be a dash and index 9 a hex digit; the version digit of the UUID is not
    // checked.
    if (dash_position ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::optional<fs::path> dev_token_path(const fs::path& server_dir, const std::optional<fs::path>& data_dir) {
  if (inside_app_bundle(server_dir)) {
    if (!data_dir) return std::nullopt;
    return *data_dir / kDevTokenFile;
  }
  return server_dir / kDevTokenFile;
}

std::optional<std::string> read_dev_token(const fs::path& server_dir, const std::optional<fs::path>& data_dir) {
  auto path = dev_token_path(server_dir, data_dir);
  if (!path) return std::nullopt;
  // A token file is tiny; anything much larger is not one.
  constexpr std::size_t kLimit = 4096;
  auto read = core::read_file(*path, kLimit);
  if (!read) {
    core::report_unread_file(read.error(), "no token to ask the server with");
    return std::nullopt;
  }
  const std::string& text = *read;
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  std::string trimmed = text.substr(begin, end - begin);
  if (!is_dev_token_text(trimmed)) return std::nullopt;
  return trimmed;
}

}  // namespace wendle
