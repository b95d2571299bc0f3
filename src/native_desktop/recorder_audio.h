#pragma once
// The microphone recorder: `ffmpeg` writes raw 16 kHz mono s16le audio into
// "audio-capture.fifo" in the data folder. Two input forms: the macOS one
// (AVFoundation, with a device-list probe and a device choice) and the Linux
// one (PulseAudio's default source).
#include <sys/types.h>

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

struct AudioRecorderOptions {
  RecorderInputForm form = RecorderInputForm::linux_pulse;
  // The first that exists is `ffmpeg`, for the probe and the recording.
  std::vector<std::filesystem::path> ffmpeg_candidates{"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                                                       "/usr/bin/ffmpeg"};
  VoiceLogSink log = print_to_stderr;
};

// The process-wide `AudioRecorderSlot` and the two commands.
class AudioRecorder {
 public:
  explicit AudioRecorder(AudioRecorderOptions options = {});
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // {fifoPath, pid}
  core::Result<core::JsonValue> start();
  core::Result<core::JsonValue> stop();

  std::optional<pid_t> running_pid();
  std::optional<std::string> fifo_path();

  struct Slot;

 private:
  AudioRecorderOptions options_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace wendle::native_desktop
