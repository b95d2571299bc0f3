#pragma once
// Giving back to the system what a large piece of work used. glibc's
// allocator serves a block of 128 KiB or more with pages of its own, but
// raises that bound to the size of every such block freed (up to 32 MiB),
// and the bound for shrinking a heap with it: from the second window
// picture on, a picture's buffers came from the heap of the thread that took
// it, which kept what it had grown to for the rest of the run.
// Header-only: the OCR program uses it and links nothing else of ours.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace core {

inline constexpr int kOwnPagesFromBytes = 1 << 20;

// From now on every block of 1 MiB or more gets pages of its own, given back
// when it is freed, whatever was freed before. Called once, early.
inline void give_large_blocks_own_pages() {
#if defined(__GLIBC__)
  (void)mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes);
#endif
}

// Gives the free pages of every heap of the process back; for when a large
// piece of work has let go of its memory (under a millisecond, measured).
inline void return_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

// The memory only this process (or the process `pid`) holds, Private_Clean
// + Private_Dirty, in bytes; none where the system does not say.
inline std::optional<std::uint64_t> private_memory_bytes(std::string_view pid = "self") {
  std::ifstream in("/proc/" + std::string(pid) + "/smaps_rollup");
  std::uint64_t kib = 0;
  int found = 0;
  // "Private_Clean:     1234 kB", under a first line that names the range.
  for (std::string line; std::getline(in, line);) {
    for (const std::string_view key : {"Private_Clean:", "Private_Dirty:"}) {
      if (!line.starts_with(key)) continue;
      kib += std::strtoull(line.c_str() + key.size(), nullptr, 10);
      ++found;
    }
  }
  if (found != 2) return std::nullopt;
  return kib * 1024;
}

}  // namespace core
