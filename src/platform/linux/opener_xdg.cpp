/*
 * Opens a URL or path by starting an external program with the target as its one argument. Each
 * open checks the target, resolves the program's name to a file and spawns it; success means that
 * the program started, not that it managed to open the target.
 */
#include "platform/linux/opener_xdg.h"

#include "core/process.h"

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

// Returns an empty string when no directory has the program. A name with a slash is returned
// unchecked, so a wrong one shows up only when it is started.
std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current directory: "/usr/bin::/bin" tries "/usr/bin", "." and
    // "/bin" in turn.
    if (dir.empty()) dir.push_back('.');
    std::string candidate = std::move(dir);
    candidate.append("/").append(program);
    struct stat st {};
    // Directories usually pass the X_OK test too, hence the check for a regular file.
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
    // Must come first, as front() below is undefined on an empty view.
    if (target.empty()) return core::fail("Nothing to open");
    // A target is always a URL or a path, never an option of the opener.
    if (target.front() == '-') return core::fail("Refusing to open \"{}\": it reads as an option", target);
    // Program arguments are C strings, so the opener would see the target cut off at the NUL.
    if (target.find('\0') != std::string_view::npos) return core::fail("Refusing to open a target with a NUL byte");
    const std::string program = core::program_path(program_);
    const std::string path = find_program(program);
    if (path.empty()) return core::fail("Failed to run {}: program not found", program);

    // Detached: the opener outlives nothing of ours and is never waited for.
    if (auto started = core::spawn_detached(path, {std::string(target)}); !started)
      return core::fail("Failed to run {}: {}", program, started.error());
    return core::ok();
  }

 private:
  std::string program_;
};

}  // namespace

std::unique_ptr<Opener> make_opener(std::string program) { return std::make_unique<XdgOpener>(std::move(program)); }

}  // namespace platform::linux_gtk
