// The sanitizer build's suppressions take effect: a library without type
// information releasing its shared pointers through our instrumented copy of
// the release is no report (in that build, a report ends this program).
#include <gtest/gtest.h>

#include <memory>
#include <thread>

extern "C" void foreign_release_make();
extern "C" int foreign_release_drop();

TEST(SanitizerSuppressions, ALibraryWithoutTypeInformationReleasesItsSharedPointers) {
  // Once a second thread has run, libstdc++ counts atomically and takes the
  // out-of-line release.
  std::thread([] {}).join();
  // The program's own copy of the release is instantiated and exported.
  auto mine = std::make_shared<int>(1);
  std::weak_ptr<int> watcher = mine;
  mine.reset();
  ASSERT_TRUE(watcher.expired());

  foreign_release_make();
  EXPECT_EQ(foreign_release_drop(), 1);
}
