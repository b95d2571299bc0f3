// The owner of a connection's other end, as the kernel tells it: over TCP on
// loopback (IPv4 and IPv6) and over a Unix socket, for a client of this
// user, one closed before it was accepted and, where the test may create
// one, a client of another user.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "core/fd.h"
#include "core/socket_owner.h"
#include "temp_dir.h"

namespace {

constexpr uid_t kOtherUser = 65534;

struct Family {
  const char* name;
  int family;
};

// A listener on the loopback address of `family`; nullopt where the
// machine has none.
std::optional<std::pair<core::UniqueFd, sockaddr_storage>> listen_on(int family) {
  core::UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::nullopt;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  } else {
    return std::nullopt;
  }
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return std::make_pair(std::move(listener), address);
}

// A client socket made while the thread's file-system user is `user`: the
// kernel records that user as the socket's owner.
core::UniqueFd socket_of(int family, std::optional<uid_t> user) {
  if (!user) return core::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  core::UniqueFd made;
  std::thread([&] {
    const auto before = static_cast<uid_t>(::setfsuid(*user));
    made.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    (void)::setfsuid(before);
  }).join();
  return made;
}

// The owner seen on the accepted end; with `closed_first`, the client has
// closed its socket before the connection is accepted.
std::optional<uid_t> owner_seen(int family, std::optional<uid_t> user, bool closed_first = false) {
  auto listening = listen_on(family);
  if (!listening) return std::nullopt;
  auto& [listener, address] = *listening;
  core::UniqueFd client = socket_of(family, user);
  const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
  if (closed_first) client.reset();
  core::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted);
  core::SocketOwners owners;
  return owners.peer_owner(accepted.get());
}

TEST(SocketOwners, TellsTheOwnerOfALoopbackPeer) {
  for (const Family f : {Family{"IPv4", AF_INET}, Family{"IPv6", AF_INET6}}) {
    SCOPED_TRACE(f.name);
    if (!listen_on(f.family)) {
      if (f.family == AF_INET6) continue;  // no ::1 on this machine
      FAIL() << "no IPv4 loopback";
    }
    EXPECT_EQ(owner_seen(f.family, std::nullopt), ::geteuid());
    EXPECT_EQ(owner_seen(f.family, std::nullopt, true), core::SocketOwners::kClosedByItsOwner);
    if (::geteuid() != 0) continue;  // only root can make another user's socket here
    EXPECT_EQ(owner_seen(f.family, kOtherUser), kOtherUser);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another user's client needs root";
}

TEST(SocketOwners, TellsTheOwnerOfAUnixPeerAndNothingForAPipe) {
  testing_support::TempDir dir;
  const std::string path = (dir.path() / "s.sock").string();
  core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  core::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  core::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  core::SocketOwners owners;
  EXPECT_EQ(owners.peer_owner(accepted.get()), ::getuid());
  // A pipe is no socket.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(owners.peer_owner(pipe_ends[0]), std::nullopt);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

}  // namespace
