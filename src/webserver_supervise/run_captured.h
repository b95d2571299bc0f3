#pragma once
// Runs a short outside program (lsof, ps, kill) to its end, at most for
// kCapturedRunLimit, and hands back its exit status and both outputs, so
// callers can tell "could not run" from "ran and said no". These run on the
// start-up path: a program that hangs (lsof on a stale network mount) must
// not keep the window from ever appearing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/env.h"
#include "core/process.h"
#include "core/result.h"

namespace wendle {

inline constexpr std::chrono::seconds kCapturedRunLimit{10};

struct CapturedRun {
  core::ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the limit
};

// The error is the system's text for a program that could not be started or
// waited for. The limit is measured on `clock`: callers keep the real clock
// (a test's fake clock would run the limit out while the program still
// works) unless a test means to cross the limit quickly.
core::Result<CapturedRun> run_captured(std::string_view program, const std::vector<std::string>& args,
                                       std::optional<core::EnvBlock> env = std::nullopt,
                                       core::Clock& clock = core::real_clock());

// Invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The bytes of `file` from offset `from` to its end, at most the last
// `most` of them; from its start when the file is now shorter than `from`
// (rotated or cut meanwhile). None when it cannot be read.
std::optional<std::string> read_file_tail(const std::filesystem::path& file, std::uint64_t from, std::uint64_t most);

}  // namespace wendle
