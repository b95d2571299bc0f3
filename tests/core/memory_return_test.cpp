// Giving back what a large piece of work used: big blocks go back when freed
// even after a larger one was freed, and a trim gives back the free pages a
// heap keeps. These pin glibc's allocator, so they run in a process of their
// own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/memory_return.h"
#include "core/process.h"
#include "tests/support/eventually.h"
#include "tests/support/heap_pages.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::kMib;
using testing_support::anonymous_bytes;

TEST(MemoryReturn, WhatIsCountedGrowsWithTheHeap) {
  // A sanitizer's allocator keeps part of a block in memory of its own.
  if (!testing_support::kGlibcHeap) GTEST_SKIP() << "not glibc's allocator";
  const std::size_t before = anonymous_bytes();
  ASSERT_GT(before, 0u) << "no /proc/self/smaps_rollup";
  auto* held = static_cast<char*>(std::malloc(16 * kMib));
  testing_support::touch(held, 16 * kMib);
  EXPECT_GE(anonymous_bytes(), before + 15 * kMib);
  std::free(held);
}

// A file's pages that this process reads count as its own only while no other
// process maps them: what is counted must not move when another one does, or
// the recogniser, which ends when it holds more after an answer than before,
// ended or stayed as other programs came and went.
TEST(MemoryReturn, WhatIsCountedStaysWhenAnotherProcessMapsTheSameFile) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "model").string();
  constexpr std::size_t kBytes = 8 * kMib;
  {
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(4096, 'm');
    for (std::size_t n = 0; n < kBytes / chunk.size(); ++n) out << chunk;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* pages = static_cast<const volatile char*>(::mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE, fd, 0));
  ::close(fd);
  ASSERT_NE(pages, MAP_FAILED);
  unsigned sum = 0;
  for (std::size_t at = 0; at < kBytes; at += 4096) sum += pages[at];
  ASSERT_NE(sum, 0u);
  const auto alone = core::anonymous_memory_bytes();
  ASSERT_TRUE(alone) << "no /proc/self/smaps_rollup";

  const std::string marker = (dir.path() / "mapped").string();
  auto other = core::spawn({.program = "python3",
                            .args = {"-c",
                                     "import mmap, sys, time\n"
                                     "f = open(sys.argv[1], 'rb')\n"
                                     "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
                                     "sum(m[i] for i in range(0, len(m), 4096))\n"
                                     "open(sys.argv[2], 'w').close()\n"
                                     "time.sleep(600)\n",
                                     path, marker}});
  ASSERT_TRUE(other) << other.error();
  const bool mapped = testing_support::eventually([&] { return std::filesystem::exists(marker); });
  const auto shared = core::anonymous_memory_bytes();
  (void)other->send_signal(SIGKILL);
  (void)other->wait();
  ASSERT_TRUE(mapped) << "the other process did not map the file";
  ASSERT_TRUE(shared);
  // A little moves as the test runs; the file's pages would be all of it.
  const auto moved = *shared > *alone ? *shared - *alone : *alone - *shared;
  EXPECT_LT(moved, kMib) << "counted " << *alone / kMib << " MiB alone, " << *shared / kMib << " MiB beside the other";
  ::munmap(const_cast<char*>(pages), kBytes);
}

// A window picture's buffers, one capture after another: each goes back when
// freed. Left to itself the allocator raises its bound for pages of their own
// to the first one freed, so the next, smaller ones stayed in the heap.
TEST(MemoryReturn, LargeBlocksGoBackWhenFreedWhateverWasFreedBefore) {
  if (!testing_support::kGlibcHeap) GTEST_SKIP() << "not glibc's allocator";
  core::give_large_blocks_own_pages();
  const std::size_t before = anonymous_bytes();
  for (const std::size_t mib : {24, 16, 12, 20}) {
    SCOPED_TRACE(mib);
    auto* block = static_cast<char*>(std::malloc(mib * kMib));
    testing_support::touch(block, mib * kMib);
    std::free(block);
    EXPECT_LT(anonymous_bytes(), before + 4 * kMib);
  }
}

TEST(MemoryReturn, ATrimGivesBackTheFreePagesAHeapKeeps) {
  if (!testing_support::kGlibcHeap) GTEST_SKIP() << "not glibc's allocator";
  const std::size_t before = anonymous_bytes();
  void* keeper = testing_support::leave_free_heap_pages(24 * kMib);
  ASSERT_GT(anonymous_bytes(), before + 16 * kMib) << "the heap gave the pages back by itself";
  core::return_free_memory();
  EXPECT_LT(anonymous_bytes(), before + 4 * kMib);
  std::free(keeper);
}

}  // namespace
