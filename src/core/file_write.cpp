#include "core/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/fd.h"

namespace core {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> system_failure(int error) { return fail(std::string(std::strerror(error))); }

std::unexpected<Error> not_a_file(const fs::path& path, mode_t mode) {
  return fail("{} is {}, not a regular file", path.string(), S_ISLNK(mode) ? "a link" : file_kind(mode));
}

// What is at the name, when something is: a regular file, or the refusal.
Result<bool> look_at(const fs::path& path, LastLink last, struct stat& named) {
  const int looked = last == LastLink::follow ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
  if (looked != 0) {
    if (errno == ENOENT) return false;
    return system_failure(errno);
  }
  if (!S_ISREG(named.st_mode)) return not_a_file(path, named.st_mode);
  return true;
}


}  // namespace

Status check_writable_name(const fs::path& path, LastLink last) {
  struct stat named {};
  WENDLE_TRY(look_at(path, last, named));
  return ok();
}

// The name is looked at first, so a named pipe or a device there is never
// opened; the open itself does not wait (O_NONBLOCK), in case one took the
// name in between, and what was opened is checked again.
Result<UniqueFd> open_file_for_writing(const fs::path& path, WriteAccess access, mode_t mode, LastLink last) {
  struct stat named {};
  auto existed = look_at(path, last, named);
  if (!existed) return std::unexpected(std::move(existed.error()));
  if (!*existed && access == WriteAccess::append_existing) return system_failure(ENOENT);
  const int how = access == WriteAccess::read_write        ? O_RDWR | O_CREAT
                  : access == WriteAccess::append_existing ? O_WRONLY | O_APPEND
                                                           : O_WRONLY | O_APPEND | O_CREAT;
  const int no_link = last == LastLink::follow ? 0 : O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), how | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_link, mode));
  if (!fd) {
    const int error = errno;
    struct stat now {};
    // ELOOP for a link, ENXIO for a pipe with no reader: say what is there.
    if (::lstat(path.c_str(), &now) == 0 && (last == LastLink::refuse || !S_ISLNK(now.st_mode)) &&
        !S_ISREG(now.st_mode)) {
      return not_a_file(path, now.st_mode);
    }
    return system_failure(error);
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return system_failure(errno);
  if (!S_ISREG(held.st_mode)) return not_a_file(path, held.st_mode);
  if (*existed && (held.st_dev != named.st_dev || held.st_ino != named.st_ino)) {
    return fail("{} changed while it was opened", path.string());
  }
  if ((held.st_mode & 0077 & ~mode) != 0 && ::fchmod(fd.get(), held.st_mode & 07777 & (mode | ~0077)) != 0) {
    return system_failure(errno);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return system_failure(errno);
  return fd;
}

Status append_to_file(const fs::path& path, std::string_view bytes, mode_t mode, LastLink last) {
  auto fd = open_file_for_writing(path, WriteAccess::append, mode, last);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (const int error = write_all(fd->get(), bytes); error != 0) return system_failure(error);
  if (::close(fd->release()) != 0) return system_failure(errno);
  return ok();
}

}  // namespace core
