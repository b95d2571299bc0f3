// The one reader: whatever is put at a name, the read answers at once, reads
// no more than its limit, and says what it found there.
#include "core/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The members are initialised in the order they are declared, so `dir` has to stay first: the six
// paths are built from it before the constructor body makes the entries.
struct Fixture {
  testing_support::TempDir dir;
  fs::path text = dir / "text";
  fs::path fifo = dir / "fifo";
  fs::path zero = dir / "zero";
  fs::path folder = dir / "folder";
  fs::path sparse = dir / "sparse";
  fs::path link = dir / "link";
  Fixture() {
    std::ofstream(text, std::ios::binary) << "line one\nline two\n";
    // Nobody opens the pipe for writing, so a plain blocking open for reading would hang the test
    // here.
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", zero);
    fs::create_directory(folder);
    // 2 GB that take no room: a read of it whole would.
    { std::ofstream made(sparse); }
    // The `ll` makes the shift 64 bits wide: 2 << 30 is 2147483648, one more than a 32-bit int can
    // hold.
    EXPECT_EQ(::truncate(sparse.c_str(), 2ll << 30), 0);
    fs::create_symlink(text, link);
  }
};

TEST(ReadFile, AnswersForWhateverIsAtTheName) {
  Fixture f;
  struct Case {
    fs::path path;
    core::ReadFault fault;
    std::string reason;
    int error;
  };
  // The last column is the errno kept beside the reason. It is 0 where the refusal comes from the
  // kind or size of the entry, though a folder still carries EISDIR. A path that runs through a
  // regular file (ENOTDIR) counts as missing, just as ENOENT does.
  const Case cases[] = {
      {f.fifo, core::ReadFault::not_a_file, "is a named pipe, not a regular file", 0},
      {f.zero, core::ReadFault::not_a_file, "is a device, not a regular file", 0},
      {f.folder, core::ReadFault::not_a_file, "is a folder, not a regular file", EISDIR},
      {f.sparse, core::ReadFault::too_large, "is larger than 4096 bytes", 0},
      {f.dir / "missing", core::ReadFault::missing, "No such file or directory", ENOENT},
      {f.text / "below", core::ReadFault::missing, "Not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = core::read_file(c.path, 4096);
    // An ASSERT rather than an EXPECT: the lines below take the error out, which is only there
    // when the read failed.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().fault, c.fault);
    EXPECT_EQ(read.error().reason, c.reason);
    EXPECT_EQ(read.error().error, c.error);
    EXPECT_EQ(read.error().path, c.path.string());
  }
  EXPECT_EQ(core::read_file(f.text, 4096), "line one\nline two\n");
  EXPECT_EQ(core::read_file(f.link, 4096), "line one\nline two\n") << "a link to a regular file is followed";
  EXPECT_EQ(core::read_file(f.text, 18), "line one\nline two\n") << "exactly the limit";
  // The text is two lines of 9 bytes, 18 in all. The limit is inclusive, so 18 passes above and 17
  // is refused instead of giving a shortened text.
  EXPECT_EQ(core::read_file(f.text, 17).error().fault, core::ReadFault::too_large);
}

TEST(ReadFile, AFileOfTheKernelIsReadToItsEndThoughItSaysSizeZero) {
  // The kernel reports size 0 for this file, so a reader that trusted the size would return an
  // empty text. The limit of 1 MiB leaves ample room.
  auto status = core::read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_NE(status->find("VmRSS:"), std::string::npos);
  // One that says size 0 and holds more than the limit is still refused.
  EXPECT_EQ(core::read_file("/proc/self/status", 16).error().fault, core::ReadFault::too_large);
}

TEST(ReadFile, HeadAndTailReadOnlyTheirPartOfALongFile) {
  Fixture f;
  auto head = core::read_file_head(f.text, 4);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->text, "line");
  EXPECT_TRUE(head->cut);
  // `size` is that of the whole file, not of the 4 bytes returned.
  EXPECT_EQ(head->size, 18u);
  auto tail = core::read_file_tail(f.text, 9);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->text, "line two\n");
  EXPECT_TRUE(tail->cut);
  // With `from` at 9 there are 9 bytes left, fewer than the 64 allowed, so the tail begins exactly
  // at `from`.
  auto after = core::read_file_tail(f.text, 64, 9);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->text, "line two\n");
  EXPECT_FALSE(after->cut) << "nothing before `from` counts as cut";
  auto whole = core::read_file_head(f.text, 64);
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->cut);

  // Of 2 GB only the part asked for is read.
  auto sparse = core::read_file_tail(f.sparse, 1 << 20);
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->text.size(), 1u << 20);
  EXPECT_EQ(sparse->size, 2ull << 30);
  EXPECT_TRUE(sparse->cut);
  for (const fs::path& refused : {f.fifo, f.zero, f.folder}) {
    SCOPED_TRACE(refused.string());
    EXPECT_EQ(core::read_file_head(refused, 64).error().fault, core::ReadFault::not_a_file);
    EXPECT_EQ(core::read_file_tail(refused, 64).error().fault, core::ReadFault::not_a_file);
  }
}

TEST(ReadFile, ALinkAtTheLastStepIsRefusedWhenAsked) {
  Fixture f;
  // The same link is followed by the plain read in the first test; only this argument turns it
  // away.
  auto refused = core::open_regular_file(f.link, core::LastLink::refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fault, core::ReadFault::not_a_file);
  EXPECT_EQ(refused.error().error, ELOOP);
  auto opened = core::open_regular_file(f.text, core::LastLink::refuse);
  ASSERT_TRUE(opened.has_value());
  // A symbolic link does not add to the link count, so `f.link` leaves it at 1.
  EXPECT_EQ(opened->links, 1u);
  EXPECT_EQ(core::read_file(*opened, f.text, 64), "line one\nline two\n");
}

TEST(ReadFile, TheLogSaysOneLineForAFaultAndNothingForAMissingFile) {
  Fixture f;
  // Both reports fall into one capture, so the exact comparison below also proves that the missing
  // file wrote nothing.
  testing::internal::CaptureStderr();
  core::report_unread_file(core::read_file(f.dir / "missing", 64).error(), "treated as absent");
  core::report_unread_file(core::read_file(f.fifo, 64).error(), "treated as absent");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            f.fifo.string() + " is a named pipe, not a regular file; treated as absent\n");
}

}  // namespace
