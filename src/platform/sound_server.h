#pragma once
// The PulseAudio protocol's socket, where echotap, the recorder's ffmpeg and
// PipeWire's pulse server meet on Linux: whether something listens there.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct SoundServerSocket {
  // None for a server out of reach of a path (PULSE_SERVER naming a host).
  std::optional<std::string> path;
  std::string named;  // PULSE_SERVER as given, when that decided
};

// PULSE_SERVER's first entry when it names a local socket, else the user's
// runtime folder's "pulse/native".
SoundServerSocket sound_server_socket();

// 0 when something listens on the socket, else the errno of the attempt.
int connect_sound_server(const std::string& path);

// How a user starts one, for texts that say none runs (a sentence without
// its end: the text goes on with what to do then).
inline constexpr std::string_view kStartSoundServerAdvice =
    "Start PipeWire with pipewire-pulse, or PulseAudio (pulseaudio --start)";

}  // namespace platform
