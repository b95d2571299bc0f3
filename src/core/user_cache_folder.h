#pragma once
// The user's cache folder, for sockets and locks when XDG_RUNTIME_DIR is not
// there: a fixed name in /tmp can be made first by another user, a folder
// under the user's home cannot. Header-only, so that helper programs that
// link nothing of the shell share it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace core {

// The folder inside the user's cache folder that holds sockets and locks
// without XDG_RUNTIME_DIR. Not the program's own cache folder: the web view
// makes that one readable by everyone, and a socket there could be reached by
// another user.
inline constexpr const char* kFallbackRuntimeFolder = "wendle-runtime";

// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache ($HOME, else
// the home folder of the user's account); none without a home.
inline std::optional<std::filesystem::path> user_cache_folder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') return std::filesystem::path(cache);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') {
    const passwd* account = ::getpwuid(::getuid());
    home = account ? account->pw_dir : nullptr;
  }
  if (!home || *home != '/') return std::nullopt;
  return std::filesystem::path(home) / ".cache";
}

// `name` inside the user's cache folder, made 0700 with any missing parent.
// The caller checks that the folder is private; the error is the system's.
inline std::optional<std::filesystem::path> make_user_cache_subfolder(const std::string& name, int* error) {
  auto base = user_cache_folder();
  if (!base) {
    *error = ENOENT;
    return std::nullopt;
  }
  const std::filesystem::path folder = *base / name;
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = errno;
      return std::nullopt;
    }
  }
  return folder;
}

}  // namespace core
