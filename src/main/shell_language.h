#pragma once
// The shell language, English or Chinese, kept only in the file
// "shell-language" of the data folder, and the menu labels of each.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace wendle {

inline constexpr std::string_view kShellLanguageFile = "shell-language";

// True only when the file holds exactly the two bytes "en"; no folder, a
// missing or unreadable file and any other content mean Chinese.
bool read_shell_language_is_english(const std::optional<std::filesystem::path>& data_dir);

// Writes "en" or "zh" (no newline) through "shell-language.tmp" and a rename,
// creating the folder first. Answers the system's error text.
core::Status write_shell_language(const std::filesystem::path& data_dir, bool english);

struct MenuLabels {
  std::string about;
  std::string services;
  std::string hide;
  std::string hide_others;
  std::string settings;
  std::string reload;
  std::string quit_completely;
  std::string quit;
  std::string quick_ask;
  std::string new_chat;
  std::string paste_as_context;
};

MenuLabels build_app_menu_labels(bool english, std::string_view product_name);

}  // namespace wendle
