#pragma once
// The six audio commands: the four voice-capture commands and
// the recorder's two. They are synchronous commands, but they run on serial
// queues instead of the caller's (main) thread: a start may wait up to 30 s
// for echotap, and a playback write may wait for a slow reader. Starts,
// commands and stops of each group run one at a time, so starts never
// overlap; playback writes have a queue of their own, so that a command or a
// stop never waits behind a write.
#include <chrono>
#include <memory>

#include "platform/commands/command_decl.h"
#include "native_desktop/recorder_audio.h"
#include "native_desktop/voice_capture.h"

namespace wendle {

// The shell's one voice capture and one recorder, for the commands and for
// the shell's exit.
struct AudioCaptures {
  std::shared_ptr<native_desktop::VoiceAecController> voice;
  std::shared_ptr<native_desktop::AudioRecorder> recorder;
};
AudioCaptures& shell_audio_captures();

// Every way out of the shell: stops both and waits, at most `limit`, until
// their children have been reaped.
void stop_audio_captures_for_exit(const AudioCaptures& captures, std::chrono::milliseconds limit);

CommandList voice_commands(std::shared_ptr<native_desktop::VoiceAecController> voice =
                               std::make_shared<native_desktop::VoiceAecController>(),
                           std::shared_ptr<native_desktop::AudioRecorder> recorder =
                               std::make_shared<native_desktop::AudioRecorder>());

}  // namespace wendle
