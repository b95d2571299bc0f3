/*
 * Builds the text shown for a failed web-server start: the error with the port and the end of the
 * server's log, and separately a hint for failures the user can mend. The caller supplies the log
 * offset of this launch, which keeps the output of earlier ones out. The hint rests on the last
 * recorded boot issue alone.
 */
#include "webserver_supervise/failure_detail.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "webserver_supervise/run_captured.h"

namespace wendle {
namespace {

constexpr std::uint64_t kTailBytes = 16 * 1024;

// A failed preflight may concern other resources, so it counts only when a required runtime is not
// present. A failed launch is told by how its message begins; rewording that message where it is
// written would silently lose the hint.
bool runtime_unusable(const BootDiagnostics& boot, const BootIssue& issue) {
  if (issue.code == "desktop-shell-resource-preflight-failed") {
    for (const auto& r : boot.resources)
      if (r.kind == "runtime" && r.required && r.status != "present") return true;
    return false;
  }
  // The spawn itself failed: the runtime could not be executed.
  return issue.code == "desktop-shell-webserver-launch-failed" && issue.message.starts_with("Failed to start web server at ");
}

}  // namespace

std::optional<std::string> output_tail(const std::filesystem::path& file, std::uint64_t from, std::size_t lines) {
  // A log rotated or cut since the launch: only what is there now.
  const auto raw = read_file_tail(file, from, kTailBytes);
  if (!raw) return std::nullopt;

  // Owns the bytes that the views in `kept` point to, so it must live until they are joined.
  const std::string text = lossy_utf8(*raw);
  std::string_view rest = text;
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  std::vector<std::string_view> kept;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    kept.push_back(line);
    // Keeps a sliding window: with `lines` 2, "a", "b", "c" ends as "b", "c". With 0 each line is
    // dropped again and the result is nothing.
    if (kept.size() > lines) kept.erase(kept.begin());
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (kept.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(kept, "\n"));
}

std::string with_handshake_failure_detail(std::string_view error, std::uint16_t port,
                                          const std::optional<std::filesystem::path>& log, std::uint64_t log_start) {
  std::string out = fmt::format("{}\n\nWeb port: {}", error, port);
  if (log) {
    // A log without usable output is left out entirely, its path included.
    if (auto tail = output_tail(*log, log_start)) out += fmt::format("\nLast lines of {}:\n{}", log->string(), *tail);
  }
  return out;
}

std::optional<std::string> linux_startup_failure_hint(const BootDiagnostics& boot) {
  if (boot.issues.empty()) return std::nullopt;
  const BootIssue& issue = boot.issues.back();
  if (issue.code == "desktop-shell-port-occupied") {
    return std::string(
        "To use another port, set KEELWORK_WEB_PORT, for example: KEELWORK_WEB_PORT=8181 bash scripts/run.sh "
        "(pages get the shell's commands on ports 8180-8189)");
  }
  if (runtime_unusable(boot, issue)) {
    return std::string(
        "The web server runs on Node.js: install it with \"sudo apt-get install nodejs\" (bash scripts/run.sh "
        "installs it)");
  }
  return std::nullopt;
}

}  // namespace wendle
