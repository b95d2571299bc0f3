#pragma once
// A paced stand-in for the audio hardware: a tone, silence or a WAV file as
// the microphone, the player's output appended to a file, and a timed script
// of device and configuration changes. Configured from the environment:
//   ECHOTAP_SIM_INPUT          "tone[:HZ[:AMPLITUDE]]" (default tone:440:0.5),
//                              "silence" or "wav:PATH" (16-bit or float, looped)
//   ECHOTAP_SIM_INPUT_RATE     input rate, whole Hz from 8000 to 384000 (default 48000; a WAV file sets its own)
//   ECHOTAP_SIM_INPUT_CHANNELS input channels, 1 to 64 (default 1; the tone is on channel 0)
//   ECHOTAP_SIM_PLAYBACK_FILE  file receiving the played samples (raw 24 kHz s16le)
//   ECHOTAP_SIM_DEVICES        ";"-separated device names; "out:NAME" is output-only
//   ECHOTAP_SIM_SCRIPT         ";"-separated "SECONDS:ACTION[:ARG]" after the first start;
//                              actions: config-change, stall, resume, fail-start,
//                              device-add:NAME, device-remove:NAME
//   ECHOTAP_SIM_FAIL           input-voice-processing, output-voice-processing,
//                              start, format or select
//   ECHOTAP_SIM_TIME_SCALE     the program's clock runs this many times faster
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echotap/clock.h"
#include "echotap/engine.h"

namespace echotap {

struct SimScriptEvent {
  double at = 0;
  std::string action;
  std::string argument;
};

struct SimConfig {
  enum class Source { tone, silence, wav };
  Source source = Source::tone;
  double tone_hz = 440.0;
  double tone_amplitude = 0.5;
  std::string wav_path;
  double input_rate = 48000.0;
  uint32_t input_channels = 1;
  std::string playback_path;
  std::vector<AudioDevice> devices;
  std::vector<SimScriptEvent> script;
  std::string failure;
  double time_scale = 1.0;

  static Result<SimConfig> from_env(const std::function<const char*(const char*)>& get);
};

class SimEngine final : public AudioEngine {
 public:
  static Result<std::unique_ptr<SimEngine>> create(SimConfig config, SystemClock& clock);
  ~SimEngine() override;

  void attach_player(double sample_rate) override;
  void schedule_buffer(std::vector<int16_t> samples) override;
  void play() override;
  void stop_player() override;
  bool player_playing() override;
  ObserverToken add_configuration_observer(std::function<void()> callback) override;
  void remove_configuration_observer(ObserverToken token) override;
  Status enable_input_voice_processing() override;
  Status enable_output_voice_processing() override;
  std::vector<AudioDevice> devices() override;
  bool has_input_unit() override { return true; }
  int32_t select_input_device(uint32_t id) override;
  Result<AudioFormat> input_format() override;
  void install_tap(uint32_t buffer_frames, AudioFormat format, TapBlock block) override;
  void remove_tap() override;
  Status start() override;
  void stop() override;
  bool running() override;

 private:
  SimEngine(SimConfig config, SystemClock& clock, std::vector<float> wav, double wav_rate, uint32_t wav_channels);
  void capture_loop(uint64_t generation);
  void player_loop(uint64_t generation);
  void script_loop();
  void fill_input(std::vector<float>& out, uint32_t frames);
  void notify_configuration_change();
  bool wait_until(std::unique_lock<std::mutex>& lock, double t, uint64_t generation);

  SimConfig config_;
  SystemClock& clock_;
  std::vector<float> wav_;  // interleaved
  AudioFormat input_;

  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;
  uint64_t generation_ = 0;
  bool stalled_ = false;
  bool fail_next_start_ = false;
  bool destroying_ = false;
  std::shared_ptr<TapBlock> tap_;
  uint32_t tap_frames_ = 1024;
  std::vector<std::vector<int16_t>> player_queue_;
  size_t player_offset_ = 0;
  bool player_playing_ = false;
  double player_rate_ = 24000.0;
  int playback_fd_ = -1;
  std::map<ObserverToken, std::function<void()>> observers_;
  ObserverToken next_token_ = 1;
  std::vector<AudioDevice> devices_;
  uint64_t input_position_ = 0;
  std::thread capture_thread_;
  std::thread player_thread_;
  std::thread script_thread_;
  // Set once the script has run to its end: the next stop joins the thread,
  // so a process that ends without destroying the engine leaves no finished
  // thread unjoined behind.
  bool script_finished_ = false;
  bool script_started_ = false;
};

}  // namespace echotap
