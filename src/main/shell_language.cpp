/*
 * Stores the shell's language choice as a small file and supplies the menu texts for either
 * language. Reading and writing share the file in the data folder, and the label builder depends
 * only on its arguments.
 */
#include "main/shell_language.h"

#include <system_error>

#include <fmt/format.h>

#include "core/file_read.h"
#include "core/file_replace.h"
#include "core/private_files.h"
#include "shell_records/shell_language_file.h"

namespace wendle {

namespace fs = std::filesystem;

bool read_shell_language_is_english(const std::optional<fs::path>& data_dir) {
  // Read on the main thread too: a named pipe in its place must not hold it.
  return shell_language_file_says_english(data_dir);
}

core::Status write_shell_language(const fs::path& data_dir, bool english) {
  // The folder has to exist before the file can be put in it. Mode 0600 leaves the file to its
  // owner.
  if (auto made = core::ensure_private_folders(data_dir); !made) return made;
  fs::path target = data_dir / kShellLanguageFile;
  return core::replace_file(target, english ? "en" : "zh", 0600);
}

MenuLabels build_app_menu_labels(bool english, std::string_view product) {
  if (english) {
    // The texts fill MenuLabels by position, so both lists must follow its field order; two
    // swapped strings would still compile.
    return {fmt::format("About {}", product), "Services", fmt::format("Hide {}", product), "Hide Others",
            "Settings\u2026", "Reload", "Quit Completely", fmt::format("Quit {}", product), "Quick Ask",
            "New Chat", "Paste as Context"};
  }
  return {fmt::format("关于 {}", product), "服务", fmt::format("隐藏 {}", product), "隐藏其他",
          "设置\u2026", "重新载入", "完全退出", fmt::format("退出 {}", product), "快速提问", "新建对话",
          "粘贴为上下文"};
}

}  // namespace wendle
