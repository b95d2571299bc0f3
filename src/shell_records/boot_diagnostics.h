#pragma once
// The boot record: how far the last launch of the web server got, written
// pretty-printed to "desktop-shell-boot-latest.json" in the shell log folder
// at every change, plus the summary of a previous launch that never reached
// the main window's navigation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "shell_records/shell_identity.h"
#include "platform/dialogs.h"

namespace wendle {

enum class BootStage : std::uint8_t {
  ChannelEnvApplied = 0,
  ResourcePreflight = 1,
  ServerScriptResolved = 2,
  NodeBinaryResolved = 3,
  WebServerSpawned = 4,
  HealthReady = 5,
  WindowNavigated = 6,
  Failed = 7,
};

inline constexpr std::string_view kBootDiagnosticsFile = "desktop-shell-boot-latest.json";
inline constexpr std::string_view kPreviousBootIncompleteCode = "desktop-shell-previous-boot-incomplete";
inline constexpr std::string_view kPreviousBootIncompleteMessage =
    "Previous desktop shell launch did not reach renderer navigation.";
inline constexpr std::string_view kBootFailureAction = "检查桌面包 resources 与 webServer 启动日志";

// "channel-env-applied", ..., "failed".
std::string_view boot_stage_name(BootStage stage);
std::optional<BootStage> boot_stage_from_name(std::string_view name);
// A JSON string holding a stage name, or the one-member object
// {"<name>": null}; anything else is nothing.
std::optional<BootStage> read_boot_stage_value(const nlohmann::json& value);

struct BootResource {
  std::string id;
  std::string label;
  std::string kind;  // "web-server", "renderer", "runtime", "native-module", "resource"
  std::string path;
  bool required = false;
  std::string status;  // "present", "missing", "not-executable"
  std::optional<std::string> message;
};

struct BootIssue {
  std::string severity;
  std::string code;
  std::string message;
  std::optional<std::string> action;
};

struct PreviousBootFailure {
  BootStage stage = BootStage::ChannelEnvApplied;
  std::optional<BootStage> recorded_stage;
  std::optional<std::string> generated_at;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> action;
  std::optional<std::string> diagnostic_file;
  std::optional<std::uint16_t> web_port;
  std::optional<std::uint32_t> web_server_pid;
};

struct BootDiagnostics {
  std::uint8_t schema_version = 1;
  std::string generated_at;
  std::optional<std::string> app_version;
  std::optional<std::string> bundle_id;
  std::uint32_t pid = 0;
  std::uint16_t web_port = 0;
  BootStage stage = BootStage::ChannelEnvApplied;
  std::optional<BootStage> failed_stage;
  std::string health_url;
  std::optional<std::string> boot_id;
  std::optional<std::uint32_t> web_server_pid;
  std::optional<std::string> server_root;
  std::optional<std::string> script_path;
  std::optional<std::string> node_binary;
  std::optional<bool> health_matched_boot_token;
  std::optional<std::string> diagnostic_file;
  std::optional<PreviousBootFailure> previous_failure;
  std::vector<BootResource> resources;
  std::vector<BootIssue> issues;
};

// Members in file order, absent optionals left out.
nlohmann::ordered_json boot_diagnostics_to_json(const BootDiagnostics& record);
nlohmann::ordered_json previous_boot_failure_to_json(const PreviousBootFailure& failure);
// Two-space pretty print, no trailing newline.
std::string serialize_boot_diagnostics(const BootDiagnostics& record);

// The first stored issue's code, message and action, where each is a string.
struct StoredIssueSummary {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> action;
};
StoredIssueSummary read_boot_issues(const nlohmann::json& stored);

// Judges the text of the previous boot file: a summary when that launch
// failed or stopped before "window-navigated", else nothing.
std::optional<PreviousBootFailure> judge_previous_boot(std::string_view file_text);

// The boot file's path in the shell log folder.
std::optional<std::filesystem::path> boot_diagnostics_path(const ShellIdentity& app);

// A new record for this process at stage "channel-env-applied", carrying the
// previous launch's failure read from the current file. Writes nothing.
BootDiagnostics begin_boot_record(const ShellIdentity& app, std::uint16_t web_port,
                                  const core::Clock& clock = core::real_clock());

// Replaces the boot file with the record (atomically); errors are ignored.
void write_boot_diagnostics_file(const ShellIdentity& app, const BootDiagnostics& record);

// Moves to `stage`, rewrites the file, records "desktop-shell-boot-stage".
void advance_boot_stage(const ShellIdentity& app, BootDiagnostics& record, BootStage stage,
                        const core::Clock& clock = core::real_clock());

// Marks the record failed with an issue, rewrites the file, records
// "desktop-shell-boot-failed".
void report_boot_failure(const ShellIdentity& app, BootDiagnostics& record, std::string_view code,
                         std::string_view message, const core::Clock& clock = core::real_clock());

// The alert's text: the message, and with a path an empty line and
// "诊断文件: {path}".
std::string startup_failure_alert_text(std::string_view message, const std::optional<std::string>& diagnostic_file);
// "{product} 启动失败".
std::string startup_failure_alert_title(std::string_view product_name);
// The AppleScript for osascript -e, the text escaped for a string literal.
std::string startup_failure_alert_script(std::string_view product_name, std::string_view alert_text);
// The Linux form: a critical message dialog with the same title and text.
platform::MessageDialog startup_failure_dialog(std::string_view product_name, std::string_view alert_text);

// Prints "Startup failure: {}" and shows a blocking critical alert; returns
// when it is dismissed or could not be shown. With the platform's dialogs
// (the Linux desktop) it is a modal message dialog; without them it is the
// macOS form, osascript from the program-path table.
void show_startup_failure_alert(std::string_view product_name, std::string_view message,
                                const std::optional<std::string>& diagnostic_file,
                                platform::Dialogs* dialogs = nullptr);

// Closes the macOS form of that alert when it is up, so that the program's
// end does not wait for the user; any thread. It stays closed: an alert
// begun later, or being opened meanwhile, goes at once. (The platform's
// dialogs close themselves when the loop is told to end.)
void close_startup_failure_alert();
// Lets alerts show again after a close, for tests that go on in the same
// process.
void reopen_startup_failure_alerts_for_tests();

}  // namespace wendle
