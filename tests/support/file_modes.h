#pragma once
// What the tests of made files and folders share: the permission bits a
// path has, and a test run with the umask open, so that a mode the code
// sets itself is the mode the test sees.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace testing_support {

// The permission bits (a link's own), or -1 when the path is not there.
inline int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The umask is 0 for the test and put back after it.
class OpenUmaskTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(0); }
  void TearDown() override { ::umask(old_); }

 private:
  mode_t old_ = 0;
};

}  // namespace testing_support
