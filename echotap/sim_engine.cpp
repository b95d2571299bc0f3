/*
 * Plays the part of a microphone and a speaker with real threads paced by the program's clock.
 * from_env turns the environment into a SimConfig, create loads the WAV file if that is the
 * source, and start launches a capture thread feeding the tap and a player thread writing queued
 * samples to a file; the first start also launches the script, if there is one. The threads share
 * their state under mutex_. Each successful new start and each stop of a running engine raises
 * generation_, and a loop whose number no longer matches exits. Install the tap before start,
 * since the capture period is computed once.
 */
#include "echotap/sim_engine.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <sstream>

#include "core/file_read.h"
#include "core/file_write.h"

namespace echotap {

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

Result<double> parse_number(const std::string& text, const std::string& what) {
  try {
    size_t used = 0;
    const double value = std::stod(text, &used);
    // stod stops at the first character it cannot use, so 440hz would pass as 440 without the
    // length test; it also accepts inf and nan. The throw lands in the catch below, which gives
    // all failures one message.
    if (used != text.size() || !std::isfinite(value)) throw std::invalid_argument(text);
    return value;
  } catch (const std::exception&) {
    return fail("invalid " + what + " '" + text + "'");
  }
}

constexpr uint32_t kMaxChannels = 64;
constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 384000;

// A whole number in [low, high], written as plain decimal digits: a rate or
// a channel count taken as any double would be cut (2.5 channels as 2) or
// overflow on conversion (8e88).
std::optional<uint32_t> parse_whole(const std::string& text, uint32_t low, uint32_t high) {
  // Nine digits reach at most 999999999, which fits in 32 bits, so the loop cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Independent of the host's byte order: 80 BB 00 00 gives 0xBB80, which is 48000. The cast to
// uint8_t prevents sign extension. The caller must have checked that four bytes exist at this
// offset.
uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}
uint16_t le16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

struct Wav {
  std::vector<float> samples;
  double rate = 0;
  uint32_t channels = 0;
};

Result<Wav> read_wav(const std::string& path) {
  // Some twenty minutes of 48 kHz stereo float; a longer file is refused, not read.
  constexpr std::size_t kLargestWav = 1024u * 1024u * 1024u / 2u;
  auto read = core::read_file(path, kLargestWav);
  if (!read) return fail("cannot read WAV file " + read.error().text());
  const std::string bytes = std::move(*read);
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return fail("not a WAV file: " + path);
  }
  uint16_t format = 0, bits = 0;
  Wav wav;
  size_t at = 12;
  bool have_fmt = false;
  // Walks the chunks, each an 8-byte header followed by its body. Unknown chunks are stepped over,
  // and a data chunk counts only after a fmt chunk has told how to read it.
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = le32(bytes, at + 4);
    const size_t body = at + 8;
    // A chunk claiming more bytes than the file holds ends the walk, so the reads below stay
    // inside the buffer.
    if (body + size > bytes.size()) break;
    if (id == "fmt " && size >= 16) {
      format = le16(bytes, body);
      wav.channels = le16(bytes, body + 2);
      wav.rate = le32(bytes, body + 4);
      bits = le16(bytes, body + 14);
      have_fmt = true;
    } else if (id == "data" && have_fmt) {
      if (format == 1 && bits == 16) {
        for (size_t i = 0; i + 1 < size; i += 2) {
          wav.samples.push_back(static_cast<int16_t>(le16(bytes, body + i)) / 32768.0f);
        }
      } else if (format == 3 && bits == 32) {
        for (size_t i = 0; i + 3 < size; i += 4) {
          const uint32_t raw = le32(bytes, body + i);
          float value;
          std::memcpy(&value, &raw, 4);
          wav.samples.push_back(value);
        }
      } else {
        return fail("unsupported WAV sample format in " + path);
      }
    }
    // Chunk bodies are padded to an even length, and the size field leaves the padding out: a size
    // of 5 advances by 6.
    at = body + size + (size & 1);
  }
  // At least one whole frame is required because fill_input takes the position modulo the frame
  // count, which must not be zero.
  if (!have_fmt || wav.channels == 0 || wav.samples.size() < wav.channels) {
    return fail("no audio in WAV file " + path);
  }
  if (wav.channels > kMaxChannels || wav.rate < kMinRate || wav.rate > kMaxRate) {
    return fail("unsupported WAV format in " + path + ": " + std::to_string(wav.channels) + " channels at " +
                std::to_string(static_cast<uint32_t>(wav.rate)) + " Hz");
  }
  return wav;
}

}  // namespace

Result<SimConfig> SimConfig::from_env(const std::function<const char*(const char*)>& get) {
  SimConfig config;
  auto value = [&](const char* name) -> std::string {
    const char* v = get(name);
    return v ? std::string(v) : std::string();
  };
  if (const std::string input = value("ECHOTAP_SIM_INPUT"); !input.empty()) {
    if (input == "silence") {
      config.source = Source::silence;
    } else if (input.rfind("wav:", 0) == 0) {
      config.source = Source::wav;
      config.wav_path = input.substr(4);
    } else if (input.rfind("tone", 0) == 0) {
      // tone:880:0.25 sets 880 Hz and amplitude 0.25. A part left off keeps its default, while an
      // empty one, as in tone::0.25, is an error.
      const auto parts = split(input, ':');
      if (parts.size() > 1) {
        auto hz = parse_number(parts[1], "tone frequency");
        if (!hz) return fail(hz.error());
        config.tone_hz = *hz;
      }
      if (parts.size() > 2) {
        auto amplitude = parse_number(parts[2], "tone amplitude");
        if (!amplitude) return fail(amplitude.error());
        config.tone_amplitude = *amplitude;
      }
    } else {
      return fail("invalid ECHOTAP_SIM_INPUT '" + input + "'");
    }
  }
  if (const std::string rate = value("ECHOTAP_SIM_INPUT_RATE"); !rate.empty()) {
    auto r = parse_whole(rate, kMinRate, kMaxRate);
    if (!r) {
      return fail("invalid input rate '" + rate + "': a whole number of hertz from " + std::to_string(kMinRate) +
                  " to " + std::to_string(kMaxRate) + " is needed");
    }
    config.input_rate = *r;
  }
  if (const std::string channels = value("ECHOTAP_SIM_INPUT_CHANNELS"); !channels.empty()) {
    auto c = parse_whole(channels, 1, kMaxChannels);
    if (!c) {
      return fail("invalid input channels '" + channels + "': a whole number from 1 to " +
                  std::to_string(kMaxChannels) + " is needed");
    }
    config.input_channels = *c;
  }
  config.playback_path = value("ECHOTAP_SIM_PLAYBACK_FILE");
  uint32_t id = 1;
  for (const std::string& entry : split(value("ECHOTAP_SIM_DEVICES"), ';')) {
    if (entry.empty()) continue;
    AudioDevice device;
    // Ids follow the listed order from 1, and an empty entry uses none up: "Mic;;out:Speaker"
    // gives Mic 1 with input and Speaker 2 without.
    device.id = id++;
    device.has_input = entry.rfind("out:", 0) != 0;
    device.name = device.has_input ? entry : entry.substr(4);
    config.devices.push_back(device);
  }
  for (const std::string& entry : split(value("ECHOTAP_SIM_SCRIPT"), ';')) {
    if (entry.empty()) continue;
    const auto first = entry.find(':');
    if (first == std::string::npos) return fail("invalid ECHOTAP_SIM_SCRIPT entry '" + entry + "'");
    auto at = parse_number(entry.substr(0, first), "script time");
    if (!at) return fail(at.error());
    SimScriptEvent event;
    event.at = *at;
    // Only the first two colons separate: 2.5:device-add:USB:1 is time 2.5, action device-add and
    // argument USB:1.
    const std::string rest = entry.substr(first + 1);
    const auto second = rest.find(':');
    event.action = rest.substr(0, second);
    if (second != std::string::npos) event.argument = rest.substr(second + 1);
    static const char* kActions[] = {"config-change", "stall", "resume", "fail-start", "device-add", "device-remove"};
    bool known = false;
    for (const char* action : kActions) known = known || event.action == action;
    if (!known) return fail("unknown ECHOTAP_SIM_SCRIPT action '" + event.action + "'");
    config.script.push_back(event);
  }
  config.failure = value("ECHOTAP_SIM_FAIL");
  if (const std::string scale = value("ECHOTAP_SIM_TIME_SCALE"); !scale.empty()) {
    auto s = parse_number(scale, "time scale");
    if (!s || *s <= 0) return fail("invalid time scale '" + scale + "'");
    config.time_scale = *s;
  }
  return config;
}

Result<std::unique_ptr<SimEngine>> SimEngine::create(SimConfig config, SystemClock& clock) {
  Wav wav;
  if (config.source == SimConfig::Source::wav) {
    auto read = read_wav(config.wav_path);
    if (!read) return fail(read.error());
    wav = std::move(*read);
  }
  return std::unique_ptr<SimEngine>(
      new SimEngine(std::move(config), clock, std::move(wav.samples), wav.rate, wav.channels));
}

SimEngine::SimEngine(SimConfig config, SystemClock& clock, std::vector<float> wav, double wav_rate,
                     uint32_t wav_channels)
    : config_(std::move(config)), clock_(clock), wav_(std::move(wav)) {
  input_ = config_.source == SimConfig::Source::wav ? AudioFormat{wav_rate, wav_channels}
                                                    : AudioFormat{config_.input_rate, config_.input_channels};
  if (config_.failure == "format") input_.channels = 0;
  devices_ = config_.devices;
}

SimEngine::~SimEngine() {
  // The order matters: stop() ends the capture and player threads, destroying_ wakes a script
  // still waiting for its next event, and the file is closed once those threads are done with it.
  stop();
  {
    std::lock_guard lock(mutex_);
    destroying_ = true;
  }
  cv_.notify_all();
  if (script_thread_.joinable()) script_thread_.join();
  if (playback_fd_ >= 0) ::close(playback_fd_);
}

void SimEngine::attach_player(double sample_rate) {
  std::lock_guard lock(mutex_);
  player_rate_ = sample_rate;
  // A file already open is kept, so attaching again goes on appending to it. If it cannot be
  // opened, the descriptor stays -1 and played samples are discarded.
  if (playback_fd_ < 0 && !config_.playback_path.empty()) {
    auto opened = core::open_file_for_writing(config_.playback_path, core::WriteAccess::append, 0600,
                                              core::LastLink::follow);
    playback_fd_ = opened ? opened->release() : -1;
  }
}

void SimEngine::schedule_buffer(std::vector<int16_t> samples) {
  std::lock_guard lock(mutex_);
  player_queue_.push_back(std::move(samples));
}

void SimEngine::play() {
  std::lock_guard lock(mutex_);
  player_playing_ = true;
}

void SimEngine::stop_player() {
  std::lock_guard lock(mutex_);
  player_playing_ = false;
  player_queue_.clear();
  // The offset belongs to the front buffer just cleared; kept, it would start the next buffer in
  // its middle or reach past its end.
  player_offset_ = 0;
}

bool SimEngine::player_playing() {
  std::lock_guard lock(mutex_);
  return player_playing_;
}

ObserverToken SimEngine::add_configuration_observer(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  const ObserverToken token = next_token_++;
  observers_[token] = std::move(callback);
  return token;
}

void SimEngine::remove_configuration_observer(ObserverToken token) {
  std::lock_guard lock(mutex_);
  observers_.erase(token);
}

Status SimEngine::enable_input_voice_processing() {
  if (config_.failure == "input-voice-processing") return fail("voice processing is unavailable on the input node");
  return {};
}

Status SimEngine::enable_output_voice_processing() {
  if (config_.failure == "output-voice-processing") return fail("voice processing is unavailable on the output node");
  return {};
}

std::vector<AudioDevice> SimEngine::devices() {
  std::lock_guard lock(mutex_);
  return devices_;
}

int32_t SimEngine::select_input_device(uint32_t) { return config_.failure == "select" ? -10851 : 0; }

// Needs no lock: input_ is set in the constructor and only read afterwards.
Result<AudioFormat> SimEngine::input_format() { return input_; }

void SimEngine::install_tap(uint32_t buffer_frames, AudioFormat, TapBlock block) {
  std::lock_guard lock(mutex_);
  tap_frames_ = buffer_frames;
  // Shared ownership lets capture_loop call a block without the mutex while remove_tap or another
  // install_tap drops it here, so a call may still be running when those return.
  tap_ = std::make_shared<TapBlock>(std::move(block));
}

void SimEngine::remove_tap() {
  std::lock_guard lock(mutex_);
  tap_.reset();
}

Status SimEngine::start() {
  std::lock_guard lock(mutex_);
  // The configured failure refuses each start, while the script's fail-start is used up by one.
  if (config_.failure == "start" || fail_next_start_) {
    fail_next_start_ = false;
    return fail("the simulated engine could not start");
  }
  if (running_) return {};
  running_ = true;
  const uint64_t generation = ++generation_;
  // The new threads wait for the mutex held here. The thread members are empty at this point, as
  // stop moved the old ones out; assigning over a joinable thread would end the process.
  capture_thread_ = std::thread([this, generation] { capture_loop(generation); });
  player_thread_ = std::thread([this, generation] { player_loop(generation); });
  // The script is the outside world's one timeline, counted from the first
  // start: a rebuild's start must not play its changes again.
  if (!script_started_ && !config_.script.empty()) {
    script_started_ = true;
    script_thread_ = std::thread([this] {
      script_loop();
      std::lock_guard lock(mutex_);
      script_finished_ = true;
    });
  }
  return {};
}

void SimEngine::stop() {
  std::thread capture, player, script;
  {
    std::lock_guard lock(mutex_);
    // The script's own changes stop the engine from its thread, which must
    // never wait for itself.
    if (script_finished_ && script_thread_.get_id() != std::this_thread::get_id()) {
      script = std::move(script_thread_);
    }
  }
  if (script.joinable()) script.join();
  {
    // The threads are moved out under the mutex but joined after it is released, because they need
    // it to wake and see the new generation.
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_ = false;
    ++generation_;
    capture = std::move(capture_thread_);
    player = std::move(player_thread_);
  }
  cv_.notify_all();
  for (std::thread* t : {&capture, &player}) {
    if (!t->joinable()) continue;
    // A tap block may call stop from the capture thread, which cannot join itself.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

bool SimEngine::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

// Sleeps until clock time t and returns true if the loop should do its pass, false if it must
// exit. The mutex is held again on return either way, and a time already past does not sleep.
bool SimEngine::wait_until(std::unique_lock<std::mutex>& lock, double t, uint64_t generation) {
  cv_.wait_until(lock, clock_.real_time_at(t), [&] { return generation_ != generation || destroying_; });
  return generation_ == generation && !destroying_;
}

void SimEngine::fill_input(std::vector<float>& out, uint32_t frames) {
  const uint32_t channels = input_.channels;
  out.assign(static_cast<size_t>(frames) * channels, 0.0f);
  // The position runs on across restarts, stalls and passes without a tap, so the tone's phase and
  // the place in the file are not reset.
  for (uint32_t i = 0; i < frames; ++i, ++input_position_) {
    switch (config_.source) {
      case SimConfig::Source::tone: {
        const double phase = 2.0 * std::numbers::pi * config_.tone_hz *
                             static_cast<double>(input_position_) / input_.sample_rate;
        out[static_cast<size_t>(i) * channels] = static_cast<float>(config_.tone_amplitude * std::sin(phase));
        break;
      }
      case SimConfig::Source::silence:
        break;
      case SimConfig::Source::wav: {
        const size_t wav_frames = wav_.size() / channels;
        // Wraps to the start of the file: with 3 stereo frames, position 4 is frame 1, whose
        // samples begin at index 2.
        const size_t at = (input_position_ % wav_frames) * channels;
        for (uint32_t c = 0; c < channels; ++c) out[static_cast<size_t>(i) * channels + c] = wav_[at + c];
        break;
      }
    }
  }
}

void SimEngine::capture_loop(uint64_t generation) {
  pthread_setname_np(pthread_self(), "echotap-simcap");
  std::vector<float> samples;
  std::unique_lock lock(mutex_);
  const double period = static_cast<double>(tap_frames_) / input_.sample_rate;
  double deadline = clock_.now() + period;
  for (;;) {
    if (!wait_until(lock, deadline, generation)) return;
    // Advancing from the old deadline instead of from now keeps lateness from adding up; a late
    // pass is followed by shorter waits until the loop has caught up.
    deadline += period;
    const uint32_t frames = tap_frames_;
    fill_input(samples, frames);
    if (stalled_ || !tap_) continue;
    // The tap runs without the mutex, since it may call back into the engine, and the local copy
    // keeps it alive meanwhile. The next pass overwrites the samples, so the block must copy what
    // it keeps.
    auto tap = tap_;
    lock.unlock();
    InputBuffer buffer{samples.data(), frames, input_};
    (*tap)(buffer);
    lock.lock();
  }
}

void SimEngine::player_loop(uint64_t generation) {
  pthread_setname_np(pthread_self(), "echotap-simplay");
  constexpr double kStep = 0.01;
  std::unique_lock lock(mutex_);
  double deadline = clock_.now() + kStep;
  std::vector<int16_t> chunk;
  for (;;) {
    if (!wait_until(lock, deadline, generation)) return;
    deadline += kStep;
    if (!player_playing_) continue;
    // 10 ms at 24000 Hz is 240 samples. From buffers of 100 and 200 the loop takes the whole first
    // and 140 of the second, leaving player_offset_ at 140 and 60 samples for the next pass. An
    // empty buffer is just removed.
    auto want = static_cast<size_t>(player_rate_ * kStep);
    chunk.clear();
    while (want > 0 && !player_queue_.empty()) {
      auto& front = player_queue_.front();
      const size_t take = std::min(want, front.size() - player_offset_);
      chunk.insert(chunk.end(), front.begin() + static_cast<std::ptrdiff_t>(player_offset_),
                   front.begin() + static_cast<std::ptrdiff_t>(player_offset_ + take));
      player_offset_ += take;
      want -= take;
      if (player_offset_ == front.size()) {
        player_queue_.erase(player_queue_.begin());
        player_offset_ = 0;
      }
    }
    // Samples leave the queue even with no file, so it drains at the playing pace. A short or
    // empty queue is not padded with silence.
    if (chunk.empty() || playback_fd_ < 0) continue;
    std::vector<uint8_t> bytes(chunk.size() * 2);
    for (size_t i = 0; i < chunk.size(); ++i) {
      const auto s = static_cast<uint16_t>(chunk[i]);
      bytes[2 * i] = static_cast<uint8_t>(s & 0xff);
      bytes[2 * i + 1] = static_cast<uint8_t>(s >> 8);
    }
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(playback_fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
}

void SimEngine::notify_configuration_change() {
  std::vector<std::function<void()>> observers;
  {
    // Callbacks run from a copy, without the mutex, so they can add or remove observers or start
    // the engine. One removed after the copy is made may still be called once.
    std::lock_guard lock(mutex_);
    for (auto& [token, callback] : observers_) observers.push_back(callback);
  }
  for (auto& callback : observers) callback();
}

void SimEngine::script_loop() {
  pthread_setname_np(pthread_self(), "echotap-simscr");
  // Event times count from here. An event whose time has already passed runs at once, so entries
  // out of time order still run in the listed order.
  const double origin = clock_.now();
  for (const SimScriptEvent& event : config_.script) {
    {
      std::unique_lock lock(mutex_);
      cv_.wait_until(lock, clock_.real_time_at(origin + event.at), [this] { return destroying_; });
      if (destroying_) return;
      if (event.action == "stall") {
        stalled_ = true;
      } else if (event.action == "resume") {
        stalled_ = false;
      } else if (event.action == "fail-start") {
        fail_next_start_ = true;
      } else if (event.action == "device-add") {
        AudioDevice device;
        device.id = static_cast<uint32_t>(devices_.size() + 100);
        device.name = event.argument;
        device.has_input = true;
        devices_.push_back(device);
      } else if (event.action == "device-remove") {
        std::erase_if(devices_, [&](const AudioDevice& d) { return d.name == event.argument; });
      }
    }
    // The remaining actions just set flags that capture_loop and start read. The block above has
    // released the mutex, which stop and the notification take themselves.
    if (event.action == "config-change" || event.action == "device-add" || event.action == "device-remove") {
      // Like the platform engine, a configuration change stops the engine.
      stop();
      notify_configuration_change();
    }
  }
}

}  // namespace echotap
