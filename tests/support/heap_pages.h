#pragma once
// Free pages that glibc's heap keeps: blocks below its bound for pages of
// their own, freed under a block that stays, merge into a free stretch that
// no free() gives back; only a trim does. Not with a sanitizer's allocator,
// which is another.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/memory_return.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WENDLE_TEST_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define WENDLE_TEST_OWN_ALLOCATOR 1
#endif
#endif

namespace testing_support {

inline constexpr bool kGlibcHeap =
#if defined(__GLIBC__) && !defined(WENDLE_TEST_OWN_ALLOCATOR)
    true;
#else
    false;
#endif

inline constexpr std::size_t kMib = 1024 * 1024;

inline std::size_t anonymous_bytes() { return static_cast<std::size_t>(core::anonymous_memory_bytes().value_or(0)); }

// Writes the block's pages, where the compiler cannot leave it out.
inline void touch(void* block, std::size_t bytes) {
  std::memset(block, 1, bytes);
  asm volatile("" : : "r"(block) : "memory");
}

// Leaves `bytes` of touched, freed pages in the calling thread's heap, under
// the block it returns (freed by the caller at the end).
inline void* leave_free_heap_pages(std::size_t bytes) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<void*> blocks;
  for (std::size_t n = 0; n <= bytes / kBlock; ++n) {
    blocks.push_back(std::malloc(kBlock));
    touch(blocks.back(), kBlock);
  }
  // The last one stays: a small block could come from a free place lower down.
  void* keeper = blocks.back();
  blocks.pop_back();
  for (void* block : blocks) std::free(block);
  return keeper;
}

}  // namespace testing_support
