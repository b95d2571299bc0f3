#pragma once
// The microphone recorder: `ffmpeg` writes raw 16 kHz mono s16le audio into
// "audio-capture.fifo" in the data folder. Two input forms: the macOS one
// (AVFoundation, with a device-list probe and a device choice) and the Linux
// one (PulseAudio's default source).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "native_desktop/voice_capture.h"

namespace wendle::native_desktop {

enum class RecorderInputForm { macos_avfoundation, linux_pulse };

struct RecorderDevice {
  std::uint32_t index = 0;
  std::string name;
  bool operator==(const RecorderDevice&) const = default;
};

// The audio section of `ffmpeg -f avfoundation -list_devices true -i ""`.
std::vector<RecorderDevice> parse_avfoundation_audio_devices(std::string_view probe_stderr);
// ":N" by the preference rules (built-in microphone, else no loopback
// driver, else the first, else 0).
std::string choose_avfoundation_device(const std::vector<RecorderDevice>& devices);
// The twelve arguments of the recording child.
std::vector<std::string> recorder_ffmpeg_args(RecorderInputForm form, const std::string& device,
                                              const std::string& fifo_path);

// The three usual places, after the program table's `ffmpeg` entry when
// that names a path (a stand-in, or one a packager set).
std::vector<std::filesystem::path> default_ffmpeg_candidates();

struct AudioRecorderOptions {
  RecorderInputForm form = RecorderInputForm::linux_pulse;
  // The first that exists is `ffmpeg`, for the probe and the recording.
  std::vector<std::filesystem::path> ffmpeg_candidates = default_ffmpeg_candidates();
  // A stopped child gets SIGTERM, then SIGKILL after this.
  std::chrono::milliseconds kill_grace{std::chrono::seconds(2)};
  // An `ffmpeg` that ends this soon after its start failed to start.
  std::chrono::milliseconds early_exit_window{300};
  VoiceLogSink log = print_to_stderr;
};

// The process-wide `AudioRecorderSlot` and the two commands.
class AudioRecorder {
 public:
  explicit AudioRecorder(AudioRecorderOptions options = {});
  // Ends a recording that is still running.
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // {fifoPath, pid}
  core::Result<core::JsonValue> start();
  // Answers at once; the child is ended and reaped, and its pipe removed,
  // by its owner thread.
  core::Result<core::JsonValue> stop();

  // For the shell's exit: stops the recorder and refuses later starts.
  void shut_down();
  // True once every stopped child has been reaped (within `limit`).
  bool await_stopped(std::chrono::milliseconds limit);

  std::optional<pid_t> running_pid();
  std::optional<std::string> fifo_path();

  struct Slot;

 private:
  AudioRecorderOptions options_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace wendle::native_desktop
