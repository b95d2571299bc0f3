#pragma once
#include <optional>
#include <string>

namespace wendle {

struct WaitStatusReading {
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::optional<std::string> signal_name;
};

// From a raw wait status: ended by a signal, ended normally, or stopped.
WaitStatusReading signal_display_name(int raw_status);

std::string signal_name(int signal);

// "killed-by-signal", "exited-nonzero" or "exited-zero-unrequested".
std::string exit_cause(const WaitStatusReading& reading);

}  // namespace wendle
