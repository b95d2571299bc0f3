#pragma once
// The shell's machine-readable event log: one compact JSON object per line
// of "desktop-shell-events.ndjson" in the shell log folder, keys in
// lexicographic byte order, rotated to ".1" before it would pass 5 MiB.
// Writing never fails for the caller: a record that cannot be stored costs
// one line on standard error.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/result.h"
#include "shell_records/shell_identity.h"

namespace wendle {

struct BootDiagnostics;

inline constexpr std::uint64_t kShellEventLogCap = 5'242'880;
inline constexpr std::string_view kShellEventLogFile = "desktop-shell-events.ndjson";
inline constexpr std::string_view kShellEventSource = "wendle-shell";

// HOME when set and not empty, else the user database's home folder.
std::optional<std::filesystem::path> resolve_home_dir();

// home / "Library/Application Support" / bundle_id / "logs"; nothing is
// created. The identifier is the configured one, not KEELWORK_BUNDLE_ID.
std::optional<std::filesystem::path> resolve_shell_log_dir(const ShellIdentity& app);

// The frame every record carries: schemaVersion 1, source, generatedAt
// (epoch milliseconds as text), level, event and message.
nlohmann::json shell_event_frame(std::string_view level, std::string_view event, std::string_view message,
                                 const core::Clock& clock = core::real_clock());

// The frame plus the application's appVersion, bundleId and channel: the
// base that the process, hotkey and desktop-service records build on.
nlohmann::json shell_app_event_frame(const ShellIdentity& app, std::string_view level, std::string_view event,
                                     std::string_view message, const core::Clock& clock = core::real_clock());

// The sink. Prints the line to standard error, then appends it under the
// process-wide lock, rotating first when the file would pass the cap.
void append_shell_event_line(const ShellIdentity& app, nlohmann::json record);

// Appends one serialised line (no newline) to `path` under the cap: creates
// the parent folder, refuses a line of `cap` bytes or more, rotates to
// "{path}.1" when size + line + 1 would pass the cap. Not locked: the sink
// calls it under the event-log lock. Answers the failure text.
core::Status append_capped_log_line(const std::filesystem::path& path, std::string_view line,
                                    std::uint64_t cap = kShellEventLogCap);

// Basic form: the frame plus `pid`.
void write_shell_event(const ShellIdentity& app, std::string_view level, std::string_view event,
                       std::string_view message, const core::Clock& clock = core::real_clock());

// Boot form: the frame plus stage, appVersion, bundleId, channel, pid and
// webPort from the boot record, and bootId/sessionId, webServerPid and
// details when present.
void write_shell_boot_event(const ShellIdentity& app, const BootDiagnostics& record, std::string_view level,
                            std::string_view event, std::string_view message,
                            std::optional<nlohmann::json> details = std::nullopt,
                            const core::Clock& clock = core::real_clock());

}  // namespace wendle
