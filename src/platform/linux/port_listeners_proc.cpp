/*
 * Finds the processes that listen on a TCP port in two passes over the proc file system. The first
 * turns the socket tables into a set of inode numbers; the second walks the numbered process
 * directories and keeps each pid with a descriptor linked to one of them. The inode is all that
 * joins the passes, so an empty set ends the search early. Unreadable entries are passed over; an
 * error comes back only when neither table can be read or the directory itself cannot be opened.
 */
#include "platform/linux/port_listeners_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <string>

namespace platform::linux_gtk {
namespace {

constexpr std::string_view kListenState = "0A";

// A run of blanks counts as one separator, so no field is empty and padding does not shift the
// column numbers. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// True only when the whole text is one number that fits T. "12ab" gives false although `out`
// already holds 12, so callers must not use `out` after a failure.
template <typename T>
bool parse_number(std::string_view text, int base, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The whole of a small kernel file; its size is not known before reading.
bool read_proc_file(const std::filesystem::path& path, std::string& out, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool holds_one_of(const std::filesystem::path& fd_dir, const std::set<std::uint64_t>& inodes) {
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return false;
  bool found = false;
  char target[64];
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    if (entry->d_name[0] == '.') continue;
    // No terminator is written, so the length comes from `n`. The longest socket link, with a
    // 20-digit inode, takes 29 bytes and fits.
    ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) continue;
    std::uint64_t inode = 0;
    // "socket:[4711]" loses its 8-character prefix and the closing bracket, which leaves 4711.
    if (parse_number(link.substr(prefix.size(), link.size() - prefix.size() - 1), 10, inode)) {
      found = inodes.contains(inode);
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::set<std::uint64_t> listening_socket_inodes(std::string_view table, std::uint16_t port) {
  std::set<std::uint64_t> out;
  std::size_t start = 0;
  bool header = true;
  while (start < table.size()) {
    auto end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    start = end + 1;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    auto f = fields(line);
    // Counted from 0, column 1 is the local address, 3 the state and 9 the inode.
    if (f.size() < 10 || f[3] != kListenState) continue;
    // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080.
    auto colon = f[1].rfind(':');
    std::uint16_t local_port = 0;
    if (colon == std::string_view::npos || !parse_number(f[1].substr(colon + 1), 16, local_port)) continue;
    std::uint64_t inode = 0;
    if (local_port == port && parse_number(f[9], 10, inode) && inode != 0) out.insert(inode);
  }
  return out;
}

core::Result<std::vector<std::uint32_t>> proc_port_listeners(std::uint16_t port, const std::filesystem::path& proc,
                                                             std::uint32_t self_pid) {
  std::set<std::uint64_t> inodes;
  int readable = 0;
  int error = 0;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::string text;
    // A kernel without IPv6 has no tcp6 table.
    if (!read_proc_file(proc / table, text, error)) continue;
    ++readable;
    inodes.merge(listening_socket_inodes(text, port));
  }
  if (readable == 0) return core::fail("Failed to inspect localhost:{}: {}", port, std::strerror(error));
  std::vector<std::uint32_t> pids;
  // Nobody listening is a success with an empty list, not an error.
  if (inodes.empty()) return pids;

  DIR* dir = ::opendir(proc.c_str());
  if (!dir) return core::fail("Failed to inspect localhost:{}: {}", port, std::strerror(errno));
  while (const dirent* entry = ::readdir(dir)) {
    std::uint32_t pid = 0;
    // Names that are not numbers, such as "self" or "net", fail to parse and are skipped here.
    if (!parse_number(std::string_view(entry->d_name), 10, pid) || pid == self_pid) continue;
    if (holds_one_of(proc / entry->d_name / "fd", inodes)) pids.push_back(pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

core::Result<std::vector<std::uint32_t>> proc_port_listeners(std::uint16_t port) {
  return proc_port_listeners(port, "/proc", static_cast<std::uint32_t>(::getpid()));
}

}  // namespace platform::linux_gtk
