/*
 * Reads the trace target from the environment on first use and keeps that one descriptor for every
 * later mark, which goes out as a single unbuffered write.
 */
#include "core/boot_trace.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/file_write.h"

namespace core {
namespace {

int open_trace() {
  const char* target = std::getenv("WENDLE_BOOT_TRACE");
  if (target == nullptr || *target == '\0') return -1;
  if (std::string_view(target) == "-") return STDERR_FILENO;
  auto fd = open_file_for_writing(target, WriteAccess::append, 0600, LastLink::follow);
  return fd ? fd->release() : -1;
}

int trace_fd() {
  // Initialised once even when threads race here; a failed open is kept as -1 too, so later marks
  // do not retry it.
  static const int fd = open_trace();
  return fd;
}

}  // namespace

bool boot_trace_on() { return trace_fd() >= 0; }

void boot_trace(std::string_view stage) {
  const int fd = trace_fd();
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // One write per line: marks from several threads never interleave.
  const std::string line = fmt::format("boot-trace {}.{:09} {}\n", now.tv_sec, now.tv_nsec, stage);
  // A failed write loses the mark silently.
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
}

}  // namespace core
