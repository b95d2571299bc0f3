/*
 * Starts child processes, feeds and drains their pipes, signals them and collects their exit
 * status. spawn() prepares pipes, arguments and environment, then either calls posix_spawn or, for
 * die_with_shell, has a single lasting thread fork. Either way it hands back a Child, whose stored
 * status keeps later waits and signals away from a pid already reaped. spawn_detached() uses none
 * of this state: it forks twice and returns no handle. Both hand-written forks report a failed
 * exec through a close-on-exec pipe.
 */
#include "core/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/file_write.h"
#include "core/thread_name.h"
#include "core/workers.h"

namespace core {
namespace {

std::string errno_text(int err) { return std::string(::strerror(err)); }

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// The first descriptor is the read end, the second the write end. Being close-on-exec from birth,
// neither leaks into a program another thread starts meanwhile.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<UniqueFd> open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  return UniqueFd(fd);
}

// PATH lookup done here rather than by posix_spawnp, which would read PATH
// without the environment lock.
Result<std::string> find_on_path(const std::string& name) {
  const std::string path = env_get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  int last_error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current folder: "/opt/bin::/bin" is tried as "/opt/bin", "." and
    // "/bin".
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    } else if (errno == EACCES) {
      // Remembered while the search goes on; it replaces "no such file" only if no later folder
      // has the program.
      last_error = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(errno_text(last_error));
}

// What a child started by fork needs, prepared before the fork: only
// async-signal-safe calls run in the child.
struct TiedLaunch {
  // These pointers are borrowed from spawn(), whose strings stay alive because
  // LastingSpawner::launch() returns only once the start has succeeded or failed.
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int std_fds[3] = {-1, -1, -1};  // what becomes 0, 1 and 2; -1 keeps it
  const char* cwd = nullptr;
  bool own_process_group = false;
};

// Sends the error number as one int through the report pipe, then leaves by _exit, which neither
// runs exit handlers nor flushes stdio buffers copied from the parent.
[[noreturn]] void fail_in_child(int report, int err) {
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// posix_spawn cannot set the parent-death signal, so this child is forked.
Result<pid_t> fork_tied(const TiedLaunch& launch) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno_text(errno));
  const pid_t parent = ::getpid();
  // No handler of the shell may run in the child before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // The exec itself would reset caught signals, but ignored ones, such as SIGPIPE after
    // ignore_sigpipe(), would stay ignored in the new program. SIGKILL and SIGSTOP cannot be
    // changed.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);
    }
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report[1], errno);
    // The shell may have ended between the fork and the line above.
    if (::getppid() != parent) ::_exit(127);
    for (int target = 0; target < 3; ++target) {
      const int source = launch.std_fds[target];
      if (source < 0) continue;
      // dup2 of a descriptor onto itself does nothing and would leave close-on-exec set, so the
      // flag is then cleared directly.
      const int done = source == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(source, target);
      if (done < 0) fail_in_child(report[1], errno);
    }
    if (launch.own_process_group && ::setpgid(0, 0) != 0) fail_in_child(report[1], errno);
    if (launch.cwd && ::chdir(launch.cwd) != 0) fail_in_child(report[1], errno);
    // Whatever a library opened without close-on-exec must not reach the
    // child; the report pipe stays usable until the exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Signals are unblocked only after the handlers are reset. The mask survives the exec, so
    // without this the program would start with its signals blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(launch.exe, launch.argv, launch.envp);
    fail_in_child(report[1], errno);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(errno_text(fork_error));
  }
  // The write end closes at the exec: this read waits only for the start.
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A whole int means a step up to the exec failed; end of file (n is 0) counts as started. The
  // failed child is reaped here because its pid is handed to nobody.
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(errno_text(exec_error));
  }
  return pid;
}

// The one thread that starts the children that must die with the shell: a
// child's death signal follows the thread that started it, so this thread
// lives as long as the shell. It is owned like every worker, stopped and
// joined after all the others (its end is its children's end).
class LastingSpawner {
 public:
  static LastingSpawner& instance() {
    static auto* spawner = new LastingSpawner();
    return *spawner;
  }

  // Queues a request and sleeps until the spawner thread has filled in the result. The first call
  // starts that thread; if this fails, started_ stays false and the next call tries again. After
  // the stop, calls are refused with ErrorKind::late.
  Result<pid_t> launch(const TiedLaunch& launch) {
    std::unique_lock lock(mutex_);
    if (stopped_) return fail(ErrorKind::late, "the shell is shutting down");
    if (!started_) {
      WorkerOptions options;
      options.last = true;
      options.on_stop = [this] {
        {
          std::lock_guard stop_lock(mutex_);
          stopped_ = true;
        }
        wake_.notify_all();
      };
      if (auto began = workers().start("child-spawner", [this] { run(); }, std::move(options)); !began)
        return fail(began.error());
      started_ = true;
    }
    // The request lives on this stack and the queue holds only its address, which stays valid
    // because the wait below ends only when the result is there.
    Request request{&launch};
    queue_.push_back(&request);
    wake_.notify_all();
    wake_.wait(lock, [&] { return request.result.has_value(); });
    return std::move(*request.result);
  }

 private:
  struct Request {
    const TiedLaunch* launch;
    std::optional<Result<pid_t>> result;
  };

  // Serves requests in order of arrival. After a stop it still empties the queue before returning,
  // so that no caller is left waiting for a result.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Request* request = queue_.front();
      queue_.pop_front();
      // The fork and the wait for the exec run unlocked, so other callers can queue and on_stop
      // can set its flag meanwhile.
      lock.unlock();
      auto result = fork_tied(*request->launch);
      lock.lock();
      request->result = std::move(result);
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request*> queue_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }
bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw) && WCOREDUMP(raw); }

// A raw status of 256 gives "exit status: 1"; 139 is signal 11 with the core flag and gives
// "signal: 11 (SIGSEGV) (core dumped)".
std::string ExitStatus::describe() const {
  if (exited()) return "exit status: " + std::to_string(code());
  if (signaled()) {
    std::string text = "signal: " + std::to_string(signal());
    if (const char* abbrev = ::sigabbrev_np(signal()); abbrev != nullptr) {
      text += " (SIG";
      text += abbrev;
      text += ")";
    }
    if (core_dumped()) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(raw);
}

// The source is left with pid -1 and no status, so waits on it fail with ECHILD and signals are
// refused; a plain copy would leave two objects claiming one process.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_leader_(std::exchange(o.group_leader_, false)),
      status_(std::exchange(o.status_, std::nullopt)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    group_leader_ = std::exchange(o.group_leader_, false);
    status_ = std::exchange(o.status_, std::nullopt);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

namespace {

Error wait_error(int err) { return Error(err == ECHILD ? ErrorKind::missing : ErrorKind::other, errno_text(err)); }

}  // namespace

// Asks without blocking; an empty optional means the child still runs. Once reaped, its status is
// kept and returned by later calls here and in wait(), as a second waitpid could not get it again.
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(wait_error(ECHILD));
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int err = errno;
    return std::unexpected(wait_error(err));
  }
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = ExitStatus{st};
  return status_;
}

// Blocks until the child ends. With captured output the pipes must be drained as well, or a child
// stuck on a full pipe never ends.
Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(wait_error(ECHILD));
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int err = errno;
    return std::unexpected(wait_error(err));
  }
  status_ = ExitStatus{st};
  return *status_;
}

// Refused once the status is known, since the kernel may have given the pid to another process. A
// child that ended but was not reaped still holds its pid.
Status Child::send_signal(int sig) {
  if (status_ || pid_ <= 0) return fail("process {} has already been reaped", pid_);
  if (::kill(pid_, sig) != 0) return fail(errno_text(errno));
  return ok();
}

// A negative pid addresses the group whose id is that pid, and only a child spawned with
// own_process_group is known to have one.
Status Child::signal_group(int sig) {
  if (!group_leader_) return fail("process {} does not lead a process group of its own", pid_);
  if (status_ || pid_ <= 0) return fail("process {} has already been reaped", pid_);
  if (::kill(-pid_, sig) != 0) return fail(errno_text(errno));
  return ok();
}

// Writes all of `data`, blocking while the pipe is full, and leaves the pipe open: the child sees
// the end of its input only after stdin_ is closed.
Status Child::write_stdin(std::string_view data) {
  if (!stdin_.valid()) return fail("child stdin pipe missing");
  // A child that closed its input must cost an EPIPE, not the process,
  // whatever the process's SIGPIPE disposition.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int error = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(stdin_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The failed write can leave SIGPIPE pending for this thread, and restoring the old mask would
  // deliver it, so it is taken out first. If the caller already had it blocked, a pending one may
  // be the caller's and stays.
  if (error == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (error != 0) return fail(errno_text(error));
  return ok();
}

Result<Child> spawn(const SpawnOptions& options) {
  if (options.program.empty()) return fail(errno_text(ENOENT));
  FileActions actions;
  Child child;
  // Descriptors that only the child needs; closed here once it has started.
  UniqueFd child_stdin, child_stdout, child_stderr, output_file;

  switch (options.stdin_mode) {
    case StdinMode::Inherit:
      break;
    case StdinMode::Null: {
      auto fd = open_null(O_RDONLY);
      if (!fd) return fail(fd.error());
      child_stdin = std::move(*fd);
      break;
    }
    case StdinMode::Pipe: {
      auto p = make_pipe();
      if (!p) return fail(p.error());
      child_stdin = std::move(p->first);
      child.stdin_ = std::move(p->second);
      break;
    }
  }

  if (options.stdout_mode == OutputMode::AppendFile || options.stderr_mode == OutputMode::AppendFile) {
    // Never a named pipe or a device: the spawn would wait on it.
    auto fd = open_file_for_writing(options.output_file, WriteAccess::append, 0666, LastLink::follow);
    if (!fd) return fail(fd.error());
    output_file = std::move(*fd);
  }

  auto prepare_output = [&](OutputMode mode, UniqueFd& child_end, UniqueFd& parent_end) -> Status {
    switch (mode) {
      case OutputMode::Inherit:
        return ok();
      case OutputMode::Null: {
        auto fd = open_null(O_WRONLY);
        if (!fd) return fail(fd.error());
        child_end = std::move(*fd);
        return ok();
      }
      case OutputMode::Capture: {
        // Only the read end is made non-blocking, as drain_fd() needs; the child's writes still
        // block. Our copy of the write end must close after the start, or the reader would never
        // see end of file.
        auto p = make_pipe();
        if (!p) return fail(p.error());
        ::fcntl(p->first.get(), F_SETFL, ::fcntl(p->first.get(), F_GETFL) | O_NONBLOCK);
        parent_end = std::move(p->first);
        child_end = std::move(p->second);
        return ok();
      }
      case OutputMode::AppendFile:
        return ok();
    }
    return ok();
  };
  if (auto s = prepare_output(options.stdout_mode, child_stdout, child.stdout_); !s) return fail(s.error());
  if (auto s = prepare_output(options.stderr_mode, child_stderr, child.stderr_); !s) return fail(s.error());

  // dup2 onto 0..2 clears close-on-exec on the copy only.
  if (child_stdin) posix_spawn_file_actions_adddup2(&actions.fa, child_stdin.get(), 0);
  // When both outputs append, 1 and 2 become copies of one descriptor. A negative number means the
  // child keeps the descriptor it inherits.
  const int out_fd = options.stdout_mode == OutputMode::AppendFile ? output_file.get() : child_stdout.get();
  const int err_fd = options.stderr_mode == OutputMode::AppendFile ? output_file.get() : child_stderr.get();
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions.fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions.fa, err_fd, 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions.fa, options.cwd->c_str());
  // Whatever a library opened without close-on-exec must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);

  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // An exec keeps ignored signals ignored and the mask as it was, so the new program is given
  // default actions and nothing blocked.
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<std::string> argv_store;
  argv_store.reserve(options.args.size() + 1);
  argv_store.push_back(options.program);
  for (const auto& a : options.args) argv_store.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only after the last string is stored: a growing vector moves its strings,
  // and short ones keep their text inside the object.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store = options.env ? options.env->entries() : EnvBlock::inherit().entries();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string exe = options.program;
  // A name with a slash is used as it stands. A PATH in options.env does not change where the
  // program is found.
  if (exe.find('/') == std::string::npos) {
    auto found = find_on_path(exe);
    if (!found) return fail(found.error());
    exe = std::move(*found);
  }
  if (options.die_with_shell) {
    TiedLaunch launch;
    launch.exe = exe.c_str();
    launch.argv = argv.data();
    launch.envp = envp.data();
    launch.std_fds[0] = child_stdin.get();
    launch.std_fds[1] = out_fd;
    launch.std_fds[2] = err_fd;
    if (options.cwd) launch.cwd = options.cwd->c_str();
    launch.own_process_group = options.own_process_group;
    auto launched = LastingSpawner::instance().launch(launch);
    if (!launched) return fail(launched.error());
    child.pid_ = *launched;
    child.group_leader_ = options.own_process_group;
    return child;
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions.fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) return fail(errno_text(rc));
  child.pid_ = pid;
  child.group_leader_ = options.own_process_group;
  return child;
}

// A short-lived intermediate child forks the real one and exits, so the program is adopted by init
// or a subreaper and the caller never has to reap it. The result tells only whether it started.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    // Looked up before the fork: only async-signal-safe calls run after it.
    path.clear();
    const char* env_path = ::getenv("PATH");
    std::string_view dirs = env_path && *env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
      const auto colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + program;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        path = std::move(candidate);
        break;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
    if (path.empty()) return fail(errno_text(ENOENT));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno_text(errno));
  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(errno_text(err));
  }
  if (intermediate == 0) {
    ::close(report[0]);
    const pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // If the caller had 0, 1 or 2 closed, open may return one of those numbers, which must then
      // stay open.
      if (null > 2) ::close(null);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(path.c_str(), argv.data());
    const int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  // The write end closes on exec or exit: this read waits only for the start.
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A failed second fork shows as exit code 1 of the intermediate; its errno is not passed on, so
  // EAGAIN stands for it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(errno_text(EAGAIN));
  if (n == static_cast<ssize_t>(sizeof exec_error)) return fail(errno_text(exec_error));
  return ok();
}

// Appends to `out` what can be read now. True means the pipe is empty but still open, false means
// end of file or a read error. The descriptor must be non-blocking, or the last read would wait
// for more.
bool drain_fd(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace core
