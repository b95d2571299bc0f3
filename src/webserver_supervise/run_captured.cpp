#include "webserver_supervise/run_captured.h"

#include <poll.h>

#include <cerrno>

namespace wendle {

core::Result<CapturedRun> run_captured(std::string_view program, const std::vector<std::string>& args,
                                       std::optional<core::EnvBlock> env) {
  core::SpawnOptions options;
  options.program = std::string(program);
  options.args = args;
  options.env = std::move(env);
  options.stdin_mode = core::StdinMode::Null;
  options.stdout_mode = core::OutputMode::Capture;
  options.stderr_mode = core::OutputMode::Capture;
  auto child = core::spawn(options);
  if (!child) return core::fail(child.error());

  core::UniqueFd out_fd = child->take_stdout();
  core::UniqueFd err_fd = child->take_stderr();
  CapturedRun run;
  // Both pipes are read while the program runs: a large output would
  // otherwise block it.
  while (out_fd.valid() || err_fd.valid()) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_fd.valid()) fds[n++] = {out_fd.get(), POLLIN, 0};
    if (err_fd.valid()) fds[n++] = {err_fd.get(), POLLIN, 0};
    int r = ::poll(fds, n, 1000);
    if (r < 0 && errno != EINTR) break;
    if (out_fd.valid() && !core::drain_fd(out_fd.get(), run.out)) out_fd.reset();
    if (err_fd.valid() && !core::drain_fd(err_fd.get(), run.err)) err_fd.reset();
  }
  auto status = child->wait();
  if (!status) return core::fail(status.error().message);
  run.status = *status;
  return run;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace wendle
