#include "shell_records/shell_language_file.h"

#include "core/env.h"
#include "core/file_read.h"

namespace wendle {

namespace fs = std::filesystem;

bool shell_language_file_says_english(const std::optional<fs::path>& data_dir, std::string_view unread) {
  if (!data_dir) return false;
  // Three bytes tell "en" from a longer text; a named pipe in the file's
  // place must not hold the reader.
  const auto text = core::read_file_head(*data_dir / "shell-language", 3);
  if (!text) core::report_unread_file(text.error(), unread);
  return text && text->text == "en";
}

bool shell_language_file_says_english() {
  std::optional<fs::path> dir;
  if (auto d = core::env_get("KEELWORK_DATA_DIR")) {
    dir = fs::path(*d);
  } else if (auto h = core::env_get("HOME")) {
    dir = fs::path(*h) / ".keelwork";
  } else if (auto u = core::env_get("USERPROFILE")) {
    dir = fs::path(*u) / ".keelwork";
  }
  return shell_language_file_says_english(dir);
}

}  // namespace wendle
