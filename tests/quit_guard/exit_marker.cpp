// Preloaded into the real program: leaves "<WENDLE_EXIT_MARKER>.<pid>" when
// the process ends through exit(), which runs exit handlers and static
// destructors; an end through _exit() leaves nothing. The marker lists every
// thread still in the process then, one a line: "<started-by> <name>", where
// started-by is "main" for the main thread, "program" for a thread the
// program's own code started (through std::thread or directly) and
// "library" for one a library started (GLib, the graphics driver, the web
// engine, a sanitizer's run time); "other" for one it did not see start.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The program's own code: the segments of the executable.
std::uintptr_t g_program_low = 0, g_program_high = 0;

int find_program(dl_phdr_info* info, std::size_t, void*) {
  // The executable comes first.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t low = info->dlpi_addr + ph.p_vaddr, high = low + ph.p_memsz;
    if (g_program_low == 0 || low < g_program_low) g_program_low = low;
    if (high > g_program_high) g_program_high = high;
  }
  return 1;
}

bool in_program(const void* address) {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  return a >= g_program_low && a < g_program_high;
}

// A sanitizer's run time is linked into the executable: its wrapper of
// pthread_create is what every start by the program or a library goes
// through, while the run time's own threads start without it.
bool g_sanitized = false;

bool is_wrapper(const Dl_info& info) { return info.dli_sname && std::strstr(info.dli_sname, "pthread_create"); }

// The C and C++ run times only pass the start on: whoever called them
// started the thread.
bool is_run_time(const Dl_info& info) {
  return info.dli_fname && (std::strstr(info.dli_fname, "libstdc++") || std::strstr(info.dli_fname, "libc.so") ||
                            std::strstr(info.dli_fname, "libpthread"));
}

const char* starter() {
  void* frames[24];
  const int n = ::backtrace(frames, 24);
  Dl_info self{};
  ::dladdr(reinterpret_cast<void*>(&starter), &self);
  bool wrapped = false;
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0) return "other";
    if (info.dli_fbase == self.dli_fbase) continue;  // this library
    if (is_wrapper(info)) {
      wrapped = true;
      continue;
    }
    if (is_run_time(info)) continue;
    if (!in_program(frames[i])) return "library";
    return g_sanitized && !wrapped ? "library" : "program";
  }
  return "other";
}

constexpr int kMostThreads = 4096;
struct Started {
  std::atomic<pid_t> tid{0};
  const char* by = nullptr;
};
Started g_started[kMostThreads];
std::atomic<int> g_count{0};

struct Start {
  void* (*routine)(void*);
  void* arg;
  const char* by;
};

void* run_started(void* data) {
  Start start = *static_cast<Start*>(data);
  delete static_cast<Start*>(data);
  const int slot = g_count.fetch_add(1);
  if (slot < kMostThreads) {
    g_started[slot].by = start.by;
    g_started[slot].tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  }
  return start.routine(start.arg);
}

const char* started_by(pid_t tid) {
  if (tid == ::getpid()) return "main";
  const int count = g_count.load();
  for (int i = 0; i < count && i < kMostThreads; ++i)
    if (g_started[i].tid.load() == tid) return g_started[i].by;
  return "other";
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  auto* start = new (std::nothrow) Start{routine, arg, starter()};
  if (!start) return next(thread, attr, routine, arg);
  const int made = next(thread, attr, run_started, start);
  if (made != 0) delete start;
  return made;
}

__attribute__((constructor)) static void find_the_program() {
  ::dl_iterate_phdr(find_program, nullptr);
  g_sanitized = ::dlsym(RTLD_DEFAULT, "__interceptor_pthread_create") != nullptr;
}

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
      if (n <= 0) continue;
      char line[128];
      const int len = std::snprintf(line, sizeof line, "%s %s", started_by(std::atoi(entry->d_name)), name);
      if (len > 0 && ::write(fd, line, static_cast<std::size_t>(len)) < 0) break;
    }
    ::closedir(tasks);
  }
  ::close(fd);
}
