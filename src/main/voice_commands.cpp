#include "main/voice_commands.h"

#include "native_desktop/voice_serial_queue.h"

namespace wendle {

using native_desktop::SerialQueue;

void set_voice_command_handlers(CommandHandlers& handlers, std::shared_ptr<native_desktop::VoiceAecController> voice,
                                std::shared_ptr<native_desktop::AudioRecorder> recorder) {
  auto voice_queue = std::make_shared<SerialQueue>("voice-aec-commands");
  auto recorder_queue = std::make_shared<SerialQueue>("audio-rec-commands");
  CommandExecutor on_voice = [voice_queue](std::function<void()> task) { voice_queue->submit(std::move(task)); };
  CommandExecutor on_recorder = [recorder_queue](std::function<void()> task) {
    recorder_queue->submit(std::move(task));
  };

  handlers.set(
      "desktop_start_voice_aec",
      [voice](CommandArgs& args) { return voice->start(args.app(), args.optional<std::string>("inputDeviceLabel")); },
      on_voice);
  handlers.set(
      "desktop_write_voice_aec_playback",
      [voice](CommandArgs& args) { return voice->write_playback(args.get<std::string>("data")); }, on_voice);
  handlers.set(
      "desktop_control_voice_aec", [voice](CommandArgs& args) { return voice->control(args.get<std::string>("command")); },
      on_voice);
  handlers.set("desktop_stop_voice_aec", [voice](CommandArgs&) { return voice->stop(); }, on_voice);
  handlers.set("desktop_start_audio_rec", [recorder](CommandArgs&) { return recorder->start(); }, on_recorder);
  handlers.set("desktop_stop_audio_rec", [recorder](CommandArgs&) { return recorder->stop(); }, on_recorder);
}

}  // namespace wendle
