#pragma once
// Runs a short outside program (lsof, ps, kill) to its end without a time
// limit and hands back its exit status and both outputs, so callers can tell
// "could not run" from "ran and said no".
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/process.h"
#include "core/result.h"

namespace wendle {

struct CapturedRun {
  core::ExitStatus status;
  std::string out;
  std::string err;
};

// The error is the system's text for a program that could not be started or
// waited for.
core::Result<CapturedRun> run_captured(std::string_view program, const std::vector<std::string>& args,
                                       std::optional<core::EnvBlock> env = std::nullopt);

// Invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace wendle
