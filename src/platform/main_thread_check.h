#pragma once
// A step that must run on the main thread says so at its top: in a Debug or
// sanitizer build, one reached from another thread stops the program there,
// naming the step, instead of racing the toolkit or the state the main
// thread owns. Other builds check nothing.
#include <cstdio>
#include <cstdlib>

namespace platform::detail {

[[noreturn]] inline void ran_off_main_thread(const char* step, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: %s ran off the main thread\n", file, line, step);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::detail

// `on_main` tells whether the caller is on the main thread
// (`app.on_main_thread()`); it is not evaluated where the check is off.
#ifdef NDEBUG
#define WENDLE_ASSERT_MAIN_THREAD(on_main) ((void)0)
#else
#define WENDLE_ASSERT_MAIN_THREAD(on_main) \
  ((on_main) ? (void)0 : ::platform::detail::ran_off_main_thread(__func__, __FILE__, __LINE__))
#endif
