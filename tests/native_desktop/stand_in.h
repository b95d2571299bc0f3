#pragma once
// Stand-in programs for the macOS tools: small shell scripts that answer by
// their arguments and log every call, one line per call.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testing_support {

struct StandInAnswer {
  std::string pattern;  // a shell `case` pattern over "$*"; blanks match blanks
  std::string out;      // printed as is
  int status = 0;
  std::string err;      // printed to standard error
};

inline std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Writes `dir/name`; a call that no pattern matches exits 1 quietly.
inline std::string write_stand_in(const std::filesystem::path& dir, std::string_view name,
                                            const std::vector<StandInAnswer>& answers) {
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + sh_quote((dir / (std::string(name) + ".log")).string()) +
                       "\ncase \"$*\" in\n";
  for (const auto& a : answers) {
    std::string pattern;
    for (char c : a.pattern) {
      if (c == ' ') pattern += '\\';
      pattern.push_back(c);
    }
    script += "  " + pattern + ")\n";
    if (!a.err.empty()) script += "    printf '%s' " + sh_quote(a.err) + " >&2\n";
    script += "    printf '%s' " + sh_quote(a.out) + "\n    exit " + std::to_string(a.status) + ";;\n";
  }
  script += "  *) exit 1;;\nesac\n";
  const auto path = dir / name;
  write_file(path, script);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// Everything the stand-in was called with, in call order ("$*" per call).
inline std::string stand_in_log(const std::filesystem::path& dir, std::string_view name) {
  return read_file(dir / (std::string(name) + ".log"));
}

}  // namespace testing_support
