// Preloaded into the real program: leaves "<WENDLE_EXIT_MARKER>.<pid>" when
// the process ends through exit(), which runs exit handlers and static
// destructors; an end through _exit() leaves nothing. The marker lists the
// name of every thread still in the process then, one a line.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

__attribute__((destructor)) static void leave_exit_marker() {
  const char* base = std::getenv("WENDLE_EXIT_MARKER");
  if (base == nullptr) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s.%d", base, static_cast<int>(::getpid()));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      char comm_path[512];
      std::snprintf(comm_path, sizeof comm_path, "/proc/self/task/%s/comm", entry->d_name);
      char name[64] = {0};
      const int comm = ::open(comm_path, O_RDONLY | O_CLOEXEC);
      if (comm < 0) continue;
      const ssize_t n = ::read(comm, name, sizeof name - 1);
      ::close(comm);
      if (n > 0 && ::write(fd, name, static_cast<std::size_t>(n)) < 0) break;
    }
    ::closedir(tasks);
  }
  ::close(fd);
}
