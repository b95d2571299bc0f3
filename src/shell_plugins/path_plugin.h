#pragma once
// "path": the user's and the application's folders, and path arithmetic for
// pages. Folders follow the XDG base and user-folder rules; nothing here
// touches the file system except reading "user-dirs.dirs".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "platform/commands/command_decl.h"

namespace wendle::plugins {

// A managed state: where the folders are.
struct PathFacts {
  std::string identifier;
  // The application's resources folder.
  std::filesystem::path resources;
  // Environment lookup (tests give their own).
  std::function<std::optional<std::string>(std::string_view)> env;
};

// The folder named `directory` ("home", "appData", "download", ...).
core::Result<std::filesystem::path> resolve_directory(const PathFacts& facts, std::string_view directory);

// "plugin:path|...": uses PathFacts.
CommandList path_plugin_commands();

}  // namespace wendle::plugins
