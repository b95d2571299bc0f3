/*
 * Unpacks a gzip-compressed tar and puts the application bundle it holds in the place of the
 * installed one. install_bundle_archive makes a staging folder beside the bundle, has
 * unpack_bundle_archive fill it, checks the result and swaps the two bundles, then deletes staging
 * with whatever it holds by then. Unpacking reads the archive twice, so that a refused entry stops
 * it before anything is written. The path helpers judge names by their text alone and do not look
 * at the disk.
 */
#include "updater/bundle_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace wendle::updater {

namespace {

// A relative path with no "." or ".." pieces escaping upwards: its lexical
// normal form must stay below the root.
bool stays_inside(const fs::path& relative) {
  // An empty path would name the destination itself, and joining an absolute path with operator/
  // would drop the destination altogether.
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory())
    return false;
  for (const auto& piece : relative)
    if (piece == "..") return false;
  return true;
}

// A link target read relative to the link's own folder must stay inside the
// top-level folder the link belongs to: after the swap anything beside that
// folder is outside the bundle.
bool link_stays_inside(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // Normalised first so that "./Demo.app/x" starts with the piece "Demo.app" and not with ".".
  const fs::path normal_entry = entry.lexically_normal();
  const fs::path joined = (normal_entry.parent_path() / fs::path(target)).lexically_normal();
  if (joined.empty() || !stays_inside(joined)) return false;
  // For the link Demo.app/Contents/cur, the target "../Resources" gives Demo.app/Resources and
  // passes, while "../../Other/x" gives Other/x and fails on its first piece. The count refuses
  // "../../Demo.app", which comes out as the top-level folder alone.
  return *joined.begin() == *normal_entry.begin() && std::distance(joined.begin(), joined.end()) > 1;
}

// libarchive leaves the error text unset for some failures (a truncated
// stream among them); formatting that null pointer would abort.
std::string error_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string("unknown archive error");
}

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing the disk writer also closes it, and libarchive holds back some folder times and
// permissions until then, so they are set as unpack_bundle_archive returns.
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Swaps two existing paths in one step and returns 0, or -1 with errno set. install_bundle_archive
// takes any failure, ENOSYS included, as the sign to fall back to plain renames.
int exchange_paths(const fs::path& a, const fs::path& b) {
#ifdef SYS_renameat2
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */));
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

core::Status unpack_bundle_archive(std::string_view data, const fs::path& destination) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK)
    return core::fail("cannot read the update archive: {}", error_text(reader.get()));

  // First pass: every entry must stay inside the destination.
  archive_entry* entry = nullptr;
  std::size_t entries = 0;
  for (;;) {
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return core::fail("cannot read the update archive: {}", error_text(reader.get()));
    ++entries;
    const char* name = archive_entry_pathname(entry);
    const fs::path path = name ? fs::path(name) : fs::path();
    // The raw path is tested too: "Demo.app/../Demo.app/x" normalises to Demo.app/x, yet its ".."
    // is refused. A missing name becomes an empty path and fails here, so name is not null further
    // down.
    if (!stays_inside(path.lexically_normal()) || !stays_inside(path))
      return core::fail("archive entry {} would land outside the new bundle folder", name ? name : "");
    if (const char* sym = archive_entry_symlink(entry); sym && !link_stays_inside(path, sym))
      return core::fail("archive entry {} links to {} outside the new bundle folder", name, sym);
    // A hard link names its target from the archive root, not from the link's own folder, so the
    // target is checked as a path of its own.
    if (const char* hard = archive_entry_hardlink(entry); hard && !stays_inside(fs::path(hard).lexically_normal()))
      return core::fail("archive entry {} links to {} outside the new bundle folder", name, hard);
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return core::fail("archive entry {} is not a file, folder or link", name);
  }
  if (entries == 0) return core::fail("the update archive is empty");

  // Second pass: write the entries below the destination.
  reader.reset(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK)
    return core::fail("cannot read the update archive: {}", error_text(reader.get()));
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  // The entries were checked above and are written under the absolute
  // destination; the library still refuses ".." and writing through links.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  for (;;) {
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return core::fail("cannot read the update archive: {}", error_text(reader.get()));
    const std::string out = (destination / archive_entry_pathname(entry)).string();
    archive_entry_set_pathname(entry, out.c_str());
    // Hard link targets get the destination in front, as names do, or they would be looked up from
    // the working directory. Symbolic link targets stay unchanged because they are read relative
    // to the link.
    if (const char* hard = archive_entry_hardlink(entry)) {
      const std::string target = (destination / hard).string();
      archive_entry_set_hardlink(entry, target.c_str());
    }
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return core::fail("cannot unpack {}: {}", out, error_text(writer.get()));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return core::fail("cannot read the update archive: {}", error_text(reader.get()));
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
        return core::fail("cannot unpack {}: {}", out, error_text(writer.get()));
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return core::fail("cannot unpack {}: {}", out, error_text(writer.get()));
  }
  return core::ok();
}

// Works on the text of the path: /opt/Demo.app/Contents/MacOS/demo gives /opt/Demo.app.
core::Result<fs::path> bundle_dir_of_executable(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app")
    return core::fail("the running program is not inside an application bundle: {}", executable.string());
  return bundle;
}

core::Status install_bundle_archive(std::string_view archive, const fs::path& bundle) {
  const fs::path parent = bundle.parent_path();
  // Staging shares the bundle's parent folder because rename cannot cross file systems. mkdtemp
  // writes the final name into tmpl itself.
  std::string tmpl = (parent / fmt::format(".{}.update-XXXXXX", bundle.filename().string())).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return core::fail("cannot create the unpack folder beside {}: {}", bundle.string(), std::strerror(errno));
  const fs::path staging = tmpl;
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  if (auto unpacked = unpack_bundle_archive(archive, staging); !unpacked) {
    cleanup();
    return unpacked;
  }
  const fs::path fresh = staging / bundle.filename();
  std::error_code ec;
  // symlink_status does not follow a link in the last piece, so a link standing where the bundle
  // or its MacOS folder belongs is refused.
  if (!fs::is_directory(fs::symlink_status(fresh, ec)) ||
      !fs::is_directory(fs::symlink_status(fresh / "Contents" / "MacOS", ec))) {
    cleanup();
    return core::fail("the update archive holds no {} bundle", bundle.filename().string());
  }
  // One atomic exchange where the file system has it; else two renames, the
  // first undone when the second fails.
  if (exchange_paths(fresh, bundle) != 0) {
    // The old bundle is parked inside staging, so the last cleanup removes it on this path too.
    const fs::path aside = staging / (bundle.filename().string() + ".old");
    if (::rename(bundle.c_str(), aside.c_str()) != 0) {
      // The text is taken before cleanup, whose own file operations may change errno.
      const std::string why = std::strerror(errno);
      cleanup();
      return core::fail("cannot move the installed bundle aside: {}", why);
    }
    if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      ::rename(aside.c_str(), bundle.c_str());
      cleanup();
      return core::fail("cannot move the new bundle in place: {}", why);
    }
  }
  cleanup();  // now holds the old bundle
  return core::ok();
}

}  // namespace wendle::updater
