#pragma once
// Helper programs of display tests (xdotool, a window manager, a compositing
// manager): run to their end for their output, or started and stopped.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/runner.h"

namespace testing_support {

// The program's trimmed output, or the runner's error in angle brackets.
inline std::string run_program(std::vector<std::string> args) {
  const std::string program = args.front();
  args.erase(args.begin());
  auto out = core::run_command_with_timeout(program, args, 60);
  return out ? *out : "<" + out.error().text() + ">";
}

// Started in a child of its own; stop_program ends it and waits for it.
inline pid_t start_program(std::vector<std::string> argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

inline void stop_program(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace testing_support
