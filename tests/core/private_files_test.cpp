// Folders and files that only this user may read: what is made, what is
// kept as the user left it, and what others can read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/private_files.h"
#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace core {
namespace {

namespace fs = std::filesystem;
using testing_support::mode_of;
using testing_support::TempDir;

// Whatever the umask allows, the made folders are the user's alone.
using OpenUmask = testing_support::OpenUmaskTest;

TEST_F(OpenUmask, FoldersAreMadePrivateAndExistingOnesKeepTheirMode) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> before;  // folders made first, with their mode
    std::string folder;
    std::vector<std::pair<std::string, int>> after;  // modes then
  };
  const Case cases[] = {
      {"all missing", {}, "a/b/c", {{"a", 0700}, {"a/b", 0700}, {"a/b/c", 0700}}},
      {"parent there, open", {{"a", 0755}}, "a/b", {{"a", 0755}, {"a/b", 0700}}},
      {"the folder there, open", {{"a", 0755}}, "a", {{"a", 0755}}},
      {"the folder there, private", {{"a", 0700}}, "a", {{"a", 0700}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, mode] : c.before) {
      ASSERT_EQ(::mkdir((dir.path() / name).c_str(), static_cast<mode_t>(mode)), 0);
    }
    ASSERT_TRUE(ensure_private_folders(dir.path() / c.folder));
    for (const auto& [name, mode] : c.after) EXPECT_EQ(mode_of(dir.path() / name), mode) << name;
  }
  TempDir dir;
  ASSERT_EQ(::close(::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  EXPECT_EQ(ensure_private_folders(dir.path() / "f" / "a"), fail("Not a directory"));
  EXPECT_EQ(ensure_private_folders(dir.path() / "f"), fail("Not a directory"));
}

TEST_F(OpenUmask, FoldersOthersCanReadAreNamedWithTheirMode) {
  struct Case {
    int mode;  // -1: not there
    bool named;
  };
  const Case cases[] = {{0755, true}, {0750, true}, {0704, true}, {0711, false}, {0700, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const fs::path folder = dir.path() / "data";
    if (c.mode >= 0) {
      ASSERT_EQ(::mkdir(folder.c_str(), static_cast<mode_t>(c.mode)), 0);
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    const auto said = readable_by_others(folder);
    if (c.named) {
      EXPECT_EQ(said, folder.string() + " can be read by other users (mode " + mode + ")");
    } else {
      EXPECT_EQ(said, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace core
