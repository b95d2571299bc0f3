/*
 * Runs a program to its end with captured output, reads the end of a file and repairs text that is
 * not UTF-8. The first two put a bounded interface over the core helpers.
 */
#include "webserver_supervise/run_captured.h"

#include <algorithm>
#include <cstdint>

#include "core/file_read.h"
#include "core/runner.h"

namespace wendle {

core::Result<CapturedRun> run_captured(std::string_view program, const std::vector<std::string>& args,
                                       std::optional<core::EnvBlock> env, core::Clock& clock) {
  core::RunOptions options;
  options.env = std::move(env);
  options.limit = kCapturedRunLimit;
  options.clock = &clock;
  auto run = core::run_to_completion(program, args, options);
  // Only a failure of the run itself is an error; exit status and timed_out are the caller's to
  // check.
  if (!run) return core::fail(run.error());
  return CapturedRun{run->status, std::move(run->stdout_text), std::move(run->stderr_text), run->timed_out};
}

std::optional<std::string> read_file_tail(const std::filesystem::path& file, std::uint64_t from, std::uint64_t most) {
  // size_t may be narrower than 64 bits, so the limit is capped before the cast.
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(most, SIZE_MAX));
  auto part = core::read_file_tail(file, limit, from);
  // A file cut below `from` since: whatever it holds now.
  if (part && part->size < from) part = core::read_file_tail(file, limit);
  if (!part) {
    core::report_unread_file(part.error(), "no output shown");
    return std::nullopt;
  }
  return std::move(part->text);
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
      // Just one byte is skipped, so what follows a broken lead survives: E4 41 becomes U+FFFD and
      // "A".
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace wendle
