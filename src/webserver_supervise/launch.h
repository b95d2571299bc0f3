#pragma once
// Starting the web server as the shell's child and proving, by a boot-token
// handshake, that the server answering on the port is that child.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/result.h"
#include "shell_records/boot_diagnostics.h"
#include "webserver_supervise/host.h"

namespace wendle {

inline constexpr std::chrono::seconds kHandshakeDeadline{90};
inline constexpr std::chrono::milliseconds kHandshakeRetryPause{100};
// While nothing listens on the port yet, for the first seconds of the wait.
inline constexpr std::chrono::milliseconds kHandshakeConnectRetryPause{2};
inline constexpr std::chrono::seconds kHandshakeQuickRetryWindow{5};
inline constexpr std::chrono::milliseconds kStalePortSettle{300};
inline constexpr std::uint64_t kStdioLogCap = 5'242'880;
inline constexpr std::string_view kStdioLogFile = "webserver-stdio.log";
// The exit began while the launch ran: the child was stopped and reaped.
inline constexpr std::string_view kLaunchStoppedText = "Web server launch stopped: the application is exiting";
inline constexpr std::chrono::seconds kLaunchStopGrace{1};

struct LaunchedChild {
  core::Child child;
  std::string boot_token;  // never recorded or logged
  // The child's output log and its size at the start: a failed handshake
  // shows what this launch wrote.
  std::optional<std::filesystem::path> output_log;
  std::uint64_t output_log_start = 0;
};

// 32 random bytes as 64 lower-case hex characters, or
// "Failed to obtain boot handshake randomness".
core::Result<std::string> generate_handshake_hex();
// HMAC-SHA-256 of the challenge's characters keyed by the token's, in hex.
std::string boot_proof(std::string_view token, std::string_view challenge);
// True when the health answer's `bootProof` is the proof for `challenge`:
// exactly 64 lower-case hex characters, compared in constant time.
bool health_body_proves(std::string_view body, std::string_view token, std::string_view challenge);

// The processes listening on the TCP port, without this process, in order of
// first appearance.
// `lsof` is given kCapturedRunLimit on `clock`; past it the answer is the
// failure text, and the port is left as it was found.
core::Result<std::vector<std::uint32_t>> list_port_pids(std::uint16_t port, core::Clock& clock = core::real_clock());
std::vector<std::uint32_t> parse_port_pid_lines(std::string_view text, std::uint32_t self_pid);

// The four-line text shown when another process answers on the web port.
std::string port_occupied_text(std::uint16_t port, std::string_view error);
bool is_port_occupied_text(std::string_view text);

// Where the child's output goes: the log path, or nothing to inherit the
// shell's streams. Rotates the log to ".1" when it is over 5 MiB.
std::optional<fs::path> prepare_stdio_log(const WebServerHost& host, const BootDiagnostics& boot);

// A launch that never reached a child fails with kind `in_use` when the port
// stayed held, `missing` when the resource preflight failed, and `other` for
// the rest; the boot record names it by that kind.
core::Result<LaunchedChild> spawn_web_server(const WebServerHost& host, BootDiagnostics& boot);
// Waits up to 90 s for the proof. On failure the child is killed and reaped
// and the boot failure is reported. Between polls it looks for the exit
// (`shutting_down`): then it stops its child (end of input, then SIGKILL
// after kLaunchStopGrace) and answers kLaunchStoppedText without a failure.
core::Result<core::Child> await_boot_handshake(const WebServerHost& host, BootDiagnostics& boot,
                                               LaunchedChild launched);
// The one entry point: launch, then handshake. Every failure is reported in
// the boot record.
core::Result<core::Child> start_web_server_and_wait(const WebServerHost& host, BootDiagnostics& boot);

}  // namespace wendle
