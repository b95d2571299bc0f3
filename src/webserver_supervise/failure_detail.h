#pragma once
// What a failed handshake's boot issue says below the error itself: the web
// port, and the last lines the server wrote to its output log during this
// launch (where a port clash or a crash usually names its cause).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell_records/boot_diagnostics.h"

namespace wendle {

inline constexpr std::size_t kFailureDetailLines = 12;

// The last `lines` lines of the file from byte `from` on (at most the last
// 16 KiB), invalid UTF-8 replaced, without the final line break; nothing
// when the file cannot be read or nothing was written after `from`.
std::optional<std::string> output_tail(const std::filesystem::path& file, std::uint64_t from,
                                       std::size_t lines = kFailureDetailLines);

// "{error}\n\nWeb port: {port}" and, when the log holds output of this
// launch, "\nLast lines of {log}:\n{lines}".
std::string with_handshake_failure_detail(std::string_view error, std::uint16_t port,
                                          const std::optional<std::filesystem::path>& log, std::uint64_t log_start);

// What a user on Linux can do about the failed launch `boot` records, as one
// line below the error: install Node.js when the runtime is missing or
// cannot be started, choose another port when the web port is held. Nothing
// for the other failures.
std::optional<std::string> linux_startup_failure_hint(const BootDiagnostics& boot);

}  // namespace wendle
