#include "native_desktop/voice_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <thread>

#include "core/workers.h"
#include "core/crypto.h"
#include "core/process.h"
#include "core/text.h"
#include "native_desktop/sound_server_text.h"
#include "native_desktop/voice_data_dir.h"

namespace wendle::native_desktop {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kOpenRetry = std::chrono::milliseconds(10);

// Room for a stopped child's SIGKILL and its reaping.
constexpr auto kReapMargin = std::chrono::seconds(2);

std::string errno_text(int err) { return std::string(::strerror(err)); }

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

// The writing end of one of echotap's pipes. Writes never block: one that
// finds the pipe full waits for room, at most the write limit each time, and
// a close ends that wait. The descriptor is closed once no write uses it.
class PipeWriter {
 public:
  static core::Result<std::shared_ptr<PipeWriter>> create(core::UniqueFd fd) {
    core::UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!cancel) return core::fail(errno_text(errno));
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) return core::fail(errno_text(errno));
    return std::make_shared<PipeWriter>(std::move(fd), std::move(cancel));
  }
  PipeWriter(core::UniqueFd fd, core::UniqueFd cancel) : fd_(std::move(fd)), cancel_(std::move(cancel)) {}

  // All of `data`, or the system's text of what stopped it.
  core::Status write_all(std::string_view data, std::chrono::milliseconds limit) {
    // Chunks never interleave in the pipe.
    std::lock_guard order(order_);
    int fd;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return core::fail(errno_text(EPIPE));
      writing_ = true;
      fd = fd_.get();
    }
    auto result = write_to(fd, data, limit);
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (closed_) fd_.reset();
    return result;
  }

  void close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(cancel_.get(), &one, sizeof one);
    (void)ignored;
    if (!writing_) fd_.reset();
  }

 private:
  core::Status write_to(int fd, std::string_view data, std::chrono::milliseconds limit) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return core::fail(errno_text(errno));
      pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(limit.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return core::fail(errno_text(errno));
      if (fds[1].revents != 0) return core::fail(errno_text(EPIPE));  // stopped meanwhile
      if (ready == 0) return core::fail(errno_text(EAGAIN));
    }
    return core::ok();
  }

  std::mutex order_;
  std::mutex mutex_;
  bool closed_ = false;
  bool writing_ = false;
  core::UniqueFd fd_;
  core::UniqueFd cancel_;
};

struct VoiceAecRuntime {
  fs::path upstream;
  fs::path downstream;
  std::shared_ptr<PipeWriter> command_pipe;
  std::shared_ptr<PipeWriter> downstream_writer;
  std::shared_ptr<CaptureChild> child;
};

}  // namespace

struct VoiceAecController::Slot {
  std::mutex mutex;
  std::optional<VoiceAecRuntime> runtime;
  StoppedChildren stopping;
  std::atomic<bool> shut_down{false};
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

// After the child has been reaped: an exit the slot still records was not
// asked for, and is reported to the pages.
void on_voice_aec_reaped(pid_t pid, const WaitOutcome& outcome, const std::weak_ptr<VoiceAecController::Slot>& weak_slot,
                         const VoiceOutputSink& sink, const VoiceLogSink& log) {
  const std::string described = describe_wait_outcome(outcome);
  log("[VoiceAEC] sidecar exited: " + described);
  auto slot = weak_slot.lock();
  if (!slot) return;
  std::optional<VoiceAecRuntime> taken;
  {
    std::lock_guard lock(slot->mutex);
    if (slot->runtime && slot->runtime->child->pid() == pid) taken = std::exchange(slot->runtime, std::nullopt);
  }
  if (!taken) return;
  remove_voice_fifos(taken->upstream, taken->downstream);
  if (sink) sink(VoiceAecOutputPayload::error("voice AEC sidecar exited unexpectedly: " + described));
  taken->command_pipe->close();
  taken->downstream_writer->close();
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

namespace {

struct VoiceFifos {
  fs::path upstream;
  fs::path downstream;
};

// The two pipes in the voice data folder, made private; a failure leaves
// neither behind.
core::Result<VoiceFifos> make_voice_fifos() {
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
  return VoiceFifos{upstream, downstream};
}

// echotap over the two pipes; a failure removes them.
core::Result<core::Child> spawn_echotap(const fs::path& program, const VoiceFifos& fifos,
                                        const std::optional<std::string>& input_device_label,
                                        const std::atomic<bool>& shut_down) {
  auto args = build_echotap_args(fifos.upstream, fifos.downstream, input_device_label);
  if (!args) {
    remove_voice_fifos(fifos.upstream, fifos.downstream);
    return core::fail(args.error());
  }

  if (shut_down.load()) {
    remove_voice_fifos(fifos.upstream, fifos.downstream);
    return core::fail("voice AEC sidecar failed to start: the shell is quitting");
  }
  core::SpawnOptions spawn_options;
  spawn_options.program = program.string();
  spawn_options.args = std::move(*args);
  spawn_options.stdin_mode = core::StdinMode::Pipe;
  spawn_options.stdout_mode = core::OutputMode::Null;
  spawn_options.stderr_mode = core::OutputMode::Capture;
  spawn_options.die_with_shell = true;
  auto spawned = core::spawn(spawn_options);
  if (!spawned) {
    remove_voice_fifos(fifos.upstream, fifos.downstream);
    return core::fail("failed to spawn voice AEC sidecar {}: {}", program.string(), spawned.error());
  }
  return spawned;
}

// The child handed to its exit watcher, which reports an exit nobody asked
// for to the pages; a failure removes the pipes.
core::Result<std::shared_ptr<CaptureChild>> watch_echotap(core::Child spawned, const VoiceFifos& fifos,
                                                          std::chrono::milliseconds kill_grace,
                                                          std::weak_ptr<VoiceAecController::Slot> weak_slot,
                                                          VoiceOutputSink sink, VoiceLogSink log) {
  CaptureChildOptions owner;
  owner.kill_grace = kill_grace;
  owner.on_reaped = [weak_slot = std::move(weak_slot), sink = std::move(sink), log = std::move(log)](
                        pid_t pid, const WaitOutcome& outcome, bool) {
    on_voice_aec_reaped(pid, outcome, weak_slot, sink, log);
  };
  auto owned = CaptureChild::own(std::move(spawned), std::move(owner));
  if (!owned) {
    remove_voice_fifos(fifos.upstream, fifos.downstream);
    return core::fail("failed to start voice AEC exit watcher: {}", owned.error());
  }
  return owned;
}

// A start from the spawn on: what it holds so far, and the one way back.
struct VoiceAecStart {
  VoiceFifos fifos;
  std::shared_ptr<CaptureChild> child;
  core::UniqueFd command_fd;
  core::UniqueFd stderr_pipe;
  core::UniqueFd downstream_fd;
  std::shared_ptr<VoiceReaderRelease> release;
  std::chrono::milliseconds kill_grace;

  // Every failure from the spawn on ends the child and undoes the pipes.
  std::unexpected<core::Error> abort(core::Error error) {
    downstream_fd.reset();
    command_fd.reset();
    stderr_pipe.reset();
    child->stop();
    (void)child->wait_reaped(kill_grace + kReapMargin);
    if (release) release->release();
    remove_voice_fifos(fifos.upstream, fifos.downstream);
    return std::unexpected(std::move(error));
  }
  std::unexpected<core::Error> abort(std::string text) { return abort(core::Error(std::move(text))); }
};

// The reader of what echotap says, which answers the start through `sender`.
core::Status start_upstream_reader(VoiceAecStart& start, const VoiceOutputSink& sink, VoiceStartSender sender) {
  auto created = VoiceReaderRelease::create();
  if (!created) return core::fail("failed to start voice AEC upstream reader: {}", created.error());
  start.release = *created;
  if (auto reader = spawn_voice_aec_upstream_reader(sink, start.fifos.upstream.string(), std::move(sender),
                                                    start.release);
      !reader) {
    return core::fail("failed to start voice AEC upstream reader: {}", reader.error());
  }
  return core::ok();
}

// echotap opens the upstream pipe, then the downstream one for reading. A
// non-blocking write open fails with ENXIO until that reader is there; it
// is retried until the limit or until echotap has ended. True when echotap
// ended first.
core::Result<bool> open_downstream(VoiceAecStart& start, std::chrono::milliseconds limit) {
  const fs::path& downstream = start.fifos.downstream;
  const auto open_deadline = Clock::now() + limit;
  for (;;) {
    const int fd = ::open(downstream.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      start.downstream_fd.reset(fd);
      return false;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != ENXIO) {
      return core::fail("failed to open voice AEC downstream FIFO {}: {}", downstream.string(), errno_text(err));
    }
    if (start.child->has_ended()) return true;
    if (Clock::now() >= open_deadline) return core::fail(start_timed_out(kVoiceStartTimedOutText));
    std::this_thread::sleep_for(kOpenRetry);
  }
}

// Why echotap did not come up, or nothing once it said it is ready.
std::optional<std::string> start_failure(const VoiceStartOutcome& outcome, bool child_ended) {
  if (std::holds_alternative<std::string>(outcome)) {
    const std::string& why = std::get<std::string>(outcome);
    std::string failed = fmt::format("voice AEC sidecar failed to start: {}", why);
    // echotap's Linux engine says "PulseAudio: …" for a server it cannot
    // reach; when none runs, the Linux form says so first.
    if (why.starts_with("PulseAudio: ")) {
      failed = sound_server_not_running(failed, "start voice capture again", "再开始语音采集").value_or(failed);
    }
    return failed;
  }
  if (std::holds_alternative<VoiceStartTimedOut>(outcome)) return start_timed_out(kVoiceStartTimedOutText);
  if (std::holds_alternative<VoiceStartClosed>(outcome) || child_ended) return start_timed_out(kVoiceStartClosedText);
  return std::nullopt;
}

// The running child's pipes as the slot keeps them, with echotap's standard
// error relayed to the log.
core::Result<VoiceAecRuntime> running_runtime(VoiceAecStart& start, const VoiceLogSink& log) {
  auto command_pipe = PipeWriter::create(std::move(start.command_fd));
  if (!command_pipe) return core::fail("failed to prepare voice AEC command pipe: {}", command_pipe.error());
  auto downstream_writer = PipeWriter::create(std::move(start.downstream_fd));
  if (!downstream_writer) {
    return core::fail("failed to prepare voice AEC downstream FIFO: {}", downstream_writer.error());
  }
  // Ends when echotap's standard error closes, which the capture stop makes happen.
  if (auto relay = core::workers().start("voice-aec-stderr", [pipe = std::move(start.stderr_pipe), log]() mutable {
        log_voice_aec_stderr(std::move(pipe), log);
      });
      !relay) {
    return core::fail("failed to start voice AEC stderr relay: {}", relay.error());
  }
  return VoiceAecRuntime{start.fifos.upstream, start.fifos.downstream, *command_pipe, *downstream_writer, start.child};
}

}  // namespace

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
  auto fifos = make_voice_fifos();
  WENDLE_TRY(fifos);
  auto spawned = spawn_echotap(*program, *fifos, input_device_label, slot_->shut_down);
  WENDLE_TRY(spawned);
  core::UniqueFd command_fd = spawned->take_stdin();
  core::UniqueFd stderr_pipe = spawned->take_stderr();

  VoiceOutputSink sink;
  if (app) sink = [app](const VoiceAecOutputPayload& payload) { emit_voice_aec_output(*app, payload); };
  auto child = watch_echotap(std::move(*spawned), *fifos, options_.kill_grace, slot_, sink, options_.log);
  WENDLE_TRY(child);
  VoiceAecStart start{*fifos, std::move(*child), std::move(command_fd), std::move(stderr_pipe), {}, nullptr,
                      options_.kill_grace};
  if (!start.command_fd) return start.abort("voice AEC sidecar stdin is unavailable");

  auto [sender, receiver] = make_voice_start_signal();
  if (auto reader = start_upstream_reader(start, sink, std::move(sender)); !reader) {
    return start.abort(reader.error());
  }
  auto child_ended = open_downstream(start, options_.open_limit);
  if (!child_ended) return start.abort(child_ended.error());
  if (*child_ended) {
    // Whatever echotap wrote before it ended is still in the upstream pipe:
    // the released reader reads it and answers, or closes the signal.
    start.release->release();
  }
  if (auto failed = start_failure(receiver.wait_for(options_.ready_limit), *child_ended)) {
    return start.abort(std::move(*failed));
  }

  auto runtime = running_runtime(start, options_.log);
  if (!runtime) return start.abort(runtime.error());
  core::JsonValue answer;
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->shut_down.load()) {
      slot_->runtime = *runtime;
      answer = start_answer(*slot_->runtime);
    }
  }
  if (answer.is_null()) {
    runtime->command_pipe->close();
    runtime->downstream_writer->close();
    return start.abort("voice AEC sidecar failed to start: the shell is quitting");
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
  std::shared_ptr<PipeWriter> writer;
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->runtime) return core::fail(std::string(kVoiceNotRunningError));
    writer = slot_->runtime->downstream_writer;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (auto written = writer->write_all(bytes, options_.write_limit); !written) {
    return core::fail("failed to write voice AEC playback FIFO: {}", written.error());
  }
  return core::JsonValue(true);
}

core::Result<core::JsonValue> VoiceAecController::control(std::string_view command) {
  if (command != "mute" && command != "unmute" && command != "clear") {
    return core::fail("unsupported voice AEC command: {}", command);
  }
  std::shared_ptr<PipeWriter> writer;
  {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->runtime) return core::fail(std::string(kVoiceNotRunningError));
    writer = slot_->runtime->command_pipe;
  }
  if (auto written = writer->write_all(std::string(command) + "\n", options_.write_limit); !written) {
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
  // A write still waiting for room ends here; the pipes close once no
  // write uses them.
  taken->command_pipe->close();
  taken->downstream_writer->close();
  // SIGTERM now, SIGKILL after the grace: a helper that reads nothing may
  // never notice its pipes closing.
  slot_->stopping.hand_over(taken->child);
  remove_voice_fifos(taken->upstream, taken->downstream);
  return core::JsonValue(true);
}

void VoiceAecController::shut_down() {
  slot_->shut_down.store(true);
  (void)stop();
}

bool VoiceAecController::await_stopped(std::chrono::milliseconds limit) { return slot_->stopping.await(limit); }

}  // namespace wendle::native_desktop
