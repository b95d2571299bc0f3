// Preloaded into the real program: leaves "<WENDLE_EXIT_MARKER>.<pid>" when
// the process ends through exit(), which runs exit handlers and static
// destructors; an end through _exit() leaves nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

__attribute__((destructor)) static void leave_exit_marker() {
  const char* base = std::getenv("WENDLE_EXIT_MARKER");
  if (base == nullptr) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s.%d", base, static_cast<int>(::getpid()));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}
