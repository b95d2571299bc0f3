// The one writer in place: whatever is put at a name, the open answers at
// once, writes only into a regular file of its own or a new one, and says
// what it found there.
#include "core/file_write.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/file_modes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::mode_of;
using testing_support::TempDir;

std::string content(const fs::path& path) {
  auto text = core::read_file(path, 1 << 20);
  return text ? *text : "(" + text.error().text() + ")";
}

class WriteFile : public testing_support::OpenUmaskTest {
 protected:
  TempDir dir_;
};

// Each kind of entry at the name: refused at once without being opened (a
// reader on the pipe would see it open), or written.
TEST_F(WriteFile, AnswersAtOnceForWhateverIsAtTheName) {
  const fs::path fifo = dir_ / "fifo", zero = dir_ / "zero", folder = dir_ / "folder", sock = dir_ / "sock",
                 sparse = dir_ / "sparse", link = dir_ / "link", text = dir_ / "text";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  fs::create_directory(folder);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, sock.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  { core::UniqueFd made(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }
  ASSERT_EQ(::truncate(sparse.c_str(), 2ll << 30), 0);
  { core::UniqueFd made(::open(text.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }
  fs::create_symlink(text, link);
  // A reader holds the pipe open: an open for writing would succeed and a
  // large write would then wait for it.
  core::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);

  struct Case {
    fs::path path;
    core::LastLink last;
    std::string error;  // empty: written
  };
  const Case cases[] = {
      {fifo, core::LastLink::refuse, fifo.string() + " is a named pipe, not a regular file"},
      {fifo, core::LastLink::follow, fifo.string() + " is a named pipe, not a regular file"},
      {zero, core::LastLink::refuse, zero.string() + " is a link, not a regular file"},
      {zero, core::LastLink::follow, zero.string() + " is a device, not a regular file"},
      {folder, core::LastLink::refuse, folder.string() + " is a folder, not a regular file"},
      {sock, core::LastLink::refuse, sock.string() + " is a socket, not a regular file"},
      {link, core::LastLink::refuse, link.string() + " is a link, not a regular file"},
      {link, core::LastLink::follow, ""},
      {sparse, core::LastLink::refuse, ""},
      {dir_ / "missing" / "below", core::LastLink::refuse, "No such file or directory"},
      {text / "below", core::LastLink::refuse, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.last == core::LastLink::follow ? " (following)" : ""));
    auto appended = core::append_to_file(c.path, "line\n", 0600, c.last);
    EXPECT_EQ(appended ? std::string() : std::string(appended.error().text()), c.error);
    // Nothing at the name is a name a library may make its file at.
    const auto named = core::check_writable_name(c.path, c.last);
    EXPECT_EQ(named ? std::string() : std::string(named.error().text()), c.error == "No such file or directory" ? "" : c.error);
  }
  // No writer ever held it (end of file at once), and nothing is in it.
  char buffer[8];
  EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), 0) << "nothing reached the pipe";
  EXPECT_EQ(content(text), "line\n") << "through the link that was followed";
  EXPECT_EQ(fs::file_size(sparse), (2ull << 30) + 5) << "appended at its end, never read";
  ::close(listener);
}

// A new file gets the asked mode; one left open to others is narrowed to it;
// appends go at the end; the descriptor is blocking and close-on-exec.
TEST_F(WriteFile, NewFilesTakeTheModeAndOldOnesAreNarrowedAndAppendedTo) {
  const fs::path fresh = dir_ / "fresh.log";
  ASSERT_TRUE(core::append_to_file(fresh, "a\n"));
  EXPECT_EQ(mode_of(fresh), 0600);

  const fs::path old = dir_ / "old.log";
  { core::UniqueFd made(::open(old.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }
  ASSERT_TRUE(core::append_to_file(old, "a\n"));
  ASSERT_TRUE(core::append_to_file(old, "b\n"));
  EXPECT_EQ(mode_of(old), 0600);
  EXPECT_EQ(content(old), "a\nb\n");

  // A mode that lets others in narrows nothing.
  const fs::path shared = dir_ / "shared.log";
  { core::UniqueFd made(::open(shared.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)); }
  auto fd = core::open_file_for_writing(shared, core::WriteAccess::append, 0666, core::LastLink::follow);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_EQ(mode_of(shared), 0644);
  const int flags = ::fcntl(fd->get(), F_GETFL);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_NE(flags & O_APPEND, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

  // In place, for a lock: read and write, made when missing.
  auto lock = core::open_file_for_writing(dir_ / "lock", core::WriteAccess::read_write);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(::fcntl(lock->get(), F_GETFL) & O_ACCMODE, O_RDWR);

  // Only to a file that is there.
  auto existing = core::open_file_for_writing(dir_ / "none", core::WriteAccess::append_existing);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().text(), "No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "none"));
  EXPECT_TRUE(core::open_file_for_writing(old, core::WriteAccess::append_existing));
}

}  // namespace
