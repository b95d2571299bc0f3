#pragma once
// Who is at the other end of a connection made on this machine. For a Unix
// socket, its peer's credentials; for TCP over loopback, the owner the kernel
// keeps for the connecting socket (what `ss -e` shows as "uid:"), asked over
// sock_diag. A connection made by another user of the machine can then be
// told apart from one of this process's own user.
#include <sys/types.h>

#include <optional>

#include "core/fd.h"

namespace core {

class SocketOwners {
 public:
  // The owner of a TCP peer that its process has closed already: no user.
  static constexpr uid_t kClosedByItsOwner = static_cast<uid_t>(-1);

  SocketOwners() = default;
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // The user owning the peer of the connected socket `fd`; nullopt when the
  // kernel cannot tell (not a local peer, sock_diag missing, the peer gone),
  // `kClosedByItsOwner` when it is closed and no process holds it.
  std::optional<uid_t> peer_owner(int fd);
  // False once the kernel has shown that it cannot answer for TCP peers.
  bool can_tell() const { return !unavailable_; }

 private:
  std::optional<uid_t> ask_sock_diag(int fd);

  UniqueFd diag_;  // opened on the first TCP question, then kept
  unsigned sequence_ = 0;
  bool unavailable_ = false;
};

}  // namespace core
