#include "core/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace core {

namespace {

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The address and port of one end, as sock_diag's socket id holds them.
void fill_end(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  std::memset(words, 0, sizeof words);
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    port = v4.sin_port;
    words[0] = v4.sin_addr.s_addr;
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = v6.sin6_port;
    std::memcpy(words, &v6.sin6_addr, sizeof v6.sin6_addr);
  }
}

}  // namespace

std::optional<uid_t> SocketOwners::peer_owner(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  if (local.ss_family == AF_UNIX) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
    return peer.uid;
  }
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return std::nullopt;
  return ask_sock_diag(fd);
}

std::optional<uid_t> SocketOwners::ask_sock_diag(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return std::nullopt;
  }
  // Only the kernel of this machine knows the owner of the other end.
  if (!is_loopback(peer) || local.ss_family != peer.ss_family) return std::nullopt;
  if (unavailable_) return std::nullopt;
  if (!diag_) {
    diag_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag_) {
      unavailable_ = true;
      return std::nullopt;
    }
  }

  // The connecting socket: its own end is our peer, its remote end is us.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++sequence_;
  message.request.sdiag_family = static_cast<__u8>(local.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  fill_end(peer, message.request.id.idiag_sport, message.request.id.idiag_src);
  fill_end(local, message.request.id.idiag_dport, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    if (errno == EPROTONOSUPPORT || errno == ENOENT) unavailable_ = true;
    return std::nullopt;
  }
  // The kernel answers within the send; a reply to an earlier question that
  // was given up is skipped by its number.
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    const ssize_t n = ::recv(diag_.get(), reply, sizeof reply, MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    auto left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence_) continue;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // Without an inode the socket was closed by its owner: what the
        // kernel says of its user then (0, for one in time-wait) is no one's.
        if (found->idiag_inode == 0) return kClosedByItsOwner;
        return static_cast<uid_t>(found->idiag_uid);
      }
      // An error (no such socket: the peer is gone) or a reply too short.
      return std::nullopt;
    }
  }
}

}  // namespace core
