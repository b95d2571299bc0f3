/*
 * Makes folders with mode 0700 and checks those already there. The single-folder functions insist
 * on owner and mode and mend the mode, while the nested one accepts existing folders as they are,
 * leaving a readable one to be described in a line of text.
 */
#include "core/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/fd.h"

namespace core {

namespace fs = std::filesystem;

Status check_private_folder(const fs::path& folder) {
  // Opened without following a link, so the checks and the narrowing apply
  // to the very folder that was looked at.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    struct stat st {};
    if ((error == ELOOP || error == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0) {
      return fail("{} is not a folder", folder.string());
    }
    return fail(std::string(std::strerror(error)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", folder.string());
  if (st.st_uid != ::geteuid()) return fail("{} is owned by another user", folder.string());
  // Mode 0750 has bits in this mask and is narrowed to 0700; 0700 and 0500 pass untouched.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return fail("{} is open to other users: {}", folder.string(), std::strerror(errno));
  }
  return ok();
}

Status ensure_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::string(std::strerror(errno)));
  return check_private_folder(folder);
}

Status ensure_private_folders(const fs::path& folder) {
  if (folder.empty()) return ok();
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat st {};
    // Unlike the check above, stat follows links, so a link to a folder counts as one. Any other
    // entry in the way is reported as ENOTDIR.
    if (error == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(std::string(std::strerror(error == EEXIST ? ENOTDIR : error)));
  }
  return ok();
}

std::optional<std::string> readable_by_others(const fs::path& folder) {
  struct stat st {};
  // Only the read bits of group and others count: 0711 gives none, 0750 gives a line.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0044) == 0) return std::nullopt;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return folder.string() + " can be read by other users (mode " + mode + ")";
}

}  // namespace core
