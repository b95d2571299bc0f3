/*
 * Builds JSON event records and stores them as lines in a size-capped log. The frame functions
 * supply the common members, the write functions add the process or boot details, and
 * append_shell_event_line takes the finished record. It serialises the record, echoes it to
 * standard error, finds the log folder and appends under one process-wide lock. Failures end there
 * as text on standard error, filtered through a shared memory of the last one said.
 */
#include "shell_records/shell_event_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/env.h"
#include "core/file_write.h"
#include "core/private_files.h"
#include "shell_records/boot_diagnostics.h"
#include "shell_records/dev_channel.h"
#include "shell_records/said_once.h"

namespace wendle {
namespace {

std::mutex& event_log_mutex() {
  static std::mutex m;
  return m;
}

void print_stderr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

SaidOnce& event_log_failures() {
  static SaidOnce said;
  return said;
}

constexpr std::string_view kOverCap = "shell event exceeds log size cap";

// The folder's or the file's failure is said once; a record too long for
// the log is that record's own, and said each time.
void say_write_failure(const core::Error& why) {
  // The kind is tested first, so an oversized record skips first_time and does not displace the
  // remembered folder or file failure.
  if (why.is(core::ErrorKind::invalid) || event_log_failures().first_time(why.text())) {
    print_stderr(fmt::format("shell event write failed: {}\n", why));
  }
}

std::string errno_text(int err) { return std::string(std::strerror(err)); }

}  // namespace

std::optional<std::filesystem::path> resolve_home_dir() {
  if (auto home = core::env_get_nonempty("HOME")) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles and the lookup is repeated. From
  // 16384 bytes, six doublings reach 1 MiB, where the retries stop.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // A null result covers both a failed lookup and a user without an entry.
  if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') return std::nullopt;
  return std::filesystem::path(result->pw_dir);
}

std::optional<std::filesystem::path> resolve_shell_log_dir(const ShellIdentity& app) {
  auto home = resolve_home_dir();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / app.bundle_id / "logs";
}

nlohmann::json shell_event_frame(std::string_view level, std::string_view event, std::string_view message,
                                 const core::Clock& clock) {
  // This JSON type keeps its keys sorted, so the order of the assignments here and in the callers
  // does not affect the written line.
  nlohmann::json record = nlohmann::json::object();
  record["schemaVersion"] = 1;
  record["source"] = kShellEventSource;
  record["generatedAt"] = core::epoch_ms_text(clock);
  record["level"] = level;
  record["event"] = event;
  record["message"] = message;
  return record;
}

nlohmann::json shell_app_event_frame(const ShellIdentity& app, std::string_view level, std::string_view event,
                                     std::string_view message, const core::Clock& clock) {
  auto record = shell_event_frame(level, event, message, clock);
  record["appVersion"] = app.app_version;
  record["bundleId"] = app.bundle_id;
  record["channel"] = channel_for_bundle_id(app.bundle_id);
  return record;
}

core::Status append_capped_log_line(const std::filesystem::path& path, std::string_view line, std::uint64_t cap) {
  const auto parent = path.parent_path();
  if (parent.empty()) return core::fail("shell log parent unavailable");
  if (auto made = core::ensure_private_folders(parent); !made) return made;

  const std::uint64_t len = line.size();
  // The newline needs a byte too, so the longest accepted line is cap - 1 bytes. The `invalid`
  // kind is what makes say_write_failure report this every time.
  if (len >= cap) return core::fail(core::ErrorKind::invalid, std::string(kOverCap));

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Saturating: size + len + 1 cannot wrap for any real file, but say so.
    const std::uint64_t total = size > UINT64_MAX - len - 1 ? UINT64_MAX : size + len + 1;
    // With a cap of 100 and a file of 60 bytes, a 39-byte line makes exactly 100 and stays; a
    // 40-byte line makes 101 and rotates first.
    if (total > cap) {
      std::filesystem::path rotated = path;
      rotated += ".1";
      // One older generation is kept: the previous ".1" is removed before the current log takes
      // its name. Its absence is normal at the first rotation.
      if (::unlink(rotated.c_str()) != 0 && errno != ENOENT) return core::fail(errno_text(errno));
      if (::rename(path.c_str(), rotated.c_str()) != 0) return core::fail(errno_text(errno));
    }
  } else if (errno != ENOENT) {
    // A missing log is fine, since the append below starts it; any other stat failure leaves the
    // size unknown, so nothing is written.
    return core::fail(errno_text(errno));
  }

  // Line and newline go out in one append call, so the record and its terminator are not handed
  // over as separate writes.
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  // A named pipe or a device at the name is refused at once: an append that
  // waited would hold every writer behind the lock.
  return core::append_to_file(path, buffer);
}

void append_shell_event_line(const ShellIdentity& app, nlohmann::json record) {
  std::string line;
  line.reserve(128);
  // dump throws when a string is not valid UTF-8. Such a record is dropped whole, with just the
  // reason printed.
  try {
    line = record.dump();
  } catch (const std::exception& e) {
    print_stderr(fmt::format("shell event write failed: {}\n", e.what()));
    return;
  }
  // Echoed before the folder is looked up, so the event is still visible when it cannot be stored.
  print_stderr(line + "\n");

  auto dir = resolve_shell_log_dir(app);
  if (!dir) {
    say_write_failure(core::Error("shell data directory unavailable"));
    return;
  }
  const auto path = *dir / kShellEventLogFile;
  core::Status status;
  {
    // The lock has to span the size check, the rotation and the append. Otherwise two threads
    // could both decide to rotate, and the second would delete the log the first had just set
    // aside.
    std::lock_guard lock(event_log_mutex());
    status = append_capped_log_line(path, line, kShellEventLogCap);
  }
  if (status) {
    // Forgets the last failure, so the same cause is reported again if it returns.
    event_log_failures().succeeded();
  } else {
    say_write_failure(status.error());
  }
}

void write_shell_event(const ShellIdentity& app, std::string_view level, std::string_view event,
                       std::string_view message, const core::Clock& clock) {
  auto record = shell_event_frame(level, event, message, clock);
  record["pid"] = static_cast<std::uint32_t>(::getpid());
  append_shell_event_line(app, std::move(record));
}

void write_shell_boot_event(const ShellIdentity& app, const BootDiagnostics& boot, std::string_view level,
                            std::string_view event, std::string_view message, std::optional<nlohmann::json> details,
                            const core::Clock& clock) {
  auto record = shell_event_frame(level, event, message, clock);
  record["stage"] = boot_stage_name(boot.stage);
  // An unknown version or identifier is written as null, whereas the optional members further down
  // are left out.
  record["appVersion"] = boot.app_version ? nlohmann::json(*boot.app_version) : nlohmann::json(nullptr);
  record["bundleId"] = boot.bundle_id ? nlohmann::json(*boot.bundle_id) : nlohmann::json(nullptr);
  // Without an identifier the channel falls back to "prod".
  record["channel"] = boot.bundle_id ? channel_for_bundle_id(*boot.bundle_id) : channel_name(std::nullopt);
  record["pid"] = boot.pid;
  record["webPort"] = boot.web_port;
  if (boot.boot_id) {
    record["bootId"] = *boot.boot_id;
    // Both members carry the same boot id.
    record["sessionId"] = *boot.boot_id;
  }
  if (boot.web_server_pid) record["webServerPid"] = *boot.web_server_pid;
  if (details) record["details"] = std::move(*details);
  append_shell_event_line(app, std::move(record));
}

}  // namespace wendle
