// Giving back what a large piece of work used: big blocks go back when freed
// even after a larger one was freed, and a trim gives back the free pages a
// heap keeps. These pin glibc's allocator, so they run in a process of their
// own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/memory_return.h"
#include "tests/support/heap_pages.h"

namespace {

using testing_support::kMib;
using testing_support::private_bytes;

TEST(MemoryReturn, PrivateMemoryCountsWhatTheProcessHolds) {
  // A sanitizer's allocator keeps part of a block in memory of its own.
  if (!testing_support::kGlibcHeap) GTEST_SKIP() << "not glibc's allocator";
  const std::size_t before = private_bytes();
  ASSERT_GT(before, 0u) << "no /proc/self/smaps_rollup";
  auto* held = static_cast<char*>(std::malloc(16 * kMib));
  testing_support::touch(held, 16 * kMib);
  EXPECT_GE(private_bytes(), before + 15 * kMib);
  std::free(held);
}

// A window picture's buffers, one capture after another: each goes back when
// freed. Left to itself the allocator raises its bound for pages of their own
// to the first one freed, so the next, smaller ones stayed in the heap.
TEST(MemoryReturn, LargeBlocksGoBackWhenFreedWhateverWasFreedBefore) {
  if (!testing_support::kGlibcHeap) GTEST_SKIP() << "not glibc's allocator";
  core::give_large_blocks_own_pages();
  const std::size_t before = private_bytes();
  for (const std::size_t mib : {24, 16, 12, 20}) {
    SCOPED_TRACE(mib);
    auto* block = static_cast<char*>(std::malloc(mib * kMib));
    testing_support::touch(block, mib * kMib);
    std::free(block);
    EXPECT_LT(private_bytes(), before + 4 * kMib);
  }
}

TEST(MemoryReturn, ATrimGivesBackTheFreePagesAHeapKeeps) {
  if (!testing_support::kGlibcHeap) GTEST_SKIP() << "not glibc's allocator";
  const std::size_t before = private_bytes();
  void* keeper = testing_support::leave_free_heap_pages(24 * kMib);
  ASSERT_GT(private_bytes(), before + 16 * kMib) << "the heap gave the pages back by itself";
  core::return_free_memory();
  EXPECT_LT(private_bytes(), before + 4 * kMib);
  std::free(keeper);
}

}  // namespace
