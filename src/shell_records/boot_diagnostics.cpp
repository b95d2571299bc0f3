/*
 * Keeps a JSON record of how far start-up has come and raises an alert when it fails. A new boot
 * first judges the record left by the last one, then fills its own in memory; each later stage or
 * failure changes that record, rewrites the whole file and logs an event. Old and new records
 * share one path, so the old one must be read before the first write. The alert code shares a
 * mutex, a pid and a closed flag between the thread that shows an alert and one that closes it.
 */
#include "shell_records/boot_diagnostics.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>

#include "core/boot_trace.h"
#include "core/file_read.h"
#include "core/file_replace.h"
#include "core/private_files.h"
#include "core/process.h"
#include "core/program_paths.h"
#include "shell_records/said_once.h"
#include "shell_records/shell_event_log.h"

namespace wendle {

namespace {

// The macOS form of the start-up failure alert while it is up.
std::mutex& open_alert_mutex() {
  // Guards both the pid and the closed flag below; take it before touching either.
  static std::mutex m;
  return m;
}
pid_t& open_alert_pid() {
  // Stays -1 while no alert process is listed. A close signals only values above 0, because kill
  // treats 0 and -1 as a process group and as every process it may signal.
  static pid_t pid = -1;
  return pid;
}
// Set by a close: the program is on its way out, and an alert begun
// meanwhile (its process spawned, not listed yet) goes at once.
bool& alerts_closed() {
  static bool closed = false;
  return closed;
}

// A record is a few kilobytes (its output tail included).
constexpr std::size_t kBootRecordReadLimit = 4 * 1024 * 1024;

// Indexed by the value of BootStage, so the order must match the enumerators and a new stage needs
// its name at the same position. The names are also read back from the last boot's file: after a
// rename, an old record with the former name is no longer recognised and yields no previous
// failure.
constexpr std::array<std::string_view, 8> kStageNames = {
    "channel-env-applied", "resource-preflight", "server-script-resolved", "node-binary-resolved",
    "web-server-spawned",  "health-ready",       "window-navigated",       "failed",
};

// An absent value leaves the key out of the object instead of writing null.
void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

// A member of another type, null included, counts as absent, so a damaged record cannot make the
// read throw.
std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  if (auto it = obj.find(key); it != obj.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// The bound itself is excluded: with 65536, a port of 65535 passes and 65536 does not. Negative
// numbers and fractions such as 80.0 are not stored as unsigned by the parser and give none, which
// makes the callers' narrowing casts lossless.
std::optional<std::uint64_t> unsigned_below(const nlohmann::json& obj, const char* key, std::uint64_t bound) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto v = it->get<std::uint64_t>();
  if (v >= bound) return std::nullopt;
  return v;
}

// Makes text fit inside a quoted AppleScript literal. It works character by character, so a
// backslash added for a quote is not escaped again. A newline becomes a space, so the blank line
// before the diagnostic file turns into two spaces in this form of the alert.
std::string escape_applescript(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

}  // namespace

std::string_view boot_stage_name(BootStage stage) { return kStageNames[static_cast<std::size_t>(stage)]; }

// Needs an exact match, case included; an unknown name gives none and not a default stage.
std::optional<BootStage> boot_stage_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStageNames.size(); ++i)
    if (kStageNames[i] == name) return static_cast<BootStage>(i);
  return std::nullopt;
}

std::optional<BootStage> read_boot_stage_value(const nlohmann::json& value) {
  if (value.is_string()) return boot_stage_from_name(value.get_ref<const std::string&>());
  // Besides the plain string, an object with the stage as its only key and null as its value is
  // accepted, so "failed" and {"failed": null} read the same.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return boot_stage_from_name(value.begin().key());
  return std::nullopt;
}

nlohmann::ordered_json previous_boot_failure_to_json(const PreviousBootFailure& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stage"] = boot_stage_name(f.stage);
  if (f.recorded_stage) j["recordedStage"] = boot_stage_name(*f.recorded_stage);
  put_optional(j, "generatedAt", f.generated_at);
  put_optional(j, "code", f.code);
  put_optional(j, "message", f.message);
  put_optional(j, "action", f.action);
  put_optional(j, "diagnosticFile", f.diagnostic_file);
  if (f.web_port) j["webPort"] = *f.web_port;
  if (f.web_server_pid) j["webServerPid"] = *f.web_server_pid;
  return j;
}

// The ordered JSON type keeps keys in the order they are added here. Absent optional values are
// left out, while resources and issues are written even when empty, so a reader finds an array in
// both places.
nlohmann::ordered_json boot_diagnostics_to_json(const BootDiagnostics& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["schemaVersion"] = r.schema_version;
  j["generatedAt"] = r.generated_at;
  put_optional(j, "appVersion", r.app_version);
  put_optional(j, "bundleId", r.bundle_id);
  j["pid"] = r.pid;
  j["webPort"] = r.web_port;
  j["stage"] = boot_stage_name(r.stage);
  if (r.failed_stage) j["failedStage"] = boot_stage_name(*r.failed_stage);
  j["healthUrl"] = r.health_url;
  put_optional(j, "bootId", r.boot_id);
  if (r.web_server_pid) j["webServerPid"] = *r.web_server_pid;
  put_optional(j, "serverRoot", r.server_root);
  put_optional(j, "scriptPath", r.script_path);
  put_optional(j, "nodeBinary", r.node_binary);
  if (r.health_matched_boot_token) j["healthMatchedBootToken"] = *r.health_matched_boot_token;
  put_optional(j, "diagnosticFile", r.diagnostic_file);
  if (r.previous_failure) j["previousFailure"] = previous_boot_failure_to_json(*r.previous_failure);
  j["resources"] = nlohmann::ordered_json::array();
  for (const auto& res : r.resources) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["id"] = res.id;
    e["label"] = res.label;
    e["kind"] = res.kind;
    e["path"] = res.path;
    e["required"] = res.required;
    e["status"] = res.status;
    put_optional(e, "message", res.message);
    j["resources"].push_back(std::move(e));
  }
  j["issues"] = nlohmann::ordered_json::array();
  for (const auto& issue : r.issues) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["severity"] = issue.severity;
    e["code"] = issue.code;
    e["message"] = issue.message;
    put_optional(e, "action", issue.action);
    j["issues"].push_back(std::move(e));
  }
  return j;
}

std::string serialize_boot_diagnostics(const BootDiagnostics& record) {
  // Output text or paths may hold bytes that are not valid UTF-8. The replace handler puts a
  // substitute character there, where the default one would throw and lose the record.
  return boot_diagnostics_to_json(record).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

StoredIssueSummary read_boot_issues(const nlohmann::json& stored) {
  StoredIssueSummary out;
  if (!stored.is_object()) return out;
  auto it = stored.find("issues");
  if (it == stored.end() || !it->is_array() || it->empty()) return out;
  // Only the first issue counts. If it is not an object the summary stays empty, and later issues
  // are not searched.
  const auto& first = it->front();
  if (!first.is_object()) return out;
  out.code = string_member(first, "code");
  out.message = string_member(first, "message");
  out.action = string_member(first, "action");
  return out;
}

std::optional<PreviousBootFailure> judge_previous_boot(std::string_view file_text) {
  // Parsing without exceptions: a cut-off or empty file comes back as discarded and gives none
  // below.
  nlohmann::json stored = nlohmann::json::parse(file_text, nullptr, false);
  if (stored.is_discarded() || !stored.is_object()) return std::nullopt;
  auto version = stored.find("schemaVersion");
  // The type is tested before the value is read, and any schema version but 1 is ignored, since
  // the keys below are known for that version alone.
  if (version == stored.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
    return std::nullopt;
  auto stage_it = stored.find("stage");
  if (stage_it == stored.end()) return std::nullopt;
  const auto recorded = read_boot_stage_value(*stage_it);
  // Reaching WindowNavigated is what counts as a good boot. Any other readable stage is a failure,
  // even without an error on record: a boot that stopped at "web-server-spawned" simply never got
  // further.
  if (!recorded || *recorded == BootStage::WindowNavigated) return std::nullopt;

  PreviousBootFailure f;
  f.recorded_stage = recorded;
  f.stage = *recorded;
  // A reported failure has the stage "failed" and the real place in failedStage. With failedStage
  // "node-binary-resolved", stage becomes that one and recorded_stage stays Failed. If failedStage
  // is missing or unreadable, both keep the recorded stage.
  if (auto failed = stored.find("failedStage"); failed != stored.end())
    if (auto s = read_boot_stage_value(*failed)) f.stage = *s;
  auto issue = read_boot_issues(stored);
  f.generated_at = string_member(stored, "generatedAt");
  f.diagnostic_file = string_member(stored, "diagnosticFile");
  // Code and message fall back separately, so an issue with only a message keeps it and gets the
  // general code. The action has no fallback.
  f.code = issue.code ? issue.code : std::string(kPreviousBootIncompleteCode);
  f.message = issue.message ? issue.message : std::string(kPreviousBootIncompleteMessage);
  f.action = issue.action;
  if (auto port = unsigned_below(stored, "webPort", 65536)) f.web_port = static_cast<std::uint16_t>(*port);
  // The bound is 2 to the power of 32, one more than the largest value the 32-bit field can hold.
  if (auto pid = unsigned_below(stored, "webServerPid", 4294967296ULL))
    f.web_server_pid = static_cast<std::uint32_t>(*pid);
  return f;
}

std::optional<std::filesystem::path> boot_diagnostics_path(const ShellIdentity& app) {
  auto dir = resolve_shell_log_dir(app);
  if (!dir) return std::nullopt;
  return *dir / kBootDiagnosticsFile;
}

BootDiagnostics begin_boot_record(const ShellIdentity& app, std::uint16_t web_port, const core::Clock& clock) {
  BootDiagnostics r;
  const auto path = boot_diagnostics_path(app);
  if (path) {
    // Read here because the first write of the new record replaces this file. A failed read does
    // not stop the boot; it only leaves previous_failure empty.
    if (auto text = core::read_file(*path, kBootRecordReadLimit)) {
      r.previous_failure = judge_previous_boot(*text);
    } else {
      core::report_unread_file(text.error(), "no previous boot to judge");
    }
  }
  r.generated_at = core::epoch_ms_text(clock);
  r.app_version = app.app_version;
  r.bundle_id = app.bundle_id;
  r.pid = static_cast<std::uint32_t>(::getpid());
  r.web_port = web_port;
  // The first stage is set in memory only; nothing reaches the file until a stage is advanced or a
  // failure reported.
  r.stage = BootStage::ChannelEnvApplied;
  r.health_url = fmt::format("http://localhost:{}/api/health", web_port);
  if (path) r.diagnostic_file = path->string();
  return r;
}

// Returns no status, so a record that cannot be written never stops the start-up. Without a log
// folder it does nothing.
void write_boot_diagnostics_file(const ShellIdentity& app, const BootDiagnostics& record) {
  const auto path = boot_diagnostics_path(app);
  if (!path) return;
  // Static, so what has been said is remembered across calls for the whole process.
  static SaidOnce failures;
  // A record that cannot be written is said on standard error, as the
  // launcher would otherwise read a stale stage; once for each cause. A
  // folder that cannot be made is the cause, not the missing file after it.
  core::Status written = core::ensure_private_folders(path->parent_path());
  if (written) {
    // The launcher, the watchers and a reload may write it at the same
    // time; each leaves a whole record.
    written = core::replace_file(*path, serialize_boot_diagnostics(record), 0600);
  }
  if (written) {
    failures.succeeded();
  } else if (failures.first_time(written.error().text())) {
    std::cerr << "boot diagnostics not written to " << path->string() << ": " << written.error() << '\n';
  }
}

// Changes the caller's record in place and then writes it, so values that belong to the stage,
// such as the server pid, must be set in the record before this call to be in the file.
void advance_boot_stage(const ShellIdentity& app, BootDiagnostics& record, BootStage stage, const core::Clock& clock) {
  core::boot_trace(fmt::format("stage {}", boot_stage_name(stage)));
  record.stage = stage;
  record.generated_at = core::epoch_ms_text(clock);
  write_boot_diagnostics_file(app, record);
  nlohmann::json details = nlohmann::json::object();
  details["stage"] = boot_stage_name(stage);
  // The event carries an explicit null for an unknown pid or token match, whereas the file leaves
  // such keys out.
  details["webServerPid"] = record.web_server_pid ? nlohmann::json(*record.web_server_pid) : nlohmann::json(nullptr);
  details["healthMatchedBootToken"] =
      record.health_matched_boot_token ? nlohmann::json(*record.health_matched_boot_token) : nlohmann::json(nullptr);
  write_shell_boot_event(app, record, "info", "desktop-shell-boot-stage", "desktop shell boot stage advanced",
                         std::move(details), clock);
}

void report_boot_failure(const ShellIdentity& app, BootDiagnostics& record, std::string_view code,
                         std::string_view message, const core::Clock& clock) {
  // Copied before the next line overwrites it; otherwise the place of the failure would be lost
  // and both fields would say failed.
  record.failed_stage = record.stage;
  record.stage = BootStage::Failed;
  record.generated_at = core::epoch_ms_text(clock);
  // Appended at the end, so an issue recorded earlier stays first and is the one the next boot
  // reports.
  record.issues.push_back(BootIssue{"error", std::string(code), std::string(message), std::string(kBootFailureAction)});
  write_boot_diagnostics_file(app, record);
  nlohmann::json details = nlohmann::json::object();
  details["code"] = code;
  write_shell_boot_event(app, record, "error", "desktop-shell-boot-failed", message, std::move(details), clock);
}

std::string startup_failure_alert_text(std::string_view message, const std::optional<std::string>& diagnostic_file) {
  if (!diagnostic_file) return std::string(message);
  return fmt::format("{}\n\n诊断文件: {}", message, *diagnostic_file);
}

std::string startup_failure_alert_title(std::string_view product_name) {
  return fmt::format("{} 启动失败", product_name);
}

// Title and text both end up inside quoted literals, so both are escaped; an unescaped quote would
// end the literal early and break the script.
std::string startup_failure_alert_script(std::string_view product_name, std::string_view alert_text) {
  return fmt::format("display alert \"{}\" message \"{}\" as critical",
                     escape_applescript(startup_failure_alert_title(product_name)), escape_applescript(alert_text));
}

platform::MessageDialog startup_failure_dialog(std::string_view product_name, std::string_view alert_text) {
  platform::MessageDialog dialog;
  dialog.title = startup_failure_alert_title(product_name);
  dialog.message = std::string(alert_text);
  dialog.kind = platform::MessageKind::Error;
  dialog.affirmative = "OK";
  return dialog;
}

// Writes to standard error first, so the failure is told even if no alert can be shown. With
// dialogs the platform's message box is used; otherwise an osascript process shows the alert and
// this call blocks until it exits. The mutex is taken in short sections and not across the spawn
// or the wait, so a close can get in at any time.
void show_startup_failure_alert(std::string_view product_name, std::string_view message,
                                const std::optional<std::string>& diagnostic_file, platform::Dialogs* dialogs) {
  const std::string text = startup_failure_alert_text(message, diagnostic_file);
  const std::string line = fmt::format("Startup failure: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (dialogs) {
    (void)dialogs->run_message(startup_failure_dialog(product_name, text));
    return;
  }
  {
    std::lock_guard lock(open_alert_mutex());
    if (alerts_closed()) return;
  }
  core::SpawnOptions options;
  options.program = core::program_path("osascript");
  options.args = {"-e", startup_failure_alert_script(product_name, text)};
  options.stdin_mode = core::StdinMode::Null;
  auto child = core::spawn(options);
  // Without the process there is nothing to show or wait for; the text on standard error remains.
  if (!child) return;
  {
    std::lock_guard lock(open_alert_mutex());
    // Tested again because a close during the spawn found no pid listed and signalled nothing. The
    // child is then ended here, and still waited for and reaped below.
    if (alerts_closed()) {
      (void)child->send_signal(SIGTERM);
    } else {
      open_alert_pid() = child->pid();
    }
  }
  // Waited for without reaping first: while the pid is listed it is surely
  // this child's, so a close never signals a reused number.
  siginfo_t info{};
  // WNOWAIT reports the exit but leaves the child unreaped, so its pid cannot be given to another
  // process yet. An interrupted wait is repeated; any other error ends the loop.
  while (::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(open_alert_mutex());
    // Must come before the final wait, which reaps the child and frees its number for reuse.
    open_alert_pid() = -1;
  }
  (void)child->wait();
}

void close_startup_failure_alert() {
  std::lock_guard lock(open_alert_mutex());
  // Set under the same lock as the pid is read, so an alert is either listed and signalled here or
  // finds the flag when it comes to list itself. The process is not waited for; the thread showing
  // the alert does that.
  alerts_closed() = true;
  if (open_alert_pid() > 0) (void)::kill(open_alert_pid(), SIGTERM);
}

// The flag otherwise stays set for the life of the process, so a test that closed alerts would
// silence the osascript form in later ones.
void reopen_startup_failure_alerts_for_tests() {
  std::lock_guard lock(open_alert_mutex());
  alerts_closed() = false;
}

}  // namespace wendle
