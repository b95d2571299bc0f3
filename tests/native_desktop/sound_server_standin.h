#pragma once
// The sound server as the voice starts meet it: a socket that listens where
// a case has a server, and what a start says first where none listens.
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace testing_support {

// A socket listening at `path`, as a running server's; closed with the value.
inline core::UniqueFd listen_as_sound_server(const std::string& path) {
  core::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(::listen(server.get(), 4), 0) << path;
  return server;
}

// The step a user takes again once the server runs, in each language.
struct AgainStep {
  std::string_view en;
  std::string_view zh;
};
inline constexpr AgainStep kStartVoiceAgain{"start voice capture again", "再开始语音采集"};
inline constexpr AgainStep kRecordAgain{"record again", "再录音"};

// The start's text where nothing listens at `socket_path`, in `language`
// ("en" or "zh"), with the starter's own words `cause` after it.
inline std::string sound_server_not_running(std::string_view language, const std::string& socket_path,
                                            AgainStep again, const std::string& cause) {
  if (language == "zh") {
    return "声音服务（PulseAudio 或 PipeWire）没有运行：" + socket_path +
           " 上没有程序在监听（No such file or directory）。请启动 PipeWire（含 pipewire-pulse）或 PulseAudio"
           "（pulseaudio --start），然后" + std::string(again.zh) + "。（" + cause + "）";
  }
  return "The sound server (PulseAudio or PipeWire) is not running: nothing listens at " + socket_path +
         " (No such file or directory). Start PipeWire with pipewire-pulse, or PulseAudio (pulseaudio --start), "
         "then " + std::string(again.en) + ". (" + cause + ")";
}

}  // namespace testing_support
