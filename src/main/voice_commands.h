#pragma once
// The six audio commands in the router: the four voice-capture commands and
// the recorder's two. They are synchronous commands, but each group runs on
// its own serial queue instead of the caller's (main) thread: a start may
// wait up to 30 s for echotap, and a playback write may wait for a slow
// reader. Within a group calls run one at a time, so starts never overlap.
#include <memory>

#include "main/router.h"
#include "native_desktop/recorder_audio.h"
#include "native_desktop/voice_capture.h"

namespace wendle {

void set_voice_command_handlers(CommandHandlers& handlers,
                                std::shared_ptr<native_desktop::VoiceAecController> voice =
                                    std::make_shared<native_desktop::VoiceAecController>(),
                                std::shared_ptr<native_desktop::AudioRecorder> recorder =
                                    std::make_shared<native_desktop::AudioRecorder>());

}  // namespace wendle
