/*
 * Starts the web server as a child process and waits until whatever answers on the port proves to
 * be that child. A launch clears stale listeners, finds script and runtime, checks the bundle,
 * prepares log and environment, then spawns. The child gets a random token in its environment; the
 * wait then sends a new challenge with each health request and accepts only the HMAC of that
 * challenge under the token. One BootDiagnostics record is filled along the way. Errors before a
 * child exists are reported by the entry function, later ones by the wait, and an exit of the
 * application by neither.
 */
#include "webserver_supervise/launch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/boot_trace.h"
#include "core/file_write.h"
#include "core/crypto.h"
#include "core/file_replace.h"
#include "core/http_client.h"
#include "core/private_files.h"
#include "core/program_paths.h"
#include "core/text.h"
#include "core/siphash.h"
#include "shell_records/shell_event_log.h"
#include "webserver_supervise/daemon.h"
#include "webserver_supervise/failure_detail.h"
#include "webserver_supervise/health.h"
#include "webserver_supervise/preflight.h"
#include "webserver_supervise/run_captured.h"
#include "webserver_supervise/slots.h"

namespace wendle {
namespace {

// Path bytes need not be valid UTF-8, but the JSON details and messages built from them must be.
std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

void boot_event(const WebServerHost& host, const BootDiagnostics& boot, std::string_view level,
                std::string_view event, std::string_view message, std::optional<nlohmann::json> details = {}) {
  write_shell_boot_event(host.identity, boot, level, event, message, std::move(details), host.time());
}


// The result is a view into the argument, so it must not outlive it. Text of whitespace alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A resident daemon whose identity still matches is never a stale holder.
std::set<std::uint32_t> protected_daemon_pids(const WebServerHost& host) {
  // Two sources can name a daemon: the shared state and the pid file in the data folder. When both
  // name the same one, the set keeps a single entry.
  std::set<std::uint32_t> out;
  std::vector<AttachedDaemon> known;
  if (auto d = host.state->copy_attached_daemon()) known.push_back(*d);
  if (auto data = resolve_data_dir()) {
    if (auto d = read_daemon_pid_file(*data)) known.push_back(*d);
  }
  for (const auto& d : known) {
    // A recorded pid may since have passed to another process, so the pid counts only while the
    // live process still matches the recorded identity.
    if (matches_daemon_identity(d, query_process_identity(d.pid))) out.insert(d.pid);
  }
  return out;
}

// Resolves symlinks, so that the result can be compared with the targets of /proc links. A path
// that does not exist gives nothing.
std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// A bare program name as the runtime is looked up on PATH, as the launch
// will find it.
std::optional<fs::path> canonical_program(const fs::path& program) {
  // A program with a folder in its path is not searched on PATH, just as when it is executed.
  if (program.has_parent_path()) return canonical_or_none(program);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    // Empty PATH entries are skipped. With PATH "/a::/b" the candidates are looked up in /a and
    // then in /b.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / program;
    // The first executable match ends the search, even if it cannot be made canonical.
    if (::access(candidate.c_str(), X_OK) == 0) return canonical_or_none(candidate);
  }
  return std::nullopt;
}

// What a server of ours runs: the bundle's or the configured runtime with
// the bundle's server script; and the bundle's program, whose live instances
// own the servers they started.
struct OurServer {
  std::vector<fs::path> runtimes;
  std::optional<fs::path> script;
  std::optional<fs::path> program;
};

OurServer our_server(const WebServerHost& host) {
  OurServer ours;
  const ShellPaths shell = host.shell_paths();
  if (shell.executable) ours.program = canonical_or_none(*shell.executable);
  auto located = locate_web_server_script(shell);
  // Without a script the runtimes stay empty too, and is_stale_server_of_ours then answers false
  // for every pid, so nothing is killed.
  if (!located) return ours;
  ours.script = canonical_or_none(located->script);
  // Both lookups may lead to the same runtime. The list is only searched for a match, so a
  // duplicate does no harm.
  for (const auto& runtime : {std::optional<fs::path>(resolve_node_binary(located->server_root, shell.resource_dir)),
                              find_packaged_node(located->server_root, shell.resource_dir)}) {
    if (!runtime) continue;
    if (auto c = canonical_program(*runtime)) ours.runtimes.push_back(*c);
  }
  return ours;
}

std::optional<std::string> read_small_file(const fs::path& p, std::size_t cap) {
  return core::read_regular_file(p, cap);
}

// Gives nothing when the link cannot be read, as when the process has ended or belongs to another
// user. Callers must take that as "not proven".
std::optional<fs::path> proc_link(std::uint32_t pid, const char* name) {
  std::error_code ec;
  auto target = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / name, ec);
  if (ec) return std::nullopt;
  return target;
}

// The parent's pid: the field after the state in /proc/PID/stat, read from
// the last ')' since the program name before it may hold any character.
std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
  auto stat = read_small_file(fs::path("/proc") / std::to_string(pid) / "stat", 4096);
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  unsigned long ppid = 0;
  char state = 0;
  // For "812 (a) b) S 77 ..." the scan starts after the second ')', reads S as the state and gives
  // 77 as the parent.
  if (std::sscanf(stat->c_str() + close + 1, " %c %lu", &state, &ppid) != 2) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

// A server whose parent is a live instance of this bundle's program (another
// launch with its own runtime folder, or this one) is that instance's, never
// stale. A parent that cannot be read is another user's, not an instance.
bool started_by_live_instance(std::uint32_t pid, const OurServer& ours) {
  if (!ours.program) return false;
  auto ppid = parent_pid(pid);
  // Parent 0 means that no process with a /proc entry started it, so there is no program to
  // compare.
  if (!ppid || *ppid == 0) return false;
  auto exe = proc_link(*ppid, "exe");
  return exe && *exe == *ours.program;
}

// Proven only from the process's own executable and arguments and its
// parent: anything that cannot be read is not ours.
bool is_stale_server_of_ours(std::uint32_t pid, const OurServer& ours) {
  // Both the script and at least one runtime must be known, since the proof below needs a match on
  // each.
  if (!ours.script || ours.runtimes.empty()) return false;
  if (started_by_live_instance(pid, ours)) return false;
  auto exe = proc_link(pid, "exe");
  // The runtime alone proves little, as other programs may run on the same one. It is a cheap
  // first test before the arguments are read.
  if (!exe || std::find(ours.runtimes.begin(), ours.runtimes.end(), *exe) == ours.runtimes.end()) return false;
  auto cmdline = read_small_file(fs::path("/proc") / std::to_string(pid) / "cmdline", 64 * 1024);
  if (!cmdline) return false;
  std::vector<std::string_view> argv;
  std::string_view rest = *cmdline;
  // Arguments in cmdline are separated by NUL bytes, and only the first two matter here:
  // "node\0/x/s.cjs\0" gives "node" and "/x/s.cjs". A runtime option placed before the script
  // would become the second entry, and the process would not match.
  while (!rest.empty() && argv.size() < 2) {
    auto nul = rest.find('\0');
    argv.push_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
  }
  if (argv.size() < 2 || argv[1].empty()) return false;
  fs::path script(argv[1]);
  // A relative script name means something only from that process's own working folder, not from
  // the shell's.
  if (script.is_relative()) {
    auto cwd = proc_link(pid, "cwd");
    if (!cwd) return false;
    script = *cwd / script;
  }
  auto canonical = canonical_or_none(script);
  return canonical && *canonical == *ours.script;
}

// Used for the message alone. It prefers the full executable path and falls back to the short name
// in comm when the exe link cannot be read.
std::string holder_program(std::uint32_t pid) {
  if (auto exe = proc_link(pid, "exe")) return path_text(*exe);
  if (auto comm = read_small_file(fs::path("/proc") / std::to_string(pid) / "comm", 256)) {
    auto name = trim(*comm);
    if (!name.empty()) return lossy_utf8(name);
  }
  return "unknown program";
}

// Ends the listeners on the port that are stale servers of ours. Any other
// listener (a foreign program, the shell's own live child, a resident
// daemon whose identity matches) is left alone, and the launch stops with
// the port-occupied text naming it.
core::Status clear_stale_port_holders(const WebServerHost& host, BootDiagnostics& boot) {
  const std::uint16_t port = resolve_web_port();
  auto failed = [&](const std::string& error) {
    boot_event(host, boot, "warning", "desktop-shell-stale-port-cleanup-failed", error, nlohmann::json{{"port", port}});
  };
  // A host may supply its own lookup in place of lsof.
  auto pids = host.hooks.list_port_pids ? host.hooks.list_port_pids(port) : list_port_pids(port);
  if (!pids) {
    // A failed lookup is only a warning: the launch goes on, and a port that is really held shows
    // up later in the handshake.
    failed(pids.error().text());
    return core::ok();
  }
  if (pids->empty()) return core::ok();
  std::set<std::uint32_t> keep = protected_daemon_pids(host);
  // The server pid held in the shared state is shielded like the daemons, so it lands among the
  // others and is reported instead of killed.
  if (auto own = host.state->web_server_pid()) keep.insert(*own);
  const OurServer ours = our_server(host);
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> others;
  for (auto pid : *pids) {
    if (!keep.contains(pid) && is_stale_server_of_ours(pid, ours)) targets.push_back(pid);
    else others.push_back(pid);
  }
  // Reads the list of others when it is called, so it must be called only after the sorting loop
  // above has finished.
  auto occupied = [&]() -> core::Status {
    std::string held;
    for (auto pid : others) {
      if (!held.empty()) held += "; ";
      held += fmt::format("pid {} ({})", pid, holder_program(pid));
    }
    return core::fail(port_occupied_text(port, fmt::format("localhost:{} is held by {}", port, held)));
  };
  // The pid list is not empty here, so having no targets means that at least one other process
  // holds the port.
  if (targets.empty()) return occupied();
  for (auto pid : targets) {
    auto run = run_captured(core::program_path("kill"), {"-9", std::to_string(pid)});
    if (!run) {
      failed(fmt::format("Failed to clear stale webServer process {}: {}", pid, run.error()));
      // The first failed kill ends the loop and leaves later targets alone. With no other holder
      // the launch still goes on; otherwise it stops with the port-occupied text.
      return others.empty() ? core::ok() : occupied();
    }
    if (run->timed_out || !run->status.success()) {
      // Here -1 stands for a kill program that did not exit by itself and so has no exit code.
      int code = run->status.exited() ? run->status.code() : -1;
      failed(fmt::format("Failed to clear stale webServer process {}: exit status {}", pid, code));
      return others.empty() ? core::ok() : occupied();
    }
  }
  // Gives the system time to end the killed processes and release their sockets before the new
  // server binds the port.
  host.time().sleep_for(kStalePortSettle);
  boot_event(host, boot, "warning", "desktop-shell-stale-port-cleaned",
             "cleared stale webServer process(es) before packaged launch",
             nlohmann::json{{"pids", targets}, {"port", port}});
  // Killing the stale servers does not free the port while another process also listens on it, so
  // the launch must still stop.
  return others.empty() ? core::ok() : occupied();
}

// A log problem does not stop the launch: the caller returns no path, and the child then inherits
// the shell's streams.
void stdio_log_failed(const WebServerHost& host, const BootDiagnostics& boot, const fs::path& log,
                      const std::string& error) {
  boot_event(host, boot, "warning", "desktop-shell-webserver-stdio-log-failed",
             fmt::format("webServer stdio log failed, falling back to inherit: {}", error),
             nlohmann::json{{"path", path_text(log)}});
}

std::string exit_words(const core::ExitStatus& status) { return status.describe(); }

}  // namespace

core::Result<std::string> generate_handshake_hex() {
  auto t = core::random_token_hex();
  if (!t) return core::fail("Failed to obtain boot handshake randomness");
  return *t;
}

// The token is the key and the challenge the message. Both go in as hex text, not as the bytes
// that the text encodes, so the server must do the same.
std::string boot_proof(std::string_view token, std::string_view challenge) {
  return core::hex_lower(core::hmac_sha256(token, challenge));
}

bool health_body_proves(std::string_view body, std::string_view token, std::string_view challenge) {
  // Parsing without exceptions: a body that is not JSON gives a discarded value, which counts as
  // no proof.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("bootProof");
  if (it == j.end() || !it->is_string()) return false;
  const std::string& proof = it->get_ref<const std::string&>();
  // SHA-256 gives 32 bytes, hence 64 hex characters. Upper-case digits are refused even if they
  // spell the same value.
  if (proof.size() != 64) return false;
  for (char c : proof) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return core::hmac_sha256_verify_hex(token, challenge, proof);
}

std::vector<std::uint32_t> parse_port_pid_lines(std::string_view text, std::uint32_t self_pid) {
  std::vector<std::uint32_t> out;
  std::set<std::uint32_t> seen;
  std::size_t start = 0;
  // The bound includes the end of the text so that a last line without a newline is read too. Each
  // turn moves start past the line's end, which ends the loop after that line.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto pid = core::parse_decimal_u32(trim(text.substr(start, end - start)))) {
      // Own pid and repeats are dropped while the order stays: "12\n40\n12\n7" with own pid 40
      // gives 12, 7.
      if (*pid != self_pid && seen.insert(*pid).second) out.push_back(*pid);
    }
    start = end + 1;
  }
  return out;
}

core::Result<std::vector<std::uint32_t>> list_port_pids(std::uint16_t port, core::Clock& clock) {
  // Only listeners hold the port: clients connected to it (a web view, a
  // probe) are never counted, let alone killed.
  auto run = run_captured(core::program_path("lsof"), {"-ti", fmt::format("tcp:{}", port), "-sTCP:LISTEN"},
                          std::nullopt, clock);
  // This error, like the timeout below, makes clear_stale_port_holders log a warning and leave the
  // port alone.
  if (!run) return core::fail("Failed to inspect localhost:{}: {}", port, run.error());
  if (run->timed_out) {
    return core::fail(core::ErrorKind::timed_out, "Failed to inspect localhost:{}: lsof timed out after {}s", port, kCapturedRunLimit.count());
  }
  // lsof exits with a failure status when it finds nothing, so a failure without output means no
  // listeners. If it printed pids, they are used whatever the status.
  if (!run->status.success() && run->out.empty()) return std::vector<std::uint32_t>{};
  return parse_port_pid_lines(lossy_utf8(run->out), static_cast<std::uint32_t>(::getpid()));
}

std::string port_occupied_text(std::uint16_t port, std::string_view error) {
  // is_port_occupied_text recognises this message by its opening and its second line, so a change
  // of wording here must be made there too.
  return fmt::format(
      "端口 {} 被其他进程占用，Tolvane 无法启动自己的服务。\n请退出占用端口的程序（或重启电脑）后重试。\n\n原始错误: {}", port,
      error);
}

bool is_port_occupied_text(std::string_view text) {
  return text.starts_with("端口 ") && text.find("\n请退出占用端口的程序（或重启电脑）后重试。\n") != std::string_view::npos;
}

std::optional<fs::path> prepare_stdio_log(const WebServerHost& host, const BootDiagnostics& boot) {
  auto dir = host.shell_log_dir();
  // Having no log folder is not treated as a failure: the child inherits the streams and no event
  // is written.
  if (!dir) return std::nullopt;
  const fs::path log = *dir / kStdioLogFile;
  if (auto made = core::ensure_private_folders(*dir); !made) {
    stdio_log_failed(host, boot, log, made.error().text());
    return std::nullopt;
  }
  std::error_code ec;
  struct stat st {};
  // A log of exactly 5,242,880 bytes is kept as it is; one byte more rotates it. The size is
  // checked only at launch, so a running server can grow the log past the cap.
  if (::stat(log.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kStdioLogCap) {
    fs::path rotated = log;
    rotated += ".1";
    // Only one older log is kept. An error of this removal is ignored, because the rename that
    // follows decides whether rotation worked.
    fs::remove(rotated, ec);
    if (::rename(log.c_str(), rotated.c_str()) != 0) {
      stdio_log_failed(host, boot, log, std::strerror(errno));
      return std::nullopt;
    }
  }
  // Made here, 0600, so that the child's streams append to a file of ours.
  if (auto opened = core::open_file_for_writing(log, core::WriteAccess::append); !opened) {
    stdio_log_failed(host, boot, log, opened.error().text());
    return std::nullopt;
  }
  return log;
}

core::Result<LaunchedChild> spawn_web_server(const WebServerHost& host, BootDiagnostics& boot) {
  // The kind in_use is what later makes the boot record name an occupied port, so it must be set
  // here whatever kind the cleanup gave.
  if (auto cleared = clear_stale_port_holders(host, boot); !cleared)
    return core::fail(core::ErrorKind::in_use, cleared.error().text());
  core::boot_trace("port-holders-cleared");

  const ShellPaths shell = host.shell_paths();
  auto located = locate_web_server_script(shell);
  if (!located) return core::fail(located.error());
  boot.script_path = path_text(located->script);
  boot.server_root = path_text(located->server_root);
  advance_boot_stage(host.identity, boot, BootStage::ServerScriptResolved, host.time());

  auto token = generate_handshake_hex();
  if (!token) return core::fail(token.error());
  // The record gets an id derived from the token, which ties it to this launch without holding the
  // token itself.
  boot.boot_id = core::boot_id_hex(*token);

  const auto& resource_dir = shell.resource_dir;
  const fs::path node = resolve_node_binary(located->server_root, resource_dir);
  boot.node_binary = path_text(node);
  advance_boot_stage(host.identity, boot, BootStage::NodeBinaryResolved, host.time());

  // When no packaged runtime is found, the first candidate path stands in, so that the preflight
  // can name where it was expected. The argument of value_or is evaluated in either case, so the
  // candidate list must never be empty.
  fs::path packaged = find_packaged_node(located->server_root, resource_dir)
                          .value_or(packaged_node_candidates(located->server_root, resource_dir).front());
  boot.resources = run_resource_preflight(located->server_root, packaged);
  advance_boot_stage(host.identity, boot, BootStage::ResourcePreflight, host.time());
  // The results are stored in the record before this test, so a failed launch still shows the
  // state of each resource.
  if (auto failure = preflight_failure(boot.resources)) return core::fail(core::ErrorKind::missing, *failure);

  core::SpawnOptions options;
  options.program = node.string();
  options.args = {located->script.string()};
  options.cwd = located->server_root;
  // The pipe carries the bridge handshake line, and closing it later gives the child end of input.
  options.stdin_mode = core::StdinMode::Pipe;
  auto log = prepare_stdio_log(host, boot);
  std::uint64_t log_start = 0;  // before the child writes anything
  if (log) {
    std::error_code size_error;
    // The log is appended to across launches, so its present size marks where this child's output
    // begins. If the size cannot be read, the mark stays 0 and the whole log counts.
    if (auto size = fs::file_size(*log, size_error); !size_error) log_start = size;
    options.stdout_mode = core::OutputMode::AppendFile;
    options.stderr_mode = core::OutputMode::AppendFile;
    options.output_file = *log;
  } else {
    options.stdout_mode = core::OutputMode::Inherit;
    options.stderr_mode = core::OutputMode::Inherit;
  }

  core::EnvBlock env = core::EnvBlock::inherit();
  // await_boot_handshake checks the answers against this same token, so a server started by
  // another launch cannot match.
  env.set("KEELWORK_WENDLE_BOOT_TOKEN", *token);
  auto exe = shell.executable;
  env.set("KEELWORK_SHELL_EXE", exe ? exe->string() : std::string());
  env.set("NODE_ENV", "production");
  env.set("WEB_PORT", std::to_string(resolve_web_port()));
  // The child starts from a copy of the shell's environment, so values that do not apply to this
  // launch must be removed, or it would see inherited ones.
  env.unset("KEELWORK_ENV_ASSIST_BRIDGE_URL");
  env.unset("KEELWORK_ENV_ASSIST_BRIDGE_TOKEN");
  std::optional<BridgeHandOver> bridge;
  if (host.hooks.start_bridge_once) bridge = host.hooks.start_bridge_once();
  // The environment carries only a flag. The bridge's URL and token follow through the child's
  // stdin once it runs.
  if (bridge) env.set("KEELWORK_ENV_ASSIST_BRIDGE_HANDSHAKE", "1");
  else env.unset("KEELWORK_ENV_ASSIST_BRIDGE_HANDSHAKE");
  env.set("TOLVANE_BUNDLED_RUNTIME_ROOT", located->server_root.string());
  if (resource_dir) env.set("TOLVANE_RESOURCE_DIR", resource_dir->string());
  else env.unset("TOLVANE_RESOURCE_DIR");
  if (auto file = boot_diagnostics_path(host.identity)) {
    env.set("TOLVANE_WENDLE_BOOT_DIAGNOSTICS_FILE", file->string());
  } else {
    env.unset("TOLVANE_WENDLE_BOOT_DIAGNOSTICS_FILE");
  }
  options.env = std::move(env);

  auto child = core::spawn(options);
  if (!child) {
    return core::fail("Failed to start web server at {} (node: {}): {}", path_text(located->script), path_text(node),
                      child.error());
  }
  const auto pid = static_cast<std::uint32_t>(child->pid());
  boot.web_server_pid = pid;
  // The host learns the pid right after the spawn, before the bridge handshake and the long wait
  // for health.
  if (host.hooks.web_server_spawned) host.hooks.web_server_spawned(pid);

  // A missing bridge or an undelivered handshake is only logged; the web server is launched all
  // the same.
  if (!bridge) {
    boot_event(host, boot, "warning", "desktop-shell-env-assist-bridge-unavailable",
               "env assist loopback bridge failed to start; webServer spawned without handshake (host will log "
               "no_shell_reason handshake_flag_missing)");
  } else {
    std::optional<std::string> reason;
    if (!child->has_stdin()) {
      // One line of three fields separated by spaces: the fixed word, the base URL and the bridge
      // token. The newline marks its end.
      reason = "child stdin pipe missing";
    } else if (auto w = child->write_stdin(fmt::format("KEELWORK_ENV_ASSIST_BRIDGE {} {}\n", bridge->base_url,
                                                        bridge->token));
               !w) {
      reason = fmt::format("handshake write failed: {}", w.error());
    }
    if (reason) {
      boot_event(host, boot, "warning", "desktop-shell-env-assist-handshake-failed",
                 fmt::format("env assist bridge handshake not delivered to webServer: {}", *reason));
    }
  }

  boot_event(host, boot, "info", "desktop-shell-process-started", "webServer child process spawned",
             nlohmann::json{{"process",
                             {{"owner", "wendle-shell"}, {"pid", pid}, {"role", "webServer"}, {"stdinEofCleanup", true}}}});
  advance_boot_stage(host.identity, boot, BootStage::WebServerSpawned, host.time());
  return LaunchedChild{std::move(*child), std::move(*token), log, log_start};
}

core::Result<core::Child> await_boot_handshake(const WebServerHost& host, BootDiagnostics& boot,
                                               LaunchedChild launched) {
  core::Clock& clock = host.time();
  core::Child& child = launched.child;
  // Both the deadline and the quick-retry window count from here, not from the spawn.
  const auto started = clock.now();
  const auto deadline = started + kHandshakeDeadline;
  // Remembers that something answered with status 200 but without a valid proof. It changes only
  // the wording of the timeout error.
  bool foreign_answer = false;
  std::string error;

  for (;;) {
    if (host.state->shutting_down.load(std::memory_order_acquire)) {
      // The application is exiting: the child is ours to stop, and this is
      // no boot failure to alert about.
      stop_and_reap(child, clock, kLaunchStopGrace);
      return core::fail(std::string(kLaunchStoppedText));
    }
    // Tested once per turn, so a request begun just before the deadline may still finish and
    // succeed after it.
    if (clock.now() >= deadline) {
      const std::string url = health_url(resolve_web_port());
      error = foreign_answer ? fmt::format("Timed out after {}s waiting for {} with matching boot token",
                                           kHandshakeDeadline.count(), url)
                             : fmt::format("Timed out after {}s waiting for {}", kHandshakeDeadline.count(), url);
      break;
    }
    // The child is checked before each request: once it has ended, an answer on the port cannot be
    // its own, and waiting out the deadline would be useless.
    auto polled = child.try_wait();
    if (!polled) {
      // Reaped elsewhere: it has ended all the same.
      if (polled.error().kind() == core::ErrorKind::missing) {
        error = "Web server exited before healthcheck completed: exit status unknown (already reaped)";
      } else {
        error = fmt::format("Failed to inspect web server process: {}", polled.error());
      }
      break;
    }
    if (*polled) {
      error = fmt::format("Web server exited before healthcheck completed: {}", exit_words(**polled));
      break;
    }
    // A new challenge for each request means that a proof seen in an earlier answer is worth
    // nothing in a later one.
    auto challenge = generate_handshake_hex();
    if (!challenge) {
      error = challenge.error().text();
      break;
    }
    const std::string url =
        fmt::format("{}?bootChallenge={}", health_url(resolve_web_port()), *challenge);
    auto answer = core::http_get(url, kHealthTimeout);
    core::boot_trace(answer ? fmt::format("health-answer {}", answer->status) : std::string("health-answer none"));
    // An answer with another status neither proves nor disproves anything; the loop asks again
    // until the deadline.
    if (answer && answer->status == 200) {
      if (health_body_proves(answer->body, launched.boot_token, *challenge)) {
        boot.health_matched_boot_token = true;
        advance_boot_stage(host.identity, boot, BootStage::HealthReady, clock);
        // The name is a reference into the launch record, so the move must be written out to hand
        // the child to the caller.
        return std::move(child);
      }
      foreign_answer = true;
    }
    // Nothing listens yet: the server is still booting, and its readiness
    // is seen only at the next turn. One that answers is asked at the
    // usual pace, and so is one that has not listened for seconds.
    const bool quick = !answer && clock.now() - started < kHandshakeQuickRetryWindow;
    clock.sleep_for(quick ? kHandshakeConnectRetryPause : kHandshakeRetryPause);
  }

  // Each break above leads here with its error text set, so the cleanup below runs for every
  // failure but the exit of the application.
  boot.health_matched_boot_token = false;
  // The kill must come before the wait, which would otherwise block on a live child. A reaped
  // child is not signalled, since its pid may already belong to another process.
  if (!child.reaped()) (void)child.send_signal(SIGKILL);
  child.close_stdin();
  if (!child.reaped()) (void)child.wait();
  // Our child is gone by now, so a server that still answers belongs to someone else and is the
  // likelier cause of the failure. Probing before the reap could meet our own child.
  if (probe_web_server_health()) {
    std::string text = port_occupied_text(resolve_web_port(), error);
    report_boot_failure(host.identity, boot, "desktop-shell-port-occupied", text, clock);
    return core::fail(text);
  }
  // The record gets the error with added detail, drawn from the output since this launch began;
  // the caller gets the short error alone.
  report_boot_failure(
      host.identity, boot, "desktop-shell-healthcheck-failed",
      with_handshake_failure_detail(error, resolve_web_port(), launched.output_log, launched.output_log_start), clock);
  return core::fail(error);
}

core::Result<core::Child> start_web_server_and_wait(const WebServerHost& host, BootDiagnostics& boot) {
  // An exit already under way stops the launch before the port or any process is touched, and no
  // boot failure is reported.
  if (host.state->shutting_down.load(std::memory_order_acquire)) return core::fail(std::string(kLaunchStoppedText));
  auto launched = spawn_web_server(host, boot);
  if (!launched) {
    // The boot record names every failed launch, also the ones that never
    // reached a child.
    const core::ErrorKind kind = launched.error().kind();
    report_boot_failure(host.identity, boot,
                        kind == core::ErrorKind::missing  ? "desktop-shell-resource-preflight-failed"
                        : kind == core::ErrorKind::in_use ? "desktop-shell-port-occupied"
                                                          : "desktop-shell-webserver-launch-failed",
                        launched.error().text(), host.time());
    return core::fail(launched.error());
  }
  // The wait reports its own failures, so reporting its result here as well would record them
  // twice.
  return await_boot_handshake(host, boot, std::move(*launched));
}

}  // namespace wendle
