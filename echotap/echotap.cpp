/*
 * Moves audio both ways between two FIFOs and the audio engine: captured buffers are converted,
 * framed and written upstream, while 16-bit samples read downstream are queued for playback.
 * Start, recovery and teardown of the graph run on the recovery queue, flags shared between
 * threads sit under state_lock_, and frames go out one at a time under write_lock_. init() opens
 * the pipes, then start() and start_downstream_reader() set the two directions going. An orderly
 * end goes through stop(), where the first caller wakes blocked threads, writes the last frame,
 * tears the graph down and closes what it owns.
 */
#include "echotap/echotap.h"

#include <fcntl.h>
#include <poll.h>
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "echotap/constants.h"

namespace echotap {

namespace {

// Set while consume_input() runs on this thread, so that a failed write there does not run the
// stop on the capture thread.
thread_local bool in_capture_callback = false;

std::string system_error(int err) { return std::strerror(err); }

// How long the stop's own frame, and a frame a stop interrupts halfway, may
// wait for the parent to make room in the upstream pipe.
constexpr auto kStopWriteGrace = std::chrono::milliseconds(1000);

// Opening a FIFO can block until the other end is opened too, and a signal can break that wait
// with EINTR, so the open is repeated.
int open_retrying(const std::string& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Names are compared as the system compares them: by canonical equivalence.
bool same_name(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // NFD splits a precomposed é into e plus its accent, so both spellings compare equal. Invalid
  // UTF-8 yields null, which matches nothing at this point; g_free() accepts null.
  gchar* na = g_utf8_normalize(a.c_str(), static_cast<gssize>(a.size()), G_NORMALIZE_NFD);
  gchar* nb = g_utf8_normalize(b.c_str(), static_cast<gssize>(b.size()), G_NORMALIZE_NFD);
  const bool equal = na != nullptr && nb != nullptr && std::strcmp(na, nb) == 0;
  g_free(na);
  g_free(nb);
  return equal;
}

std::string format_channel_map(const std::vector<int>& map) {
  std::string out = "[";
  for (size_t i = 0; i < map.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(map[i]);
  }
  return out + "]";
}

}  // namespace

std::string fifo_open_failed(const std::string& path) { return "failed to open FIFO: " + path; }

Result<std::unique_ptr<Echotap>> Echotap::init(const Arguments& arguments, AudioEngine& engine,
                                               Clock& clock, Hooks hooks) {
  // The blocking opens fix an order for the other process as well: if it opened the downstream
  // pipe first, both sides would wait for each other.
  const int upstream = open_retrying(arguments.upstreamFifoPath, O_WRONLY);
  if (upstream < 0) return fail(fifo_open_failed(arguments.upstreamFifoPath));
  const int downstream = open_retrying(arguments.downstreamFifoPath, O_RDONLY);
  if (downstream < 0) {
    ::close(upstream);
    return fail(fifo_open_failed(arguments.downstreamFifoPath));
  }
  return std::make_unique<Echotap>(arguments, engine, clock, std::move(hooks), upstream, downstream);
}

// Takes over both descriptors. last_level_at_ starts at minus infinity, so the first captured
// buffer is already due a levels frame.
Echotap::Echotap(const Arguments& arguments, AudioEngine& engine, Clock& clock, Hooks hooks,
                 int upstream_fd, int downstream_fd)
    : arguments_(arguments),
      engine_(engine),
      clock_(clock),
      hooks_(std::move(hooks)),
      upstream_(upstream_fd),
      downstream_(downstream_fd),
      last_level_at_(-std::numeric_limits<double>::infinity()),
      recovery_queue_(std::make_unique<SerialQueue>("echotap.recovery")) {
  // Writes wait in poll(), where a stop can wake them.
  if (upstream_ >= 0) ::fcntl(upstream_, F_SETFL, ::fcntl(upstream_, F_GETFL) | O_NONBLOCK);
  // With -1 in place, the polls watch just their own descriptor and wake_for_stop() writes
  // nothing.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

namespace {
// Set on the downstream reader's own thread.
thread_local bool on_reader_thread = false;
}  // namespace

Echotap::~Echotap() {
  // The handler captures this, so it is cleared before the members it uses go away.
  engine_.set_diagnostic_handler({});
  wake_for_stop();
  {
    std::lock_guard lock(reader_mutex_);
    if (downstream_thread_.joinable()) {
      if (on_reader_thread) {
        downstream_thread_.detach();
      } else {
        downstream_thread_.join();
      }
    }
  }
  // The teardown runs on the queue that owns the graph state. The queue goes before the
  // descriptors close, since its tasks write frames upstream.
  recovery_queue_->sync([this] { teardown(); });
  recovery_queue_.reset();
  if (upstream_ >= 0) ::close(upstream_);
  int owner = kControllerOwns;
  // The swap succeeds only from kControllerOwns; after a stop has closed the descriptor, or the
  // reader has taken it, there is nothing to close here.
  if (downstream_owner_.compare_exchange_strong(owner, kClosed)) {
    if (const int fd = downstream_.exchange(-1); fd >= 0) ::close(fd);
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void Echotap::wake_for_stop() {
  // stopping_ is set before the byte is written, so a writer woken by poll() finds it true. Later
  // calls return here, as one byte keeps the pipe readable.
  if (stopping_.exchange(true) || wake_[1] < 0) return;
  const char byte = 1;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

// The caller holds write_lock_, so frames cannot interleave. The result tells what became of the
// frame: all of it written, none of it (abandoned), a part (broken), or a system error (failed).
Echotap::Written Echotap::write_bounded(std::span<const uint8_t> bytes, bool stop_frame) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(upstream_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A reader that has gone shows up here as EPIPE, provided the process ignores SIGPIPE;
    // otherwise the signal ends it at the write.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Written::failed;
    // The pipe is full.
    if (stop_frame || stopping_.load()) {
      // A frame not begun is dropped: the stop's frame goes first. One
      // begun is given until the deadline, or the stream would break.
      if (!stop_frame && done == 0) return Written::abandoned;
      // Set once, so that progress or repeated wake-ups do not extend the grace period.
      if (!deadline) deadline = Clock::now() + kStopWriteGrace;
    }
    int timeout = -1;
    if (deadline) {
      // Rounded up, because 0.3 ms cut to 0 would count as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return done == 0 ? Written::abandoned : Written::broken;
      timeout = static_cast<int>(left);
    }
    pollfd fds[2] = {{upstream_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    // Once a deadline runs, the wake pipe is left out: it stays readable after a stop begins, and
    // poll() would return at once in a busy loop.
    const nfds_t count = deadline || wake_[0] < 0 ? 1 : 2;
    ++upstream_waiters_;
    const int ready = ::poll(fds, count, timeout);
    --upstream_waiters_;
    if (ready < 0 && errno != EINTR) return Written::failed;
  }
  return Written::whole;
}

// ---- upstream frames ----

void Echotap::write_frame(OutputFrameKind kind, std::span<const uint8_t> payload) {
  write_frame(kind, payload, false);
}

void Echotap::write_frame(OutputFrameKind kind, std::span<const uint8_t> payload, bool last) {
  const std::vector<uint8_t> frame = encode_frame(kind, payload);
  Written written;
  {
    std::lock_guard lock(write_lock_);
    // Frames racing the stop (a capture buffer converted just before it) are
    // dropped, so "stopped" is the last frame on the pipe.
    if (upstream_ < 0 || sealed_) return;
    written = write_bounded(frame, last);
    // Half a frame on the pipe: nothing after it could be read as a frame.
    sealed_ = last || written == Written::broken;
  }
  // Handled after write_lock_ is released, because the stop begun here writes its own frame and
  // takes that lock again.
  if (written == Written::failed) on_write_failed();
}

void Echotap::on_write_failed() {
  // The reader has gone: an orderly stop with status 0.
  {
    std::lock_guard lock(state_lock_);
    if (stopped_) {
      // The stop under way finishes and exits. Waiting for it here could wait
      // on ourselves (the stopping thread, or the queue its teardown needs).
      if (stopping_thread_ == std::this_thread::get_id() || recovery_queue_->on_queue()) return;
    }
  }
  if (in_capture_callback) {
    // The stop tears the engine down, which waits for this capture thread.
    if (!exit_requested_from_capture_.exchange(true)) {
      // A thread of its own lets this callback return, which the teardown waits for. The exchange
      // keeps further failing buffers from starting more threads.
      std::thread([this] { stop_and_exit(0); }).detach();
    }
    return;
  }
  // If another thread is already stopping, stop() waits for it, and the exit uses that stop's
  // status instead of 0.
  stop_and_exit(0);
}

// ---- start and the capture graph ----

Status Echotap::start() {
  Status result;
  recovery_queue_->sync([&] { result = start_on_queue(); });
  return result;
}

// The diagnostic handler comes first, so messages from the later steps reach the log and the pipe.
// Voice processing and the device choice precede the rebuild, so the input format it reads
// reflects both. A failed step returns at once, and the observer stays until teardown() removes
// it.
Status Echotap::start_on_queue() {
  engine_.set_diagnostic_handler([this](const std::string& text) {
    log(text);
    write_text_frame(OutputFrameKind::diagnostic, text);
  });
  engine_.attach_player(downstreamSampleRate);
  config_observer_ = engine_.add_configuration_observer([this] { schedule_configuration_recovery(); });
  if (auto s = engine_.enable_input_voice_processing(); !s) return s;
  if (auto s = engine_.enable_output_voice_processing(); !s) return s;
  if (arguments_.inputDeviceName) select_input_device(*arguments_.inputDeviceName);
  if (auto s = rebuild_input_and_start_engine(); !s) return s;
  // Started after the rebuild has set last_frame_at_; from its initial 0, the first tick could
  // already measure a stall.
  start_watchdog();
  return {};
}

// The first device with input and a matching name wins. No outcome is an error: a missing or
// refused device is logged and the start goes on.
void Echotap::select_input_device(const std::string& name) {
  std::optional<uint32_t> chosen;
  for (const AudioDevice& device : engine_.devices()) {
    if (!device.has_input || !device.name) continue;
    if (same_name(*device.name, name)) {
      chosen = device.id;
      break;
    }
  }
  if (!chosen) {
    log(fmt::format("input device '{}' not found; using system default", name));
  } else if (!engine_.has_input_unit()) {
    log(fmt::format("input device '{}' cannot be selected; using system default", name));
  } else if (const int32_t status = engine_.select_input_device(*chosen); status == 0) {
    log(fmt::format("selected input device '{}'", name));
  } else {
    log(fmt::format("failed to select input device '{}' (OSStatus {}); using system default", name, status));
  }
}

Status Echotap::rebuild_input_and_start_engine() {
  // Serves the start and each recovery, so it first undoes the earlier graph; on the first run no
  // tap is installed yet.
  if (tap_installed_) {
    engine_.remove_tap();
    tap_installed_ = false;
  }
  converter_.reset();
  engine_.stop();
  auto format = engine_.input_format();
  if (!format) return fail(format.error());
  auto converter = Converter::create(*format, upstreamSampleRate);
  if (!converter) return fail(kAudioFormatUnavailable);
  std::shared_ptr<Converter> made = *converter;
  made->set_channel_map({0});
  converter_ = made;
  log(fmt::format("input {}ch@{}Hz channelMap={}", format->channels,
                  static_cast<long long>(format->sample_rate), format_channel_map(made->channel_map())));
  // The callback keeps its own reference to the converter, so a late buffer from an old tap still
  // has a live one and cannot disturb the resampler of the new tap.
  engine_.install_tap(tapBufferFrames, *format,
                      [this, made](const InputBuffer& buffer) { consume_input(buffer, made); });
  tap_installed_ = true;
  if (auto s = engine_.start(); !s) return s;
  if (!engine_.player_playing()) engine_.play();
  std::lock_guard lock(state_lock_);
  // Restarts the stall measurement, so the time spent rebuilding does not count as missing frames.
  last_frame_at_ = clock_.now();
  return {};
}

// Converts and packs the buffer, settles the shared state in one locked step, then writes without
// state_lock_, since a full pipe can hold the write up for long and the watchdog and commands need
// that lock.
void Echotap::consume_input(const InputBuffer& buffer, const std::shared_ptr<Converter>& converter) {
  in_capture_callback = true;
  struct Reset {
    ~Reset() { in_capture_callback = false; }
  } reset;
  if (buffer.format.sample_rate <= 0) return;
  const uint32_t capacity = Converter::output_capacity(upstreamSampleRate, buffer.format.sample_rate, buffer.frames);
  auto converted = converter->convert(buffer, capacity);
  if (!converted || converted->empty()) return;
  std::vector<uint8_t> data(converted->size() * 2);
  for (size_t i = 0; i < converted->size(); ++i) {
    const auto sample = static_cast<uint16_t>((*converted)[i]);
    // Low byte first whatever the host's order: -2 is 0xfffe and goes out as fe ff.
    data[2 * i] = static_cast<uint8_t>(sample & 0xff);
    data[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
  }
  const float input_level = rms(data);
  bool muted;
  bool was_ready;
  bool levels_due;
  float playback_level;
  {
    std::lock_guard lock(state_lock_);
    if (stopped_ || failed_) return;
    muted = muted_;
    const double now = clock_.now();
    last_frame_at_ = now;
    was_ready = ready_sent_;
    ready_sent_ = true;
    // Muting sends silence of the same length instead of nothing, so the upstream audio keeps its
    // timing.
    if (muted) std::fill(data.begin(), data.end(), uint8_t{0});
    // The queued playback should have run out by now, so its last level no longer applies.
    if (now >= playback_until_) playback_level_ = 0;
    playback_level = playback_level_;
    // Buffers of 1024 frames at 48000 Hz last about 21 ms, so roughly every fifth one carries
    // levels.
    levels_due = now - last_level_at_ >= levelInterval;
    if (levels_due) last_level_at_ = now;
  }
  // was_ready was read and ready_sent_ set under one lock, so a single buffer announces the
  // capture, ahead of its own audio.
  if (!was_ready) {
    write_text_frame(OutputFrameKind::ready, "ready");
    write_text_frame(OutputFrameKind::diagnostic, "capture-started");
    log("capturing (first upstream frame produced)");
  }
  write_frame(OutputFrameKind::audio, data);
  if (levels_due) {
    write_frame(OutputFrameKind::levels, levels_payload(muted ? 0.0f : input_level, playback_level));
  }
}

// ---- standard-input commands ----

void Echotap::handle(const std::string& line) {
  const std::string command = trim_whitespace(line);
  if (command == "clear") {
    {
      std::lock_guard lock(state_lock_);
      // Without this reset, levels frames would go on showing the cleared audio until its planned
      // end.
      playback_level_ = 0;
      playback_until_ = 0;
    }
    engine_.stop_player();
    // teardown() leaves the engine stopped, and a clear that arrives after it must not start the
    // player again.
    if (engine_.running()) engine_.play();
  } else if (command == "mute") {
    std::lock_guard lock(state_lock_);
    // A buffer already past the locked part of consume_input() still goes out unmuted; the next
    // one is silent.
    muted_ = true;
  } else if (command == "unmute") {
    std::lock_guard lock(state_lock_);
    muted_ = false;
  } else if (!command.empty()) {
    log(fmt::format("ignored unknown command '{}'", line));
  }
}

// ---- downstream playback ----

void Echotap::start_downstream_reader() {
  downstream_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "echotap-down");
    // Tells stop_and_exit() not to join the thread it is running on.
    on_reader_thread = true;
    run_downstream_loop();
  });
}

void Echotap::run_downstream_loop() {
  int owner = kControllerOwns;
  if (!downstream_owner_.compare_exchange_strong(owner, kReaderOwns)) return;  // stopped before it began
  const int fd = downstream_.exchange(-1);
  // Closes the descriptor on each return path, as stop() leaves it alone once the reader owns it.
  struct CloseWhenDone {
    int fd;
    ~CloseWhenDone() { ::close(fd); }
  } close_when_done{fd};
  std::vector<uint8_t> carry;
  std::vector<uint8_t> buffer(downstreamReadSize);
  for (;;) {
    // Waits for audio, the end of the stream or a stop, whichever comes first.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) return;  // the stopper ends the process
    // fds[0].revents goes unchecked because a closed writer may show only as POLLHUP; read() then
    // gives the remaining bytes or 0. A failed poll is treated as a failed read, with errno still
    // set.
    const ssize_t n = ready < 0 ? -1 : ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const std::string description = system_error(errno);
      write_text_frame(OutputFrameKind::error, description);
      stop_and_exit(1);
      return;
    }
    // The writer has closed its end, which counts as a normal finish.
    if (n == 0) {
      stop_and_exit(0);
      return;
    }
    carry.insert(carry.end(), buffer.begin(), buffer.begin() + n);
    // A read may split a sample: of 5 bytes, 4 are played and the fifth waits in carry for its
    // other half.
    const size_t whole = carry.size() & ~size_t{1};
    if (whole > 0) {
      schedule_playback(std::span<const uint8_t>(carry.data(), whole));
      carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole));
    }
  }
}

void Echotap::schedule_playback(std::span<const uint8_t> data) {
  if (data.empty()) return;
  const size_t frames = data.size() / 2;
  std::vector<int16_t> samples(frames);
  for (size_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i]) |
                                      (static_cast<uint16_t>(data[2 * i + 1]) << 8));
  }
  const float level = rms(data);
  const double now = clock_.now();
  {
    std::lock_guard lock(state_lock_);
    // After a fatal failure the player is stopped for good: queueing more
    // would only pile audio up until the process ends.
    if (failed_) return;
    playback_level_ = level;
    // Estimates when the queue runs dry. A full read of 8192 bytes is 4096 frames, about 0.171 s,
    // added to the end of earlier audio, or to now if that has passed.
    playback_until_ = std::max(now, playback_until_) + static_cast<double>(frames) / downstreamSampleRate;
  }
  // Called without state_lock_, so the engine's work does not hold up the capture thread.
  engine_.schedule_buffer(std::move(samples));
}

// ---- watchdog, recovery, failure ----

void Echotap::start_watchdog() {
  // The tick just posts its work. teardown() destroys the ticker on the recovery queue and waits
  // for a running tick, so a tick that waited for that queue would deadlock.
  watchdog_timer_ = clock_.start_ticker(watchdogInterval, watchdogInterval, [this] {
    recovery_queue_->async([this] { watchdog_tick(); });
  });
}

void Echotap::stop_watchdog() { watchdog_timer_.reset(); }

void Echotap::watchdog_tick() {
  double elapsed;
  {
    std::lock_guard lock(state_lock_);
    // A check queued before teardown() can run after it; the empty timer ends it here.
    if (stopped_ || failed_ || !watchdog_timer_) return;
    if (upstream_waiters_.load() > 0) {
      // Capture waits for the parent to read, not for the engine: measure a
      // stall from when the pipe has room again.
      last_frame_at_ = clock_.now();
      return;
    }
    elapsed = clock_.now() - last_frame_at_;
  }
  // Outside the locked block, because fail_loud() takes state_lock_ itself and the mutex is not
  // recursive.
  if (elapsed >= frameStallTimeout) fail_loud("AEC_CAPTURE_STALLED");
}

void Echotap::schedule_configuration_recovery() {
  {
    std::lock_guard lock(state_lock_);
    // A burst of change notices becomes one rebuild while the flag is set. run_recovery() must
    // clear it on each way out, or later changes would be ignored.
    if (stopped_ || failed_ || recovery_pending_) return;
    recovery_pending_ = true;
  }
  recovery_queue_->async([this] { run_recovery(); });
}

void Echotap::run_recovery() {
  {
    std::lock_guard lock(state_lock_);
    if (stopped_ || failed_) {
      recovery_pending_ = false;
      return;
    }
  }
  const double now = clock_.now();
  // With recoveries at 0, 3 and 6 s, a change at 9 s finds three entries and is fatal; at 10.5 s
  // the first has expired and the rebuild goes ahead.
  std::erase_if(recovery_timestamps_, [now](double at) { return now - at > recoveryWindow; });
  if (recovery_timestamps_.size() >= static_cast<size_t>(maxRecoveriesInWindow)) {
    {
      std::lock_guard lock(state_lock_);
      recovery_pending_ = false;
    }
    fail_loud("AEC_CONFIG_CHANGE_LOOP");
    return;
  }
  recovery_timestamps_.push_back(now);
  log(fmt::format("configuration changed; rebuilding capture ({}/{})", recovery_timestamps_.size(),
                  maxRecoveriesInWindow));
  write_text_frame(OutputFrameKind::diagnostic, "configuration-changed");
  {
    // A failed write above has stopped the program: nothing to rebuild.
    std::lock_guard lock(state_lock_);
    if (stopped_) {
      recovery_pending_ = false;
      return;
    }
  }
  if (auto rebuilt = rebuild_input_and_start_engine(); !rebuilt) {
    {
      std::lock_guard lock(state_lock_);
      recovery_pending_ = false;
    }
    fail_loud("AEC_CONFIG_RECOVERY_FAILED: " + rebuilt.error());
    return;
  }
  write_text_frame(OutputFrameKind::diagnostic, "configuration-recovered");
  log("configuration recovery restarted engine");
  std::lock_guard lock(state_lock_);
  recovery_pending_ = false;
}

// Must run on the recovery queue, as it calls teardown() directly. Setting failed_ first makes a
// second failure return early and lets capture and playback drop their audio. The process itself
// stays up until a stop ends it.
void Echotap::fail_loud(const std::string& reason) {
  {
    std::lock_guard lock(state_lock_);
    if (stopped_ || failed_) return;
    failed_ = true;
    recovery_pending_ = false;
  }
  log("fatal " + reason);
  write_text_frame(OutputFrameKind::diagnostic, "fatal:" + reason);
  write_text_frame(OutputFrameKind::error, reason);
  teardown();
}

// Can run twice, after a fatal failure and again in the stop, so the observer and tap steps check
// whether they are still due. The timer, observer and tap go before the engine stops, so no new
// work arrives from them.
void Echotap::teardown() {
  stop_watchdog();
  if (config_observer_) {
    engine_.remove_configuration_observer(*config_observer_);
    config_observer_.reset();
  }
  if (tap_installed_) {
    engine_.remove_tap();
    tap_installed_ = false;
  }
  converter_.reset();
  engine_.stop_player();
  engine_.stop();
}

// ---- stop ----

int Echotap::stop(int status) {
  {
    std::unique_lock lock(state_lock_);
    if (stopped_) {
      // The stopping thread would wait for itself forever, so a nested call gets the status at
      // once.
      if (stopping_thread_ == std::this_thread::get_id()) return stop_status_;
      stop_done_cv_.wait(lock, [this] { return stop_done_; });
      return stop_status_;
    }
    stopped_ = true;
    stopping_thread_ = std::this_thread::get_id();
    stop_status_ = status;
  }
  // Writers waiting on a full pipe give way, the read loop ends.
  wake_for_stop();
  // Sealing the pipe before the teardown keeps engine diagnostics raised during it from following
  // the last frame.
  write_frame(OutputFrameKind::diagnostic, text_bytes("stopped"), true);
  // A stop can begin on this queue, when a write fails during a recovery, so sync() has to work
  // from there too.
  recovery_queue_->sync([this] { teardown(); });
  {
    std::lock_guard lock(write_lock_);
    // The lock ensures no writer is using the descriptor as it closes; later frames find -1 and
    // are dropped.
    if (upstream_ >= 0) ::close(upstream_);
    upstream_ = -1;
  }
  // The read loop, once it runs, closes the downstream descriptor itself.
  int owner = kControllerOwns;
  if (downstream_owner_.compare_exchange_strong(owner, kClosed)) {
    if (const int fd = downstream_.exchange(-1); fd >= 0) ::close(fd);
  }
  log("stopped");
  {
    std::lock_guard lock(state_lock_);
    stop_done_ = true;
  }
  stop_done_cv_.notify_all();
  return status;
}

void Echotap::stop_and_exit(int status) {
  // The first stopper's status wins: a read error that arrives during a stop with status 0 still
  // exits with 0.
  const int final_status = stop(status);
  // The stop woke the reader: it ends before the process does, so no thread
  // is left running unjoined at the exit. The reader cannot wait for itself.
  if (!on_reader_thread) {
    std::lock_guard lock(reader_mutex_);
    if (downstream_thread_.joinable()) downstream_thread_.join();
  }
  if (hooks_.exit) hooks_.exit(final_status);
}

}  // namespace echotap
