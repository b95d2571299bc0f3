#pragma once
// The Linux engine: PulseAudio streams for capture and playback, WebRTC echo
// cancellation at 16 kHz with the played audio as its reference, the speexdsp
// resampler between the 24 kHz player and that reference. Device arrivals,
// removals and default changes are the configuration-change notification.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echotap/bounded_samples.h"
#include "echotap/engine.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct SpeexResamplerState_;
namespace webrtc {
class AudioProcessing;
}

namespace echotap {

class PulseEngine final : public AudioEngine {
 public:
  struct Options {
    std::string server;  // empty: the default server
    std::string source;  // empty: the selected device, else the default source
    std::string sink;    // empty: the default sink
    // False leaves capture unprocessed even when voice processing is enabled
    // (the benchmark's baseline).
    bool voice_processing = true;
  };
  static constexpr double kProcessingRate = 16000.0;

  explicit PulseEngine(Options options);
  ~PulseEngine() override;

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
  void set_diagnostic_handler(std::function<void(const std::string&)> handler) override;

  // Called from PulseAudio's thread.
  void on_context_state();
  void on_subscription(int facility, int type);
  void on_stream_state(pa_stream* stream);
  void on_readable();
  void on_writable(size_t bytes);
  void signal_mainloop();

 private:
  Status ensure_connected();
  void release_streams_locked();
  Status connect_streams_locked(const std::string& source);
  void delivery_loop(uint64_t generation);
  void notify_configuration_change();
  std::string context_error() const;

  Options options_;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* record_ = nullptr;
  pa_stream* playback_ = nullptr;
  std::string selected_source_;
  std::map<uint32_t, std::string> source_names_;

  std::mutex player_mutex_;
  std::deque<std::vector<int16_t>> player_queue_;
  size_t player_offset_ = 0;
  bool player_playing_ = false;
  double player_rate_ = 24000.0;
  SpeexResamplerState_* reference_resampler_ = nullptr;

  std::mutex observers_mutex_;
  std::map<ObserverToken, std::function<void()>> observers_;
  ObserverToken next_token_ = 1;

  std::mutex tap_mutex_;
  std::shared_ptr<TapBlock> tap_;
  uint32_t tap_frames_ = 1024;

  bool input_processing_ = false;
  bool output_processing_ = false;
  std::unique_ptr<webrtc::AudioProcessing> apm_;

  std::mutex data_mutex_;
  std::condition_variable data_cv_;
  // At most two seconds each: while the tap is held up (the parent stops
  // reading), the oldest audio is dropped rather than kept without bound.
  BoundedSamples captured_{32000};
  BoundedSamples reference_{32000};
  std::function<void(const std::string&)> diagnostic_;
  uint64_t generation_ = 0;
  std::thread delivery_thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> playback_latency_ms_{0};
  std::atomic<int> capture_latency_ms_{0};
};

}  // namespace echotap
