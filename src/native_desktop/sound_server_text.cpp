#include "native_desktop/sound_server_text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "platform/sound_server.h"
#include "shell_records/shell_language_file.h"

namespace wendle::native_desktop {

std::optional<std::string> sound_server_not_running(const std::string& original, std::string_view again_en,
                                                    std::string_view again_zh) {
  const platform::SoundServerSocket server = platform::sound_server_socket();
  if (!server.path) return std::nullopt;
  const int error = platform::connect_sound_server(*server.path);
  // Refused by permission: a server runs, for someone else.
  if (error == 0 || error == EACCES || error == EPERM) return std::nullopt;
  if (!shell_language_file_says_english()) {
    return fmt::format("声音服务（PulseAudio 或 PipeWire）没有运行：{} 上没有程序在监听（{}）。请启动 PipeWire"
                       "（含 pipewire-pulse）或 PulseAudio（pulseaudio --start），然后{}。（{}）",
                       *server.path, std::strerror(error), again_zh, original);
  }
  return fmt::format("The sound server (PulseAudio or PipeWire) is not running: nothing listens at {} ({}). {}, "
                     "then {}. ({})",
                     *server.path, std::strerror(error), platform::kStartSoundServerAdvice, again_en, original);
}

}  // namespace wendle::native_desktop
