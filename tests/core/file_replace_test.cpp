#include "core/file_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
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
  EXPECT_EQ(missing.error().text(), "No such file or directory");

  // A folder in the target's place: the rename fails and the temporary
  // file goes with it.
  fs::create_directories(dir / "taken" / "inside");
  auto taken = core::replace_file(dir / "taken", "text", 0600);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "Is a directory");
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
// Small files the shell reads on its main thread or a capture's: whatever
// holds the name, the read comes back at once.
TEST(ReadRegularFile, ReadsOnlyARegularFileAndNeverWaits) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "language";
  { std::ofstream(file, std::ios::binary) << "en-and-more"; }
  EXPECT_EQ(core::read_regular_file(file, 64), "en-and-more");
  EXPECT_EQ(core::read_regular_file(file, 3), "en-");
  const fs::path link = dir.path() / "hard-link";
  fs::create_hard_link(file, link);
  EXPECT_EQ(core::read_regular_file(link, 64), "en-and-more") << "another name of a regular file is read";
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(core::read_regular_file(fifo, 64), std::nullopt) << "a named pipe with no writer";
  EXPECT_EQ(core::read_regular_file(dir.path(), 64), std::nullopt) << "a folder";
  EXPECT_EQ(core::read_regular_file(dir.path() / "missing", 64), std::nullopt);
  EXPECT_EQ(core::read_regular_file("/dev/zero", 64), std::nullopt) << "a device";
}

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
        EXPECT_TRUE(put.error().text().ends_with(c.error)) << put.error();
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
      EXPECT_EQ(checked.error().text(), (dir / c.name).string() + " is not a file of ours");
    }
    // A new file is never made at a name that is there, and never waits on it.
    auto made = core::write_new_file(dir / c.name, "x");
    EXPECT_EQ(static_cast<bool>(made), std::string_view(c.name) == "missing") << c.name;
  }
  EXPECT_EQ(testing_support::read_file(dir / "own"), "own");
  EXPECT_EQ(testing_support::read_file(dir / "other"), "other");
  EXPECT_EQ(testing_support::read_file(dir / "missing"), "x");
}

// A writer in a child process of its own: it makes its fresh file beside
// `target`, writes part of a picture there and waits, until it is killed or
// told to end (then it ends as a writer does, removing its folder).
class ChildWriter {
 public:
  explicit ChildWriter(const fs::path& target) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      int code = 1;
      {
        auto fresh = core::FreshFile::beside(target);
        if (fresh && core::write_new_file(fresh->path(), "\x89PNG\r\n")) {
          const std::string folder = fresh->path().parent_path().string();
          (void)!::write(ready[1], folder.data(), folder.size());
          ::close(ready[1]);
          char byte;
          (void)!::read(go[0], &byte, 1);
          code = 0;
        }
      }
      ::_exit(code);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char buffer[PATH_MAX];
    for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) > 0;) folder_.append(buffer, static_cast<std::size_t>(n));
    ::close(ready[0]);
  }
  ~ChildWriter() {
    if (pid_ > 0) {
      ::close(go_);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }
  // The folder it writes in; empty when it could not start.
  fs::path folder() const { return folder_; }
  void kill() {
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
    ::close(go_);
    pid_ = -1;
  }
  // Ends it normally; true when it ended with 0.
  bool finish() {
    ::close(go_);
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  std::string folder_;
};

// A writer killed while it writes leaves its folder; the next writer in the
// same folder removes it. Nothing else goes: not a running writer's folder,
// in another process or in this one, nor anything that merely looks alike.
TEST(FreshFile, AKilledWritersFolderGoesBeforeTheNextWriteThere) {
  testing_support::TempDir dir;
  const fs::path target = dir / "shot.png";
  ChildWriter killed(target);
  ASSERT_FALSE(killed.folder().empty());
  killed.kill();
  ASSERT_TRUE(fs::is_directory(killed.folder())) << "a killed writer leaves its folder";
  ChildWriter running(target);
  ASSERT_FALSE(running.folder().empty());

  const auto make_private_folder = [](const fs::path& path) {
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all);
  };
  testing_support::write_file(dir / ".new-ABCDEF", "a file of that name");
  fs::create_directory(dir / ".new-OPENED");
  fs::permissions(dir / ".new-OPENED", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  make_private_folder(dir / ".new-nested");
  fs::create_directory(dir / ".new-nested" / "inside");
  make_private_folder(dir / ".new-short");
  make_private_folder(dir / ".new-two_of");
  make_private_folder(dir / "elsewhere");
  testing_support::write_file(dir / "elsewhere" / "kept", "kept");
  fs::create_directory_symlink(dir / "elsewhere", dir / ".new-LINKED");
  const std::vector<std::string> kept = {".new-ABCDEF", ".new-OPENED", ".new-nested", ".new-short",
                                         ".new-two_of", ".new-LINKED", "elsewhere"};

  auto here = core::FreshFile::beside(dir / "here.png");
  ASSERT_TRUE(here) << here.error();
  EXPECT_FALSE(fs::exists(killed.folder())) << "the killed writer's folder is still there";
  EXPECT_TRUE(fs::is_directory(running.folder()));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
  EXPECT_EQ(testing_support::read_file(dir / "elsewhere" / "kept"), "kept");
  EXPECT_FALSE(fs::exists(target)) << "no part of a picture takes its name";

  // Two writes at once in one process: the second leaves the first's folder.
  auto beside = core::FreshFile::beside(dir / "beside.png");
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_TRUE(fs::is_directory(here->path().parent_path()));
  EXPECT_TRUE(fs::is_directory(running.folder()));
  ASSERT_TRUE(core::write_new_file(here->path(), "whole"));
  ASSERT_TRUE(here->put_in_place());
  EXPECT_EQ(testing_support::read_file(dir / "here.png"), "whole");

  EXPECT_TRUE(running.finish());
  EXPECT_FALSE(fs::exists(running.folder()));
}

}  // namespace
