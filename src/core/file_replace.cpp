#include "core/file_replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/file_read.h"

namespace core {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> system_failure(int error) { return fail(std::string(std::strerror(error))); }


std::string not_ours(const fs::path& path) { return fmt::format("{} is not a file of ours", path.string()); }

bool is_own_single_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

constexpr std::string_view kFreshPrefix = ".new-";
constexpr int kFreshAttempts = 8;

// The names `mkdtemp` makes of the fresh-file pattern, and nothing else.
bool is_fresh_folder_name(std::string_view name) {
  if (name.size() != kFreshPrefix.size() + 6 || !name.starts_with(kFreshPrefix)) return false;
  return std::all_of(name.begin() + kFreshPrefix.size(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The folder at `path`, locked, when it is still the one there: a sweep in
// another thread or process may have removed it before it was locked
// (errno ENOENT).
UniqueFd lock_folder(const fs::path& path, bool wait) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  if (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) return {};
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0) return {};
  if (!same_file(held, named)) {
    errno = ENOENT;
    return {};
  }
  return fd;
}

// A fresh-file folder that no writer holds any more (it was killed before
// its destructor ran), left as `beside` made it: this user's, closed to
// others, holding no folder. Whatever else carries such a name is left.
void remove_leftover(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return;
  }
  const UniqueFd held = lock_folder(folder, /*wait=*/false);
  if (!held) return;  // a running writer's, or gone
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error) || error) return;
  }
  if (error) return;
  fs::remove_all(folder, error);
}

void remove_leftovers(const fs::path& parent) {
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    if (is_fresh_folder_name(it->path().filename().native())) remove_leftover(it->path());
  }
}

// The names `replace_file` gives its copies of `target_name`.
bool is_replace_copy_name(std::string_view name, std::string_view target_name) {
  if (name.size() != target_name.size() + 8 || !name.starts_with('.')) return false;
  if (name.substr(1, target_name.size()) != target_name || name[target_name.size() + 1] != '.') return false;
  return std::all_of(name.end() - 6, name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

Status replace_file(const fs::path& path, std::string_view text, mode_t mode, bool sync) {
  const auto fail_with = [](std::string temp, int error) {
    if (!temp.empty()) ::unlink(temp.c_str());
    return system_failure(error);
  };
  std::string temp;
  int fd = -1;
  // The copy is locked for as long as it is written, so that a sweep for
  // copies left by a writer that was killed (`remove_replace_copies`) leaves
  // it; a sweep that took it before the lock makes another.
  UniqueFd held;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail_with({}, errno);
    held = UniqueFd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat mine {}, named {};
    if (held && ::flock(held.get(), LOCK_EX) == 0 && ::fstat(fd, &mine) == 0 && ::lstat(temp.c_str(), &named) == 0 &&
        same_file(mine, named)) {
      break;
    }
    const int error = held ? errno : ENOENT;
    struct stat now {};
    if (::fstat(fd, &mine) == 0 && ::lstat(temp.c_str(), &now) == 0 && same_file(mine, now)) ::unlink(temp.c_str());
    ::close(fd);
    fd = -1;
    if (attempt + 1 == kFreshAttempts) return system_failure(error);
  }
  if (const int error = write_all(fd, text); error != 0) {
    ::close(fd);
    return fail_with(temp, error);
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

std::vector<fs::path> remove_replace_copies(const fs::path& folder, const std::function<bool(std::string_view)>& target) {
  std::vector<fs::path> removed;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 9 || !is_replace_copy_name(name, std::string_view(name).substr(1, name.size() - 8)) ||
        !target(std::string_view(name).substr(1, name.size() - 8))) {
      continue;
    }
    struct stat named {}, opened {};
    if (::lstat(it->path().c_str(), &named) != 0 || !is_own_single_file(named)) continue;
    UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Held: a writer is still at it.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::fstat(fd.get(), &opened) != 0 || ::lstat(it->path().c_str(), &named) != 0 || !same_file(opened, named)) {
      continue;
    }
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

Status check_replaceable(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ok() : system_failure(errno);
  if (!is_own_single_file(st)) return fail(not_ours(path));
  return ok();
}

std::optional<std::string> read_regular_file(const fs::path& path, std::size_t limit) {
  auto part = read_file_head(path, limit);
  if (!part) return std::nullopt;
  return std::move(part->text);
}

Status write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) return system_failure(errno);
  int error = ::fchmod(fd.get(), mode) != 0 ? errno : write_all(fd.get(), bytes);
  if (error == 0 && ::close(fd.release()) != 0) error = errno;
  if (error == 0) return ok();
  ::unlink(path.c_str());
  return system_failure(error);
}

FreshFile::FreshFile(fs::path folder, UniqueFd lock, fs::path target)
    : folder_(std::move(folder)), lock_(std::move(lock)), target_(std::move(target)), path_(folder_ / target_.filename()) {}

FreshFile::FreshFile(FreshFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      lock_(std::move(other.lock_)),
      target_(std::move(other.target_)),
      path_(std::move(other.path_)) {
  other.folder_.clear();
}

Result<FreshFile> FreshFile::beside(const fs::path& target) {
  if (!target.has_filename()) return system_failure(EISDIR);
  remove_leftovers(target.parent_path());
  for (int attempt = 0;; ++attempt) {
    // A name of its own length: the target's may already be as long as a
    // name can be.
    std::string folder = (target.parent_path() / (std::string(kFreshPrefix) + "XXXXXX")).string();
    if (::mkdtemp(folder.data()) == nullptr) return system_failure(errno);
    // Locked at once; until then another sweep may take it for a leftover.
    if (UniqueFd lock = lock_folder(folder, /*wait=*/true)) return FreshFile(fs::path(folder), std::move(lock), target);
    const int error = errno;
    if (error != ENOENT) {
      ::rmdir(folder.c_str());
      return system_failure(error);
    }
    if (attempt + 1 == kFreshAttempts) return system_failure(error);
  }
}

FreshFile::~FreshFile() {
  if (folder_.empty()) return;
  // Never follows a link left in it.
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

Result<std::uint64_t> FreshFile::put_in_place(mode_t mode) {
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return system_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_failure(errno);
  if (!is_own_single_file(st)) return fail(not_ours(path_));
  if (::fchmod(fd.get(), mode) != 0) return system_failure(errno);
  WENDLE_TRY(check_replaceable(target_));
  if (::rename(path_.c_str(), target_.c_str()) != 0) return system_failure(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace core
