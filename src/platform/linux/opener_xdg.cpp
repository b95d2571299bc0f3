#include "platform/linux/opener_xdg.h"

#include "core/program_paths.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform::linux_gtk {
namespace {

std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir.push_back('.');
    std::string candidate = std::move(dir);
    candidate.append("/").append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program) : program_(std::move(program)) {}

  core::Status open(std::string_view target) override {
    if (target.empty()) return core::fail("Nothing to open");
    // A target is always a URL or a path, never an option of the opener.
    if (target.front() == '-') return core::fail("Refusing to open \"{}\": it reads as an option", target);
    if (target.find('\0') != std::string_view::npos) return core::fail("Refusing to open a target with a NUL byte");
    const std::string program = core::program_path(program_);
    const std::string path = find_program(program);
    if (path.empty()) return core::fail("Failed to run {}: program not found", program);

    const std::string arg(target);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return core::fail("Failed to run {}: {}", program, std::strerror(errno));

    // Everything the children touch is prepared before fork: only
    // async-signal-safe calls run between fork and exec.
    const pid_t child = ::fork();
    if (child < 0) {
      const int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return core::fail("Failed to run {}: {}", program, std::strerror(err));
    }
    if (child == 0) {
      ::close(report[0]);
      ::setsid();
      const pid_t grandchild = ::fork();
      if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2) ::close(null);
      }
      ::execv(path.c_str(), argv.data());
      const int err = errno;
      ssize_t ignored = ::write(report[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return core::fail("Failed to run {}: could not start it detached", program);
    if (n == static_cast<ssize_t>(sizeof exec_error))
      return core::fail("Failed to run {}: {}", program, std::strerror(exec_error));
    return core::ok();
  }

 private:
  std::string program_;
};

}  // namespace

std::unique_ptr<Opener> make_opener(std::string program) { return std::make_unique<XdgOpener>(std::move(program)); }

}  // namespace platform::linux_gtk
