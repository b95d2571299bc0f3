/*
 * Runs capture and playback on PulseAudio and cancels the speaker's echo in the microphone signal
 * with WebRTC. PulseAudio's main loop thread runs the stream callbacks, which feed playback from
 * the player queue and append captured and played audio to two buffers. A delivery thread takes 10
 * ms blocks from those buffers, processes them and hands the result to the tap. start connects,
 * opens both streams and then launches the delivery thread; stop ends it by raising a generation
 * number. The main loop lock covers the PulseAudio objects, while separate mutexes cover the
 * player, the sample buffers, the tap and the observers.
 */
#include "echotap/pulse_engine.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <speex/speex_resampler.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cstring>

namespace echotap {

namespace {

constexpr int kFrame = 160;  // 10 ms at 16 kHz, the processing block
// 160 floats of 4 bytes make 640 bytes, so the server is asked for one processing block at a time.
constexpr uint32_t kCaptureFragmentBytes = kFrame * sizeof(float);
constexpr double kPlaybackTargetSeconds = 0.04;

extern "C" void context_state_cb(pa_context*, void* self) {
  static_cast<PulseEngine*>(self)->on_context_state();
}
extern "C" void subscribe_cb(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
  static_cast<PulseEngine*>(self)->on_subscription(type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK,
                                                   type & PA_SUBSCRIPTION_EVENT_TYPE_MASK);
}
extern "C" void stream_state_cb(pa_stream* stream, void* self) {
  static_cast<PulseEngine*>(self)->on_stream_state(stream);
}
extern "C" void read_cb(pa_stream*, size_t, void* self) { static_cast<PulseEngine*>(self)->on_readable(); }
extern "C" void write_cb(pa_stream*, size_t bytes, void* self) {
  static_cast<PulseEngine*>(self)->on_writable(bytes);
}
extern "C" void success_cb(pa_context*, int, void* self) { static_cast<PulseEngine*>(self)->signal_mainloop(); }

struct SourceListing {
  PulseEngine* engine;
  std::vector<AudioDevice>* devices;
  std::map<uint32_t, std::string>* names;
};

// Runs once per source and a last time with eol set, positive at the end of the list and negative
// on an error. Both cases wake the thread waiting in devices().
extern "C" void source_info_cb(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* listing = static_cast<SourceListing*>(userdata);
  if (eol != 0 || info == nullptr) {
    listing->engine->signal_mainloop();
    return;
  }
  // Monitors of output devices are not microphones.
  if (info->monitor_of_sink != PA_INVALID_INDEX) return;
  AudioDevice device;
  device.id = info->index;
  device.has_input = true;
  if (info->description != nullptr) device.name = std::string(info->description);
  listing->devices->push_back(device);
  if (info->name != nullptr) (*listing->names)[info->index] = info->name;
}

// Returns -1 when there is no usable reading, such as before the first timing update; callers then
// keep their previous value.
int latency_ms(pa_stream* stream) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (stream == nullptr || pa_stream_get_latency(stream, &usec, &negative) != 0 || negative) return -1;
  return static_cast<int>(usec / 1000);
}

}  // namespace

PulseEngine::PulseEngine(Options options) : options_(std::move(options)) {}

// The order matters: streams go before the context they belong to, and callbacks are cleared
// before the disconnect so that its state change does not call back into this object. The main
// loop is unlocked before it is stopped, because stopping waits for its thread, which needs the
// lock to finish.
PulseEngine::~PulseEngine() {
  stop();
  if (mainloop_ != nullptr) {
    pa_threaded_mainloop_lock(mainloop_);
    release_streams_locked();
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(mainloop_);
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
  }
  if (reference_resampler_ != nullptr) speex_resampler_destroy(reference_resampler_);
}

void PulseEngine::signal_mainloop() { pa_threaded_mainloop_signal(mainloop_, 0); }

std::string PulseEngine::context_error() const {
  return std::string("PulseAudio: ") + pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONREFUSED);
}

// Starts the main loop thread on first use, not in the constructor, so that creating an engine
// starts no thread. A ready context is reused; otherwise a new one is made. It locks the main loop
// and waits on it, so it must not be called from a PulseAudio callback.
Status PulseEngine::ensure_connected() {
  if (mainloop_ == nullptr) {
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) return fail("PulseAudio: cannot create the main loop");
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
      pa_threaded_mainloop_free(mainloop_);
      mainloop_ = nullptr;
      return fail("PulseAudio: cannot start the main loop");
    }
  }
  pa_threaded_mainloop_lock(mainloop_);
  if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) {
    pa_threaded_mainloop_unlock(mainloop_);
    return {};
  }
  if (context_ != nullptr) {
    // The old streams belong to the broken context and cannot move to the new one, so they are
    // released with it.
    release_streams_locked();
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  context_ = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), "echotap");
  pa_context_set_state_callback(context_, context_state_cb, this);
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  Status result;
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    result = fail(context_error());
  } else {
    // Waiting gives up the lock so the main loop can make progress, and on_context_state signals
    // on each change. The state is read again after every wake, since other callbacks signal the
    // same condition.
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        result = fail(context_error());
        break;
      }
      pa_threaded_mainloop_wait(mainloop_);
    }
  }
  if (result) {
    pa_context_set_subscribe_callback(context_, subscribe_cb, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    if (pa_operation* op = pa_context_subscribe(context_, mask, success_cb, this)) {
      while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop_);
      pa_operation_unref(op);
    }
  } else {
    // The error text was already taken from the context, so it can be released. Clearing the
    // pointer makes the next call try a fresh connection.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(mainloop_);
  return result;
}

// A lost connection counts as a configuration change only while running; a failure during
// connecting is returned by ensure_connected, which the signal wakes.
void PulseEngine::on_context_state() {
  const pa_context_state_t state = pa_context_get_state(context_);
  if (!PA_CONTEXT_IS_GOOD(state) && running_) notify_configuration_change();
  signal_mainloop();
}

// Plain change events on a source or sink, such as a new volume, are ignored, as they do not alter
// which devices exist.
void PulseEngine::on_subscription(int facility, int type) {
  const bool device = facility == PA_SUBSCRIPTION_EVENT_SOURCE || facility == PA_SUBSCRIPTION_EVENT_SINK;
  const bool arrival_or_removal = type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE;
  // A server change event announces a new default source or sink.
  if ((device && arrival_or_removal) || facility == PA_SUBSCRIPTION_EVENT_SERVER) notify_configuration_change();
}

// A stream that dies while running is reported to the observers. During start running_ is still
// false, so the failure goes to the waiting connect_streams_locked instead.
void PulseEngine::on_stream_state(pa_stream* stream) {
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (!PA_STREAM_IS_GOOD(state) && running_ && !stopping_) notify_configuration_change();
  signal_mainloop();
}

// Callbacks run on a copy, outside the mutex, so an observer can add or remove observers without
// deadlock. One removed after the copy was made can still be called this once.
void PulseEngine::notify_configuration_change() {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(observers_mutex_);
    for (auto& [token, callback] : observers_) observers.push_back(callback);
  }
  for (auto& callback : observers) callback();
}

// ---- player ----

void PulseEngine::attach_player(double sample_rate) {
  std::lock_guard lock(player_mutex_);
  // Read when start creates the playback stream, so the player has to be attached before that.
  player_rate_ = sample_rate;
  if (reference_resampler_ == nullptr) {
    int err = 0;
    reference_resampler_ = speex_resampler_init(1, static_cast<spx_uint32_t>(sample_rate),
                                                static_cast<spx_uint32_t>(kProcessingRate), 5, &err);
  }
}

void PulseEngine::schedule_buffer(std::vector<int16_t> samples) {
  std::lock_guard lock(player_mutex_);
  player_queue_.push_back(std::move(samples));
}

void PulseEngine::play() {
  std::lock_guard lock(player_mutex_);
  player_playing_ = true;
}

void PulseEngine::stop_player() {
  std::lock_guard lock(player_mutex_);
  player_playing_ = false;
  player_queue_.clear();
  // Without this reset the next scheduled buffer would begin partway through.
  player_offset_ = 0;
}

bool PulseEngine::player_playing() {
  std::lock_guard lock(player_mutex_);
  return player_playing_;
}

// Fills the server's whole request from the player queue, padding with silence, and keeps a copy
// at the processing rate as the echo reference. Silence is written even when the player is
// stopped, so the playback stream and the reference keep advancing.
void PulseEngine::on_writable(size_t bytes) {
  if (playback_ == nullptr) return;
  const size_t count = bytes / sizeof(int16_t);
  if (count == 0) return;
  std::vector<int16_t> out(count, 0);
  // Room for resampled output from player rates down to 8 kHz: at a 16 kHz processing rate, 480
  // samples get 976 slots, while 24 kHz input needs about 320.
  std::vector<float> reference(count * static_cast<size_t>(kProcessingRate) / 8000 + 16);
  spx_uint32_t reference_len = static_cast<spx_uint32_t>(reference.size());
  {
    std::lock_guard lock(player_mutex_);
    size_t filled = 0;
    // A request may span buffers. With 480 samples wanted and buffers of 300 and 400 queued, it
    // takes 300, pops the first, takes 180 and leaves the offset at 180 for the next call. An
    // empty buffer is popped without adding samples.
    while (player_playing_ && filled < count && !player_queue_.empty()) {
      auto& front = player_queue_.front();
      const size_t take = std::min(count - filled, front.size() - player_offset_);
      std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(player_offset_), take, out.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += take;
      player_offset_ += take;
      if (player_offset_ == front.size()) {
        player_queue_.pop_front();
        player_offset_ = 0;
      }
    }
    // The reference is made from the padded output, not from the queue, so it matches what is
    // played, gaps included. The resampler carries its filter state from one call to the next, so
    // blocks must pass through it in order.
    std::vector<float> as_float(count);
    for (size_t i = 0; i < count; ++i) as_float[i] = out[i] / 32768.0f;
    spx_uint32_t in_len = static_cast<spx_uint32_t>(count);
    if (reference_resampler_ != nullptr) {
      speex_resampler_process_float(reference_resampler_, 0, as_float.data(), &in_len, reference.data(), &reference_len);
    } else {
      reference_len = 0;
    }
  }
  pa_stream_write(playback_, out.data(), count * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE);
  if (const int ms = latency_ms(playback_); ms >= 0) playback_latency_ms_ = ms;
  if (output_processing_) {
    std::lock_guard lock(data_mutex_);
    reference_.append(std::span<const float>(reference.data(), reference_len));
  }
  data_cv_.notify_all();
}

// ---- capture ----

void PulseEngine::on_readable() {
  if (record_ == nullptr) return;
  std::vector<float> got;
  // One callback can cover several fragments, so the stream is read until it is empty.
  while (pa_stream_readable_size(record_) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    // Zero bytes means nothing was there to read, and PulseAudio wants no drop in that case.
    if (pa_stream_peek(record_, &data, &bytes) < 0 || bytes == 0) break;
    const size_t count = bytes / sizeof(float);
    if (data == nullptr) {
      // A null pointer with a size marks a hole in the recording. Filling it with silence keeps
      // capture aligned in time with the playback reference, and the hole still has to be dropped
      // below.
      got.insert(got.end(), count, 0.0f);
    } else {
      const auto* samples = static_cast<const float*>(data);
      got.insert(got.end(), samples, samples + count);
    }
    pa_stream_drop(record_);
  }
  if (const int ms = latency_ms(record_); ms >= 0) capture_latency_ms_ = ms;
  {
    std::lock_guard lock(data_mutex_);
    captured_.append(got);
  }
  data_cv_.notify_all();
}

// Body of the delivery thread. It belongs to one run and returns once generation_ differs from the
// number it was given. data_mutex_ is held only while samples are taken, so slow processing or a
// slow tap does not block the audio callbacks.
void PulseEngine::delivery_loop(uint64_t generation) {
  pthread_setname_np(pthread_self(), "echotap-capture");
  std::vector<float> frame(kFrame), processed(kFrame), reference_frame(kFrame), accumulated;
  const webrtc::StreamConfig config(static_cast<int>(kProcessingRate), 1);
  std::unique_lock lock(data_mutex_);
  // Starting from the current counts keeps earlier losses from being reported as new; later a
  // message is made only when either count has moved.
  uint64_t reported_capture = captured_.dropped();
  uint64_t reported_reference = reference_.dropped();
  for (;;) {
    // Only captured audio or a new generation lets the loop go on; a wake from playback alone goes
    // back to waiting.
    data_cv_.wait(lock, [&] { return generation_ != generation || captured_.size() >= kFrame; });
    if (generation_ != generation) return;
    captured_.take(kFrame, frame.data());
    std::vector<std::vector<float>> references;
    // Takes every whole reference block, which may be none or several per captured block, since
    // the two streams are not in step. A remainder under 160 samples waits for the next pass.
    while (reference_.size() >= kFrame) {
      references.emplace_back(kFrame);
      reference_.take(kFrame, references.back().data());
    }
    std::string dropped;
    if (captured_.dropped() != reported_capture || reference_.dropped() != reported_reference) {
      reported_capture = captured_.dropped();
      reported_reference = reference_.dropped();
      dropped = dropped_samples_diagnostic(reported_capture, reported_reference);
    }
    // Copied under the lock and called after it is released, so the handler may itself take
    // data_mutex_, as set_diagnostic_handler does.
    auto diagnostic = diagnostic_;
    lock.unlock();
    if (!dropped.empty() && diagnostic) diagnostic(dropped);
    if (apm_ && input_processing_) {
      // The canceller must hear what was played before it sees the microphone block containing its
      // echo, so the reverse stream goes first.
      for (auto& ref : references) {
        const float* src[] = {ref.data()};
        float* dst[] = {reference_frame.data()};
        apm_->ProcessReverseStream(src, config, config, dst);
      }
      // The echo path spans both directions, so the delay is the sum: 40 ms of playback and 10 ms
      // of capture latency give 50. WebRTC expects it before each ProcessStream call when echo
      // cancellation is on.
      apm_->set_stream_delay_ms(playback_latency_ms_ + capture_latency_ms_);
      const float* src[] = {frame.data()};
      float* dst[] = {processed.data()};
      // If processing fails, the raw block is passed on so that the tap sees no gap.
      if (apm_->ProcessStream(src, config, config, dst) != webrtc::AudioProcessing::kNoError) processed = frame;
    } else {
      processed = frame;
    }
    accumulated.insert(accumulated.end(), processed.begin(), processed.end());
    std::shared_ptr<TapBlock> tap;
    uint32_t tap_frames;
    {
      // The shared pointer keeps the block alive through the call even if remove_tap runs
      // meanwhile; remove_tap does not wait for a call in progress.
      std::lock_guard tap_lock(tap_mutex_);
      tap = tap_;
      tap_frames = tap_frames_;
    }
    // The tap gets whole blocks, so a buffer can exceed the requested size by up to 159 frames: a
    // request for 1024 is met after seven blocks, with 1120. Audio that comes due with no tap
    // installed is discarded.
    if (accumulated.size() >= tap_frames) {
      if (tap) {
        InputBuffer buffer{accumulated.data(), static_cast<uint32_t>(accumulated.size()), {kProcessingRate, 1}};
        (*tap)(buffer);
      }
      accumulated.clear();
    }
    lock.lock();
  }
}

// ---- graph ----

ObserverToken PulseEngine::add_configuration_observer(std::function<void()> callback) {
  std::lock_guard lock(observers_mutex_);
  const ObserverToken token = next_token_++;
  observers_[token] = std::move(callback);
  return token;
}

void PulseEngine::remove_configuration_observer(ObserverToken token) {
  std::lock_guard lock(observers_mutex_);
  observers_.erase(token);
}

// Succeeds without doing anything when the option is off, and audio then passes through
// unprocessed. The processing object is built once and kept across restarts; if the canceller
// cannot be enabled it is discarded, so a later call tries again.
Status PulseEngine::enable_input_voice_processing() {
  if (!options_.voice_processing) return {};
  if (!apm_) {
    webrtc::Config config;
    // The config takes ownership of the objects passed to Set.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    apm_.reset(webrtc::AudioProcessing::Create(config));
    if (!apm_) return fail("voice processing is unavailable");
    apm_->high_pass_filter()->Enable(true);
    apm_->echo_cancellation()->enable_drift_compensation(false);
    apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
    if (apm_->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError) {
      apm_.reset();
      return fail("echo cancellation cannot be enabled");
    }
  }
  input_processing_ = true;
  return {};
}

Status PulseEngine::enable_output_voice_processing() {
  if (!options_.voice_processing) return {};
  output_processing_ = true;
  return {};
}

// Lists the microphones and refills source_names_, which select_input_device needs to turn an id
// into a source name. A failed connection gives an empty list, just like a system with no
// microphones.
std::vector<AudioDevice> PulseEngine::devices() {
  std::vector<AudioDevice> devices;
  if (!ensure_connected()) return devices;
  pa_threaded_mainloop_lock(mainloop_);
  source_names_.clear();
  // The callback writes into these locals, so the wait below must last until the operation has
  // finished.
  SourceListing listing{this, &devices, &source_names_};
  if (pa_operation* op = pa_context_get_source_info_list(context_, source_info_cb, &listing)) {
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop_);
    pa_operation_unref(op);
  }
  pa_threaded_mainloop_unlock(mainloop_);
  return devices;
}

// Accepts only ids found by the last listing in devices(). The choice is just stored here and
// takes effect at the next start.
int32_t PulseEngine::select_input_device(uint32_t id) {
  const auto found = source_names_.find(id);
  if (found == source_names_.end()) return -PA_ERR_NOENTITY;
  selected_source_ = found->second;
  return 0;
}

Result<AudioFormat> PulseEngine::input_format() { return AudioFormat{kProcessingRate, 1}; }

void PulseEngine::install_tap(uint32_t buffer_frames, AudioFormat, TapBlock block) {
  std::lock_guard lock(tap_mutex_);
  // At least one frame, so a request for zero behaves like the smallest tap.
  tap_frames_ = std::max<uint32_t>(buffer_frames, 1);
  tap_ = std::make_shared<TapBlock>(std::move(block));
}

void PulseEngine::remove_tap() {
  std::lock_guard lock(tap_mutex_);
  tap_.reset();
}

// The caller holds the main loop lock. Callbacks are cleared first so that the disconnect is not
// taken for a failed stream; null streams are skipped, so a partly built pair is handled too.
void PulseEngine::release_streams_locked() {
  for (pa_stream** stream : {&record_, &playback_}) {
    if (*stream == nullptr) continue;
    pa_stream_set_state_callback(*stream, nullptr, nullptr);
    pa_stream_set_read_callback(*stream, nullptr, nullptr);
    pa_stream_set_write_callback(*stream, nullptr, nullptr);
    pa_stream_disconnect(*stream);
    pa_stream_unref(*stream);
    *stream = nullptr;
  }
}

// Opens both streams and waits until both are ready. The caller holds the main loop lock and, on
// failure, must release whatever was created. An empty source or sink name becomes null, which
// lets the server choose its default.
Status PulseEngine::connect_streams_locked(const std::string& source) {
  const pa_sample_spec capture_spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(kProcessingRate), 1};
  const pa_sample_spec playback_spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(player_rate_), 1};
  record_ = pa_stream_new(context_, "echotap capture", &capture_spec, nullptr);
  playback_ = pa_stream_new(context_, "echotap playback", &playback_spec, nullptr);
  if (record_ == nullptr || playback_ == nullptr) return fail(context_error());
  pa_stream_set_state_callback(record_, stream_state_cb, this);
  pa_stream_set_read_callback(record_, read_cb, this);
  pa_stream_set_state_callback(playback_, stream_state_cb, this);
  pa_stream_set_write_callback(playback_, write_cb, this);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_INTERPOLATE_TIMING);
  pa_buffer_attr capture_attr;
  // All bits set is PulseAudio's value for "let the server decide", so only the fields assigned
  // afterwards are requests.
  std::memset(&capture_attr, 0xff, sizeof capture_attr);
  capture_attr.fragsize = kCaptureFragmentBytes;
  pa_buffer_attr playback_attr;
  std::memset(&playback_attr, 0xff, sizeof playback_attr);
  // Counted in bytes: a 24 kHz player gives 960 samples, so 1920 bytes for 40 ms.
  playback_attr.tlength = static_cast<uint32_t>(player_rate_ * kPlaybackTargetSeconds) * sizeof(int16_t);
  // Playback begins at once rather than waiting for the buffer to fill.
  playback_attr.prebuf = 0;
  const char* device = source.empty() ? nullptr : source.c_str();
  const char* sink = options_.sink.empty() ? nullptr : options_.sink.c_str();
  if (pa_stream_connect_record(record_, device, &capture_attr, flags) < 0 ||
      pa_stream_connect_playback(playback_, sink, &playback_attr, flags, nullptr, nullptr) < 0) {
    return fail(context_error());
  }
  for (;;) {
    const pa_stream_state_t a = pa_stream_get_state(record_);
    const pa_stream_state_t b = pa_stream_get_state(playback_);
    if (a == PA_STREAM_READY && b == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(a) || !PA_STREAM_IS_GOOD(b)) return fail(context_error());
    pa_threaded_mainloop_wait(mainloop_);
  }
}

Status PulseEngine::start() {
  if (running_) return {};
  if (auto connected = ensure_connected(); !connected) return connected;
  pa_threaded_mainloop_lock(mainloop_);
  stopping_ = false;
  // A source fixed in the options outranks the selected microphone, and if it fails there is no
  // fallback to the default.
  const std::string source = !options_.source.empty() ? options_.source : selected_source_;
  Status result = connect_streams_locked(source);
  if (!result && options_.source.empty() && !selected_source_.empty()) {
    // The chosen microphone has gone: like the platform engine, go on with
    // the default input.
    release_streams_locked();
    selected_source_.clear();
    result = connect_streams_locked("");
  }
  if (!result) {
    release_streams_locked();
    pa_threaded_mainloop_unlock(mainloop_);
    return result;
  }
  uint64_t generation;
  {
    std::lock_guard lock(data_mutex_);
    captured_.clear();
    reference_.clear();
    // A new number for each run, so a thread left from an earlier run cannot take this run's
    // samples.
    generation = ++generation_;
  }
  // Set before unlocking, so a stream that fails right afterwards is seen by on_stream_state as a
  // change in a running engine.
  running_ = true;
  pa_threaded_mainloop_unlock(mainloop_);
  delivery_thread_ = std::thread([this, generation] { delivery_loop(generation); });
  return {};
}

// The exchange lets a single caller do the teardown; others return at once, without waiting for it
// to finish.
void PulseEngine::stop() {
  if (!running_.exchange(false)) return;
  stopping_ = true;
  // The main loop lock must not be taken from the main loop's own thread, hence the check.
  if (mainloop_ != nullptr && !pa_threaded_mainloop_in_thread(mainloop_)) {
    pa_threaded_mainloop_lock(mainloop_);
    release_streams_locked();
    pa_threaded_mainloop_unlock(mainloop_);
  }
  {
    std::lock_guard lock(data_mutex_);
    // Together with the notify below, this makes the delivery loop return even if no more audio
    // arrives. The mutex is released before the join, because the thread needs it to wake and
    // leave.
    ++generation_;
    captured_.clear();
    reference_.clear();
  }
  data_cv_.notify_all();
  if (delivery_thread_.joinable()) {
    // A stop called from the tap block or the diagnostic handler runs on the delivery thread,
    // which cannot join itself. It is detached and leaves at its next generation check.
    if (delivery_thread_.get_id() == std::this_thread::get_id()) {
      delivery_thread_.detach();
    } else {
      delivery_thread_.join();
    }
  }
}

bool PulseEngine::running() { return running_; }

void PulseEngine::set_diagnostic_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(data_mutex_);
  diagnostic_ = std::move(handler);
}

}  // namespace echotap
