#pragma once
// The audio engine the capture graph is built on: an input node with voice
// processing and a tap, an output node with voice processing, a player node
// feeding the output, device enumeration and a configuration-change
// notification. Backends: the simulated engine (paced, scriptable) and the
// PulseAudio engine with WebRTC echo cancellation; tests use a fake.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "echotap/result.h"

namespace echotap {

// Captured audio as 32-bit float samples, interleaved.
struct AudioFormat {
  double sample_rate = 0;
  uint32_t channels = 0;
};

struct InputBuffer {
  const float* samples = nullptr;
  uint32_t frames = 0;
  AudioFormat format;
};

struct AudioDevice {
  uint32_t id = 0;
  std::optional<std::string> name;  // absent when the device reports none
  bool has_input = false;
};

using TapBlock = std::function<void(const InputBuffer&)>;
using ObserverToken = uint64_t;

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // Player node, connected to the output in signed 16-bit mono at `sample_rate`.
  virtual void attach_player(double sample_rate) = 0;
  virtual void schedule_buffer(std::vector<int16_t> samples) = 0;
  virtual void play() = 0;
  // Stops the player and drops every buffer scheduled on it.
  virtual void stop_player() = 0;
  virtual bool player_playing() = 0;

  // The callback may run on any engine thread and must return quickly.
  virtual ObserverToken add_configuration_observer(std::function<void()> callback) = 0;
  virtual void remove_configuration_observer(ObserverToken token) = 0;

  virtual Status enable_input_voice_processing() = 0;
  virtual Status enable_output_voice_processing() = 0;

  virtual std::vector<AudioDevice> devices() = 0;
  // False when the input node has no unit to select a device on.
  virtual bool has_input_unit() = 0;
  // 0 on success, otherwise a platform status code.
  virtual int32_t select_input_device(uint32_t id) = 0;

  virtual Result<AudioFormat> input_format() = 0;
  virtual void install_tap(uint32_t buffer_frames, AudioFormat format, TapBlock block) = 0;
  virtual void remove_tap() = 0;

  // Prepares and starts the engine.
  virtual Status start() = 0;
  virtual void stop() = 0;
  virtual bool running() = 0;

  // Receives the engine's own diagnostics (for example audio it dropped);
  // called from engine threads.
  virtual void set_diagnostic_handler(std::function<void(const std::string&)>) {}
};

}  // namespace echotap
