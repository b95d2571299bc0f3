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

// What the heaps, stacks and other anonymous pages of this process (or the
// process `pid`) hold, "Anonymous" in smaps_rollup, in bytes; none where the
// system does not say. Pages of files are left out: a library's, a model
// file's or a file's just written count as private only while no other
// process maps them, so they came and went by some 15 MiB as another
// recogniser started or ended, and what a piece of work left behind could
// not be told from that.
inline std::optional<std::uint64_t> anonymous_memory_bytes(std::string_view pid = "self") {
  std::ifstream in("/proc/" + std::string(pid) + "/smaps_rollup");
  // "Anonymous:     1234 kB", under a first line that names the range.
  constexpr std::string_view key = "Anonymous:";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
  }
  return std::nullopt;
}

}  // namespace core
