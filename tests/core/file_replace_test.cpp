#include "core/file_replace.h"

#include <limits.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// What another hand leaves at the fresh file's name decides whether it takes
// the target's place; the folder made for it goes in every case, and a
// target that stays keeps its content.
TEST(FreshFile, OnlyAWholeRegularFileTakesTheTargetsPlace) {
  testing_support::TempDir dir;
  const fs::path target = dir / "shot.png";
  struct Case {
    const char* name;
    std::function<void(const fs::path& fresh)> write;
    std::string error;  // empty: put in place
  };
  const std::vector<Case> cases = {
      {"a new file", [](const fs::path& fresh) { ASSERT_TRUE(core::write_new_file(fresh, "new", 0644)); }, ""},
      {"nothing", [](const fs::path&) {}, "No such file or directory"},
      {"a pipe", [](const fs::path& fresh) { ASSERT_EQ(::mkfifo(fresh.c_str(), 0600), 0); }, " is not a file of ours"},
      {"a link", [&](const fs::path& fresh) { fs::create_symlink(target, fresh); },
       "Too many levels of symbolic links"},
      {"a second name of the target",
       [&](const fs::path& fresh) { fs::create_hard_link(target, fresh); }, " is not a file of ours"},
  };
  testing_support::write_file(target, "old");
  // The longest name a file can have still gets a fresh file.
  const fs::path longest = dir / std::string(NAME_MAX, 'n');
  {
    auto fresh = core::FreshFile::beside(longest);
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_TRUE(core::write_new_file(fresh->path(), "long"));
    ASSERT_TRUE(fresh->put_in_place());
  }
  EXPECT_EQ(testing_support::read_file(longest), "long");
  fs::remove(longest);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder;
    {
      auto fresh = core::FreshFile::beside(target);
      ASSERT_TRUE(fresh) << fresh.error();
      EXPECT_EQ(fresh->path().filename(), "shot.png");
      EXPECT_EQ(fresh->path().parent_path().parent_path(), dir.path());
      c.write(fresh->path());
      const std::string before = testing_support::read_file(target);
      auto put = fresh->put_in_place(0600);
      if (c.error.empty()) {
        ASSERT_TRUE(put) << put.error();
        EXPECT_EQ(*put, 3u);
        EXPECT_EQ(testing_support::read_file(target), "new");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      } else {
        ASSERT_FALSE(put);
        EXPECT_TRUE(put.error().ends_with(c.error)) << put.error();
        EXPECT_EQ(testing_support::read_file(target), before);
      }
      folder = fresh->path().parent_path();
    }
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

TEST(FreshFile, ANameThatIsNotAFileOfOursIsNeitherReplacedNorOpened) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "own", "own");
  testing_support::write_file(dir / "other", "other");
  fs::create_hard_link(dir / "other", dir / "second");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "own", dir / "link");
  fs::create_directory(dir / "folder");
  struct Case {
    const char* name;
    bool replaceable;
  };
  for (const Case& c : {Case{"missing", true}, Case{"own", true}, Case{"second", false}, Case{"pipe", false},
                        Case{"link", false}, Case{"folder", false}}) {
    auto checked = core::check_replaceable(dir / c.name);
    EXPECT_EQ(static_cast<bool>(checked), c.replaceable) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), (dir / c.name).string() + " is not a file of ours");
    }
    // A new file is never made at a name that is there, and never waits on it.
    auto made = core::write_new_file(dir / c.name, "x");
    EXPECT_EQ(static_cast<bool>(made), std::string_view(c.name) == "missing") << c.name;
  }
  EXPECT_EQ(testing_support::read_file(dir / "own"), "own");
  EXPECT_EQ(testing_support::read_file(dir / "other"), "other");
  EXPECT_EQ(testing_support::read_file(dir / "missing"), "x");
}

}  // namespace
