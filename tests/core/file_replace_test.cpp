#include "core/file_replace.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplaceFile, WritesTheTextWithItsModeAndLeavesNoTemporaryFile) {
  testing_support::TempDir dir;
  const fs::path target = dir / "status.json";
  for (auto [text, mode] : {std::pair<std::string, mode_t>{"first", 0600}, {"", 0644}, {"second\n", 0640}}) {
    ASSERT_TRUE(core::replace_file(target, text, mode));
    EXPECT_EQ(testing_support::read_file(target), text);
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(entries(dir.path()), 1u);
  }
  ASSERT_TRUE(core::replace_file(target, "synced", 0600, /*sync=*/true));
  EXPECT_EQ(testing_support::read_file(target), "synced");
}

TEST(ReplaceFile, AFailureNamesTheCauseAndLeavesTheTargetAsItWas) {
  testing_support::TempDir dir;
  auto missing = core::replace_file(dir / "no-such-folder" / "file", "text", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  // A folder in the target's place: the rename fails and the temporary
  // file goes with it.
  fs::create_directories(dir / "taken" / "inside");
  auto taken = core::replace_file(dir / "taken", "text", 0600);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
  EXPECT_EQ(entries(dir.path()), 1u);
}

// A reader running beside the writer sees one whole version or the other,
// never an empty or cut file.
TEST(ReplaceFile, AReaderNeverSeesAPartialFile) {
  testing_support::TempDir dir;
  const fs::path target = dir / "status.json";
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  ASSERT_TRUE(core::replace_file(target, a, 0600));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) (void)core::replace_file(target, i % 2 ? a : b, 0600);
    done = true;
  });
  int reads = 0;
  bool whole = true;
  while (whole && (!done || reads == 0)) {
    const std::string seen = testing_support::read_file(target);
    whole = seen == a || seen == b;
    EXPECT_TRUE(whole) << "read " << seen.size() << " bytes";
    ++reads;
  }
  writer.join();
  EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
