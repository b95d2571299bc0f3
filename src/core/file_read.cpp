#include "core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "core/fd.h"

namespace core {

namespace fs = std::filesystem;

namespace {

ReadFailure failure(ReadFault fault, const fs::path& path, std::string reason, int error = 0) {
  return ReadFailure{fault, path.string(), std::move(reason), error};
}

ReadFailure system_failure(const fs::path& path, int error) {
  return failure(error == ENOENT || error == ENOTDIR ? ReadFault::missing : ReadFault::unreadable, path,
                 std::strerror(error), error);
}

ReadFailure not_a_file(const fs::path& path, mode_t mode) {
  return failure(ReadFault::not_a_file, path, fmt::format("is {}, not a regular file", file_kind(mode)),
                 S_ISDIR(mode) ? EISDIR : 0);
}

}  // namespace

std::string_view file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// The name is looked at before it is opened: a named pipe is never opened
// (so nothing waits on a writer) and a device is never opened (so none of
// its side effects, whatever link leads to it). What was opened is checked
// again, in case the name changed hands in between.
ReadResult<RegularFile> open_regular_file(const fs::path& path, LastLink last) {
  struct stat named {};
  const int looked = last == LastLink::follow ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
  if (looked != 0) return std::unexpected(system_failure(path, errno));
  if (S_ISLNK(named.st_mode)) return std::unexpected(failure(ReadFault::not_a_file, path, "is a link, not a regular file", ELOOP));
  if (!S_ISREG(named.st_mode)) return std::unexpected(not_a_file(path, named.st_mode));
  const int no_link = last == LastLink::follow ? 0 : O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_link));
  if (!fd) return std::unexpected(system_failure(path, errno));
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return std::unexpected(system_failure(path, errno));
  if (!S_ISREG(held.st_mode)) return std::unexpected(not_a_file(path, held.st_mode));
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return std::unexpected(failure(ReadFault::not_a_file, path, "changed while it was opened"));
  }
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(std::max<off_t>(held.st_size, 0)),
                     static_cast<std::uint64_t>(held.st_nlink)};
}

namespace {

// Up to `most` bytes from the file's current offset; a file of the kernel's
// (under /proc) says size 0 and is read to its end.
ReadResult<std::string> read_up_to(int fd, const fs::path& path, std::size_t most, std::uint64_t size_hint) {
  std::string text;
  text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(most, size_hint)));
  char buffer[16384];
  while (text.size() < most) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, most - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_failure(path, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

ReadFailure too_large(const fs::path& path, std::size_t limit) {
  return failure(ReadFault::too_large, path, fmt::format("is larger than {} bytes", limit));
}

}  // namespace

std::string ReadFailure::text() const {
  // A system's text follows a colon; the reader's own ones read on from the path.
  if (fault == ReadFault::not_a_file || fault == ReadFault::too_large) return fmt::format("{} {}", path, reason);
  return fmt::format("{}: {}", path, reason);
}

ReadResult<std::string> read_file(RegularFile& file, const fs::path& path, std::size_t limit) {
  if (file.size > limit) return std::unexpected(too_large(path, limit));
  // One byte more than the limit tells a file that grew past it.
  const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
  auto text = read_up_to(file.fd.get(), path, most, file.size);
  if (text && text->size() > limit) return std::unexpected(too_large(path, limit));
  return text;
}

ReadResult<std::string> read_file(const fs::path& path, std::size_t limit) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return read_file(*opened, path, limit);
}

ReadResult<FilePart> read_file_head(const fs::path& path, std::size_t limit) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
  auto text = read_up_to(opened->fd.get(), path, most, opened->size);
  if (!text) return std::unexpected(std::move(text.error()));
  FilePart part{std::move(*text), opened->size, opened->size > limit};
  if (part.text.size() > limit) {
    part.text.resize(limit);
    part.cut = true;
  }
  part.size = std::max<std::uint64_t>(part.size, part.text.size());
  return part;
}

ReadResult<FilePart> read_file_tail(const fs::path& path, std::size_t limit, std::uint64_t from) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint64_t size = opened->size;
  std::uint64_t start = std::min(from, size);
  if (size - start > limit) start = size - limit;
  if (start > 0 && ::lseek(opened->fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return std::unexpected(system_failure(path, errno));
  }
  auto text = read_up_to(opened->fd.get(), path, limit, size - start);
  if (!text) return std::unexpected(std::move(text.error()));
  return FilePart{std::move(*text), size, start > from};
}

void report_unread_file(const ReadFailure& failure, std::string_view treated_as) {
  if (failure.fault == ReadFault::missing) return;
  std::cerr << fmt::format("{}; {}\n", failure.text(), treated_as);
}

}  // namespace core
