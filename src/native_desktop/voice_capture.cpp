#include "native_desktop/voice_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "core/crypto.h"
#include "core/process.h"
#include "core/text.h"
#include "native_desktop/voice_data_dir.h"

namespace wendle::native_desktop {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kOpenRetry = std::chrono::milliseconds(10);

std::string errno_text(int err) { return std::string(::strerror(err)); }

core::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::ok();
}

std::string start_timed_out(std::string_view why) {
  return fmt::format("voice AEC sidecar startup timed out after {}s: {}", kVoiceStartLimitSecs, why);
}

}  // namespace

void print_to_stderr(const std::string& line) { std::cerr << line + "\n" << std::flush; }

// ---------------------------------------------------------------- helpers

std::vector<fs::path> echotap_candidates(const std::optional<fs::path>& resource_dir,
                                         const std::optional<fs::path>& executable,
                                         const std::optional<fs::path>& working_dir) {
  std::vector<fs::path> out;
  if (resource_dir) {
    out.push_back(*resource_dir / "scripts" / "echotap");
    out.push_back(*resource_dir / "_up_" / "scripts" / "echotap");
    out.push_back(*resource_dir / "echotap");
  }
  if (executable) {
    for (fs::path dir = executable->parent_path(); !dir.empty(); dir = dir.parent_path()) {
      out.push_back(dir / "scripts" / "echotap");
      if (dir == dir.parent_path()) break;
    }
  }
  if (working_dir) out.push_back(*working_dir / "scripts" / "echotap");
  return out;
}

core::Result<fs::path> find_echotap_program(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return core::fail(std::string(kEchotapMissingError));
}

core::Result<std::vector<std::string>> build_echotap_args(const fs::path& upstream, const fs::path& downstream,
                                                         const std::optional<std::string>& label) {
  const std::string up = upstream.string();
  const std::string down = downstream.string();
  if (!core::is_valid_utf8(up)) return core::fail("voice AEC upstream FIFO path is not UTF-8");
  if (!core::is_valid_utf8(down)) return core::fail("voice AEC downstream FIFO path is not UTF-8");
  std::vector<std::string> args{"--upstream-fifo", up, "--downstream-fifo", down};
  if (label && core::is_valid_utf8(*label)) {
    const auto trimmed = core::trim_unicode_whitespace(*label);
    if (!trimmed.empty()) {
      args.emplace_back("--input-device");
      args.emplace_back(trimmed);
    }
  }
  return args;
}

void remove_voice_fifos(const fs::path& upstream, const fs::path& downstream) {
  ::unlink(upstream.c_str());
  ::unlink(downstream.c_str());
}

void log_voice_aec_stderr(core::UniqueFd stderr_pipe, VoiceLogSink log) {
  const int fd = stderr_pipe.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string pending;
  char buffer[8192];
  auto emit_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::is_valid_utf8(line)) return false;
    log("[VoiceAEC] " + line);
    return true;
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, at);
      pending.erase(0, at + 1);
      if (!emit_line(std::move(line))) return;
    }
  }
  if (!pending.empty()) emit_line(std::move(pending));
}

std::optional<fs::path> shell_executable_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> shell_resource_dir() {
  auto exe = shell_executable_path();
  if (!exe || exe->string().find(".app/Contents/MacOS/") == std::string::npos) return std::nullopt;
  return exe->parent_path().parent_path() / "Resources";
}

// ---------------------------------------------------------------- the slot

namespace {

struct VoiceAecRuntime {
  fs::path upstream;
  fs::path downstream;
  core::UniqueFd command_pipe;
  core::UniqueFd downstream_writer;
  std::shared_ptr<WatchedChild> child;
};

}  // namespace

struct VoiceAecController::Slot {
  std::mutex mutex;
  std::optional<VoiceAecRuntime> runtime;
};

namespace {

core::JsonValue start_answer(const VoiceAecRuntime& rt) {
  core::JsonValue out = core::JsonValue::object();
  out["pid"] = static_cast<std::uint32_t>(rt.child->pid());
  out["upstreamFifoPath"] = rt.upstream.string();
  out["downstreamFifoPath"] = rt.downstream.string();
  out["outputEvent"] = kVoiceAecOutputEvent;
  return out;
}

// Ends a child whose start failed and reaps it, so nothing is left behind.
void end_failed_child(WatchedChild& child, std::chrono::milliseconds grace) {
  (void)child.signal(SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (!child.has_ended() && Clock::now() < deadline) std::this_thread::sleep_for(kOpenRetry);
  if (!child.has_ended()) (void)child.signal(SIGKILL);
  (void)child.wait();
}

void watch_voice_aec_exit(std::shared_ptr<WatchedChild> child, std::weak_ptr<VoiceAecController::Slot> weak_slot,
                          VoiceOutputSink sink, VoiceLogSink log) {
  const auto outcome = child->wait();
  const std::string described = describe_wait_outcome(outcome);
  log("[VoiceAEC] sidecar exited: " + described);
  auto slot = weak_slot.lock();
  if (!slot) return;
  std::optional<VoiceAecRuntime> taken;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->runtime && slot->runtime->child == child) taken = std::exchange(slot->runtime, std::nullopt);
  }
  if (!taken) return;
  remove_voice_fifos(taken->upstream, taken->downstream);
  if (sink) sink(VoiceAecOutputPayload::error("voice AEC sidecar exited unexpectedly: " + described));
}

}  // namespace

VoiceAecController::VoiceAecController(VoiceAecOptions options)
    : options_(std::move(options)), slot_(std::make_shared<Slot>()) {}

VoiceAecController::~VoiceAecController() = default;

std::optional<pid_t> VoiceAecController::running_pid() {
  std::lock_guard lock(slot_->mutex);
  if (!slot_->runtime) return std::nullopt;
  return slot_->runtime->child->pid();
}

core::Result<core::JsonValue> VoiceAecController::start(std::shared_ptr<platform::Application> app,
                                                       const std::optional<std::string>& input_device_label) {
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->runtime) return start_answer(*slot_->runtime);
  }

  auto program = find_echotap_program(echotap_candidates(options_.resource_dir ? options_.resource_dir() : std::nullopt,
                                                         options_.executable ? options_.executable() : std::nullopt,
                                                         options_.working_dir ? options_.working_dir() : std::nullopt));
  if (!program) return core::fail(program.error());
  auto data_dir = resolve_voice_data_dir();
  if (!data_dir) return core::fail(data_dir.error());
  const fs::path upstream = *data_dir / "voice-aec-upstream.fifo";
  const fs::path downstream = *data_dir / "voice-aec-downstream.fifo";

  if (auto made = make_private_fifo(upstream); !made) {
    return core::fail("voice AEC mkfifo failed for {}: {}", upstream.string(), made.error());
  }
  if (auto made = make_private_fifo(downstream); !made) {
    remove_voice_fifos(upstream, downstream);
    return core::fail("voice AEC mkfifo failed for {}: {}", downstream.string(), made.error());
  }
  auto args = build_echotap_args(upstream, downstream, input_device_label);
  if (!args) {
    remove_voice_fifos(upstream, downstream);
    return core::fail(args.error());
  }

  core::SpawnOptions spawn_options;
  spawn_options.program = program->string();
  spawn_options.args = std::move(*args);
  spawn_options.stdin_mode = core::StdinMode::Pipe;
  spawn_options.stdout_mode = core::OutputMode::Null;
  spawn_options.stderr_mode = core::OutputMode::Capture;
  auto spawned = core::spawn(spawn_options);
  if (!spawned) {
    remove_voice_fifos(upstream, downstream);
    return core::fail("failed to spawn voice AEC sidecar {}: {}", program->string(), spawned.error());
  }
  core::UniqueFd command_pipe = spawned->take_stdin();
  core::UniqueFd stderr_pipe = spawned->take_stderr();
  auto child = std::make_shared<WatchedChild>(std::move(*spawned));
  core::UniqueFd downstream_writer;

  // Every failure from here on ends the child and undoes the pipes.
  std::shared_ptr<VoiceReaderRelease> release;
  auto abort_start = [&](std::string error) -> core::Result<core::JsonValue> {
    downstream_writer.reset();
    command_pipe.reset();
    stderr_pipe.reset();
    end_failed_child(*child, options_.kill_grace);
    if (release) release->release();
    remove_voice_fifos(upstream, downstream);
    return core::fail(std::move(error));
  };
  if (!command_pipe) return abort_start("voice AEC sidecar stdin is unavailable");

  VoiceOutputSink sink;
  if (app) sink = [app](const VoiceAecOutputPayload& payload) { emit_voice_aec_output(*app, payload); };
  auto created = VoiceReaderRelease::create();
  if (!created) return abort_start(fmt::format("failed to start voice AEC upstream reader: {}", created.error()));
  release = *created;
  auto [sender, receiver] = make_voice_start_signal();
  if (auto reader = spawn_voice_aec_upstream_reader(sink, upstream.string(), std::move(sender), release); !reader) {
    return abort_start(fmt::format("failed to start voice AEC upstream reader: {}", reader.error()));
  }

  // echotap opens the upstream pipe, then the downstream one for reading. A
  // non-blocking write open fails with ENXIO until that reader is there; it
  // is retried until the limit or until echotap has ended.
  const auto open_deadline = Clock::now() + options_.open_limit;
  bool child_ended = false;
  for (;;) {
    const int fd = ::open(downstream.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      downstream_writer.reset(fd);
      // Playback writes block like the Part's plain file writes do.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      break;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != ENXIO) {
      return abort_start(
          fmt::format("failed to open voice AEC downstream FIFO {}: {}", downstream.string(), errno_text(err)));
    }
    if (child->has_ended()) {
      child_ended = true;
      break;
    }
    if (Clock::now() >= open_deadline) return abort_start(start_timed_out(kVoiceStartTimedOutText));
    std::this_thread::sleep_for(kOpenRetry);
  }
  if (child_ended) {
    // Whatever echotap wrote before it ended is still in the upstream pipe:
    // the released reader reads it and answers, or closes the signal.
    (void)child->wait();
    release->release();
  }

  const VoiceStartOutcome outcome = receiver.wait_for(options_.ready_limit);
  if (std::holds_alternative<std::string>(outcome)) {
    return abort_start(fmt::format("voice AEC sidecar failed to start: {}", std::get<std::string>(outcome)));
  }
  if (std::holds_alternative<VoiceStartTimedOut>(outcome)) return abort_start(start_timed_out(kVoiceStartTimedOutText));
  if (std::holds_alternative<VoiceStartClosed>(outcome) || child_ended) {
    return abort_start(start_timed_out(kVoiceStartClosedText));
  }

  VoiceLogSink log = options_.log;
  try {
    std::thread(log_voice_aec_stderr, std::move(stderr_pipe), log).detach();
  } catch (const std::system_error& e) {
    return abort_start(fmt::format("failed to start voice AEC stderr relay: {}", e.what()));
  }
  core::JsonValue answer;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->runtime = VoiceAecRuntime{upstream, downstream, std::move(command_pipe), std::move(downstream_writer), child};
    answer = start_answer(*slot_->runtime);
  }
  try {
    std::thread(watch_voice_aec_exit, child, std::weak_ptr<Slot>(slot_), sink, log).detach();
  } catch (const std::system_error& e) {
    // Without a watcher nobody would reap it: undo the start.
    std::optional<VoiceAecRuntime> taken;
    {
      std::lock_guard lock(slot_->mutex);
      taken = std::exchange(slot_->runtime, std::nullopt);
    }
    taken.reset();
    return abort_start(fmt::format("failed to start voice AEC exit watcher: {}", e.what()));
  }
  return answer;
}

core::Result<core::JsonValue> VoiceAecController::write_playback(std::string_view base64_data) {
  auto decoded = core::base64_decode(base64_data);
  if (!decoded) return core::fail("invalid voice AEC playback payload: {}", decoded.error());
  // Nonzero bits after the last whole byte are no standard Base64.
  if (core::base64_encode(std::span<const std::uint8_t>(*decoded)) != base64_data) {
    return core::fail("invalid voice AEC playback payload: {}", "invalid base64 trailing bits");
  }
  if (decoded->empty()) return core::JsonValue(true);
  std::lock_guard lock(slot_->mutex);
  if (!slot_->runtime) return core::fail(std::string(kVoiceNotRunningError));
  const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (auto written = write_all(slot_->runtime->downstream_writer.get(), bytes); !written) {
    return core::fail("failed to write voice AEC playback FIFO: {}", written.error());
  }
  return core::JsonValue(true);
}

core::Result<core::JsonValue> VoiceAecController::control(std::string_view command) {
  if (command != "mute" && command != "unmute" && command != "clear") {
    return core::fail("unsupported voice AEC command: {}", command);
  }
  std::lock_guard lock(slot_->mutex);
  if (!slot_->runtime) return core::fail(std::string(kVoiceNotRunningError));
  if (auto written = write_all(slot_->runtime->command_pipe.get(), std::string(command) + "\n"); !written) {
    return core::fail("failed to send voice AEC command: {}", written.error());
  }
  return core::JsonValue(true);
}

core::Result<core::JsonValue> VoiceAecController::stop() {
  std::optional<VoiceAecRuntime> taken;
  {
    std::lock_guard lock(slot_->mutex);
    taken = std::exchange(slot_->runtime, std::nullopt);
  }
  if (!taken) return core::JsonValue(true);
  taken->command_pipe.reset();
  taken->downstream_writer.reset();
  // Through the handle the exit watcher owns: refused once it has reaped.
  (void)taken->child->signal(SIGTERM);
  remove_voice_fifos(taken->upstream, taken->downstream);
  return core::JsonValue(true);
}

}  // namespace wendle::native_desktop
