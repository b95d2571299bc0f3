#include "main/voice_commands.h"

#include "native_desktop/voice_serial_queue.h"

namespace wendle {

using native_desktop::SerialQueue;

AudioCaptures& shell_audio_captures() {
  // Never destroyed: capture children are ended by the exit path, and
  // detached threads may still reach these while the process ends.
  static auto* captures = new AudioCaptures{std::make_shared<native_desktop::VoiceAecController>(),
                                            std::make_shared<native_desktop::AudioRecorder>()};
  return *captures;
}

void stop_audio_captures_for_exit(const AudioCaptures& captures, std::chrono::milliseconds limit) {
  // Both are asked first, so that their grace periods run side by side.
  if (captures.voice) captures.voice->shut_down();
  if (captures.recorder) captures.recorder->shut_down();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  if (captures.voice) (void)captures.voice->await_stopped(left());
  if (captures.recorder) (void)captures.recorder->await_stopped(left());
}

void set_voice_command_handlers(CommandHandlers& handlers, std::shared_ptr<native_desktop::VoiceAecController> voice,
                                std::shared_ptr<native_desktop::AudioRecorder> recorder) {
  auto voice_queue = std::make_shared<SerialQueue>("voice-aec-commands");
  auto playback_queue = std::make_shared<SerialQueue>("voice-aec-playback");
  auto recorder_queue = std::make_shared<SerialQueue>("audio-rec-commands");
  CommandExecutor on_voice = [voice_queue](std::function<void()> task) { voice_queue->submit(std::move(task)); };
  CommandExecutor on_playback = [playback_queue](std::function<void()> task) {
    playback_queue->submit(std::move(task));
  };
  CommandExecutor on_recorder = [recorder_queue](std::function<void()> task) {
    recorder_queue->submit(std::move(task));
  };

  handlers.set(
      "desktop_start_voice_aec",
      [voice](CommandArgs& args) { return voice->start(args.app(), args.optional<std::string>("inputDeviceLabel")); },
      on_voice);
  handlers.set(
      "desktop_write_voice_aec_playback",
      [voice](CommandArgs& args) { return voice->write_playback(args.get<std::string>("data")); }, on_playback);
  handlers.set(
      "desktop_control_voice_aec", [voice](CommandArgs& args) { return voice->control(args.get<std::string>("command")); },
      on_voice);
  handlers.set("desktop_stop_voice_aec", [voice](CommandArgs&) { return voice->stop(); }, on_voice);
  handlers.set("desktop_start_audio_rec", [recorder](CommandArgs&) { return recorder->start(); }, on_recorder);
  handlers.set("desktop_stop_audio_rec", [recorder](CommandArgs&) { return recorder->stop(); }, on_recorder);
}

}  // namespace wendle
