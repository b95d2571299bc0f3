#include "core/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace core {

Status replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode, bool sync) {
  const auto fail_with = [](std::string temp, int error) {
    if (!temp.empty()) ::unlink(temp.c_str());
    return fail(std::string(std::strerror(error)));
  };
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail_with({}, errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return fail_with(temp, error);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, mode) != 0 || (sync && ::fsync(fd) != 0)) {
    const int error = errno;
    ::close(fd);
    return fail_with(temp, error);
  }
  if (::close(fd) != 0) return fail_with(temp, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail_with(temp, errno);
  return ok();
}

}  // namespace core
