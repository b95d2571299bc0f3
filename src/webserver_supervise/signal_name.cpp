/*
 * Splits a raw wait status into an exit code or a signal, then words that reading as a cause.
 */
#include "webserver_supervise/signal_name.h"

#include <fmt/format.h>

namespace wendle {

std::string signal_name(int signal) {
  switch (signal) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 3: return "SIGQUIT";
    case 6: return "SIGABRT";
    case 8: return "SIGFPE";
    case 9: return "SIGKILL";
    case 11: return "SIGSEGV";
    case 13: return "SIGPIPE";
    case 14: return "SIGALRM";
    case 15: return "SIGTERM";
    default: return fmt::format("signal-{}", signal);
  }
}

WaitStatusReading signal_display_name(int raw_status) {
  // The low seven bits hold the ending signal, 0 after a normal exit: 0x0100 gives exit code 1,
  // 0x0089 gives signal 9 with the core-dump bit masked off.
  int low = raw_status & 0x7f;
  if (low == 0) return {(raw_status >> 8) & 0xff, std::nullopt, std::nullopt};
  if (low == 0x7f) return {};
  return {std::nullopt, low, signal_name(low)};
}

std::string exit_cause(const WaitStatusReading& r) {
  if (r.signal) return "killed-by-signal";
  if (r.exit_code && *r.exit_code != 0) return "exited-nonzero";
  return "exited-zero-unrequested";
}

}  // namespace wendle
