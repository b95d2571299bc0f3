#include "webserver_supervise/run_captured.h"

#include <cstdio>

#include "core/runner.h"

namespace wendle {

core::Result<CapturedRun> run_captured(std::string_view program, const std::vector<std::string>& args,
                                       std::optional<core::EnvBlock> env, core::Clock& clock) {
  core::RunOptions options;
  options.env = std::move(env);
  options.limit = kCapturedRunLimit;
  options.clock = &clock;
  auto run = core::run_to_completion(program, args, options);
  if (!run) return core::fail(run.error());
  return CapturedRun{run->status, std::move(run->stdout_text), std::move(run->stderr_text), run->timed_out};
}

std::optional<std::string> read_file_tail(const std::filesystem::path& file, std::uint64_t from, std::uint64_t most) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0;
  std::uint64_t start = from;
  if (ok && static_cast<std::uint64_t>(size) > start + most) start = static_cast<std::uint64_t>(size) - most;
  if (ok && start > static_cast<std::uint64_t>(size)) start = 0;
  ok = ok && std::fseek(f, static_cast<long>(start), SEEK_SET) == 0;
  if (ok) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ok = std::ferror(f) == 0;
  }
  std::fclose(f);
  if (!ok) return std::nullopt;
  return out;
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
