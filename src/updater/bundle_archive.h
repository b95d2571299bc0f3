#pragma once
// The Linux form of replacing the installed application: the verified
// .tar.gz is unpacked beside the bundle folder the program runs from, then
// swapped in with renames, so that a failure at any step leaves the old
// bundle whole.
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace wendle::updater {

namespace fs = std::filesystem;

// Unpacks a gzip-compressed tar into `destination` (which must exist and be
// empty). Refuses the whole archive when an entry would land outside it: an
// absolute path, a ".." piece, or a link whose target points out.
core::Status unpack_bundle_archive(std::string_view archive, const fs::path& destination);

// The bundle folder of a program at `<bundle>.app/Contents/MacOS/<name>`.
core::Result<fs::path> bundle_dir_of_executable(const fs::path& executable);

// Unpacks `archive` into a fresh folder beside `bundle` and swaps its
// top-level folder of the same name as `bundle` in its place. The old bundle
// is removed only after the swap. Leftovers of killed installs beside the
// bundle are removed first.
core::Status install_bundle_archive(std::string_view archive, const fs::path& bundle);

// Removes the unpack folders that killed installs left beside `bundle`
// (".<bundle name>.update-XXXXXX", folders of this user) unless an install
// is running beside it. Nothing else is touched and no link is followed.
// Answers how many were removed.
std::size_t remove_install_leftovers(const fs::path& bundle);

}  // namespace wendle::updater
