/*
 * Works out where the sound server's socket should be, and tries a connection that is closed again
 * at once, only to learn whether something listens.
 */
#include "platform/sound_server.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/env.h"
#include "core/fd.h"

namespace platform {

SoundServerSocket sound_server_socket() {
  SoundServerSocket out;
  if (auto server = core::env_get_nonempty("PULSE_SERVER")) {
    out.named = *server;
    // The variable may list several servers separated by spaces: "unix:/tmp/a tcp:host" gives the
    // path "/tmp/a", while "tcp:host" leaves the path empty.
    std::string first = server->substr(0, server->find(' '));
    if (first.starts_with("unix:")) first.erase(0, 5);
    if (first.starts_with('/')) out.path = first;
    return out;
  }
  std::string runtime = core::env_get_nonempty("XDG_RUNTIME_DIR").value_or(fmt::format("/run/user/{}", ::getuid()));
  if (!runtime.ends_with('/')) runtime += '/';
  out.path = runtime + "pulse/native";
  return out;
}

int connect_sound_server(const std::string& path) {
  sockaddr_un address{};
  // The path must be shorter than the array, so that one of the zeros set above remains as its
  // end.
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Non-blocking, so a busy server cannot hold up the caller.
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  // A full backlog still means a server is there.
  return errno == EAGAIN || errno == EINPROGRESS ? 0 : errno;
}

}  // namespace platform
