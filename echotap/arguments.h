#pragma once
#include <optional>
#include <string>
#include <vector>

#include "echotap/result.h"

namespace echotap {

inline constexpr const char* kUsage =
    "usage: echotap --upstream-fifo <path> --downstream-fifo <path> [--input-device <name>]";

struct Arguments {
  std::string upstreamFifoPath;
  std::string downstreamFifoPath;
  std::optional<std::string> inputDeviceName;

  // `argv[0]` is the program's own name. The error is the usage text.
  static Result<Arguments> parse(const std::vector<std::string>& argv);
};

// Trims Unicode white space and newlines from both ends.
std::string trim_whitespace(std::string_view text);

}  // namespace echotap
