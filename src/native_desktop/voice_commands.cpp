/*
 * Connects the shell's audio commands to one voice controller and one recorder, and ends both at
 * exit. Each command's arguments are parsed into a small record, and its handler then runs on a
 * named queue and returns the controller's or recorder's result unchanged. Handlers and exit path
 * meet only in the shared objects, so the exit must be given the same pair that the handlers hold.
 */
#include "native_desktop/voice_commands.h"

namespace wendle {

// The pair is built on the first call; C++ guarantees that this happens once even when several
// threads arrive together.
AudioCaptures& shell_audio_captures() {
  // Never destroyed: capture children are ended by the exit path, and
  // workers that outlive their join may still reach these while the process ends.
  static auto* captures = new AudioCaptures{std::make_shared<native_desktop::VoiceAecController>(),
                                            std::make_shared<native_desktop::AudioRecorder>()};
  return *captures;
}

void stop_audio_captures_for_exit(const AudioCaptures& captures, std::chrono::milliseconds limit) {
  // Both are asked first, so that their grace periods run side by side.
  if (captures.voice) captures.voice->shut_down();
  if (captures.recorder) captures.recorder->shut_down();
  // The clock starts after both shutdown requests, so `limit` covers only the waiting, and the two
  // waits share it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    // With a limit of 3000 ms, a voice wait of 1200 ms leaves the recorder 1800 ms. Once the
    // deadline has passed this gives 0, never a negative wait.
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  if (captures.voice) (void)captures.voice->await_stopped(left());
  if (captures.recorder) (void)captures.recorder->await_stopped(left());
}

namespace {

struct StartVoiceArgs {
  std::optional<std::string> inputDeviceLabel;
  static auto json_record() {
    return core::record<StartVoiceArgs>("StartVoiceArgs", core::field("inputDeviceLabel", &StartVoiceArgs::inputDeviceLabel));
  }
};
struct PlaybackArgs {
  std::string data;
  static auto json_record() { return core::record<PlaybackArgs>("PlaybackArgs", core::field("data", &PlaybackArgs::data)); }
};
struct ControlVoiceArgs {
  std::string command;
  static auto json_record() {
    return core::record<ControlVoiceArgs>("ControlVoiceArgs", core::field("command", &ControlVoiceArgs::command));
  }
};

}  // namespace

// The handlers hold their own shared pointers, so the list keeps both objects alive. The default
// arguments build new objects, not the pair from shell_audio_captures().
CommandList voice_commands(std::shared_ptr<native_desktop::VoiceAecController> voice,
                           std::shared_ptr<native_desktop::AudioRecorder> recorder) {
  // Start, control and stop share this queue, so a control or stop sent during a start runs after
  // that start has returned.
  constexpr Run kOnVoice = run_on_queue("voice-aec-commands");
  constexpr Run kOnPlayback = run_on_queue("voice-aec-playback");
  constexpr Run kOnRecorder = run_on_queue("audio-rec-commands");
  CommandList list;
  list.push_back(command<StartVoiceArgs>("desktop_start_voice_aec", kOnVoice, [voice](CommandCall& call, const StartVoiceArgs& a) {
    return voice->start(call.app(), a.inputDeviceLabel);
  }));
  list.push_back(command<PlaybackArgs>("desktop_write_voice_aec_playback", kOnPlayback,
                                       [voice](CommandCall&, const PlaybackArgs& a) { return voice->write_playback(a.data); }));
  list.push_back(command<ControlVoiceArgs>("desktop_control_voice_aec", kOnVoice,
                                           [voice](CommandCall&, const ControlVoiceArgs& a) { return voice->control(a.command); }));
  list.push_back(command("desktop_stop_voice_aec", kOnVoice, [voice](CommandCall&) { return voice->stop(); }));
  list.push_back(command("desktop_start_audio_rec", kOnRecorder, [recorder](CommandCall&) { return recorder->start(); }));
  list.push_back(command("desktop_stop_audio_rec", kOnRecorder, [recorder](CommandCall&) { return recorder->stop(); }));
  return list;
}

}  // namespace wendle
