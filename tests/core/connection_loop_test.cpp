// The connection loop over a Unix socket, with a session that answers one
// line: a connection is read as its bytes arrive beside the others, its
// deadlines are its own, and when every slot is taken the oldest connection
// that has not proved itself gives way.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_loop.h"
#include "temp_dir.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;

// Answers "ok <line>\n" to the first line, then drains and closes.
class LineSession : public core::ConnectionSession {
 public:
  Next received(int fd, std::string_view bytes) override {
    line_.append(bytes);
    const auto end = line_.find('\n');
    if (end == std::string::npos) return Next::read;
    const std::string answer = "ok " + line_.substr(0, end) + "\n";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    return Next::linger;
  }
  Next ended(int) override { return Next::close; }
  Next failed(int) override { return Next::close; }

 protected:
  std::string line_;
};

// Proved once its line starts with "!".
class ProvingSession final : public LineSession {
 public:
  bool vouched() const override { return line_.starts_with("!"); }
};

// Asks for more even after the client's end, and counts those ends.
class GreedySession final : public LineSession {
 public:
  explicit GreedySession(std::shared_ptr<std::atomic<int>> ends) : ends_(std::move(ends)) {}
  Next ended(int) override {
    ++*ends_;
    return Next::read;
  }

 private:
  std::shared_ptr<std::atomic<int>> ends_;
};

class LineServer {
 public:
  explicit LineServer(core::ConnectionLimits limits,
                      core::SessionFactory sessions = [](int) { return std::make_unique<LineSession>(); },
                      core::OwnerCheck owners = {})
      : path_((dir_.path() / "s.sock").string()) {
    core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un addr = address(path_);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.get(), 16), 0);
    auto made = core::ConnectionLoop::make(std::move(listener), limits, std::move(sessions), std::move(owners));
    EXPECT_TRUE(made) << made.error();
    loop_ = *made;
    thread_ = std::thread([loop = loop_] { loop->run(); });
  }
  ~LineServer() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    loop_->stop();
    thread_.join();
  }

  // A client connection; its receives give up after 10 s. Named, it is bound
  // to that name in the server's folder first, which the server sees.
  int connect(const std::string& sent = "", const std::string& name = "") const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!name.empty()) {
      const sockaddr_un own = address((dir_.path() / name).string());
      EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own), 0) << std::strerror(errno);
    }
    const sockaddr_un addr = address(path_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send(fd, sent);
    return fd;
  }

  static void send(int fd, const std::string& bytes) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Everything up to the server's end of the connection; "<open>" when the
  // server kept it open for the whole 10 s.
  static std::string rest(int fd) {
    std::string got;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) break;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "<open>" : got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
  }

 private:
  static sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
  }

  testing_support::TempDir dir_;
  std::string path_;
  std::shared_ptr<core::ConnectionLoop> loop_;
  std::thread thread_;
};

core::ConnectionLimits patient() {
  core::ConnectionLimits limits;
  limits.first_byte = limits.receive = limits.whole = 60s;
  return limits;
}

TEST(ConnectionLoop, ReadsConnectionsSideBySide) {
  LineServer server(patient());
  const int first = server.connect("alp");
  const int second = server.connect("beta\n");
  // Answered while the first one is still half sent.
  EXPECT_EQ(LineServer::rest(second), "ok beta\n");
  LineServer::send(first, "ha\n");
  EXPECT_EQ(LineServer::rest(first), "ok alpha\n");
}

TEST(ConnectionLoop, OnlyAConnectionThatSentNothingMeetsTheFirstByteDeadline) {
  auto limits = patient();
  limits.first_byte = 100ms;
  LineServer server(limits);
  const int silent = server.connect();
  const int started = server.connect("x");
  EXPECT_EQ(LineServer::rest(silent), "");
  LineServer::send(started, "y\n");
  EXPECT_EQ(LineServer::rest(started), "ok xy\n");
}

TEST(ConnectionLoop, WhenEverySlotIsTakenTheOldestUnprovedConnectionGivesWay) {
  auto limits = patient();
  limits.slots = 2;
  const auto proving = [](int) { return std::make_unique<ProvingSession>(); };
  {
    // Whatever it sent: the oldest one, silent or not.
    LineServer server(limits, proving);
    const int started = server.connect("b");
    const int silent = server.connect();
    const int newcomer = server.connect();
    EXPECT_EQ(LineServer::rest(started), "");
    LineServer::send(newcomer, "c\n");
    EXPECT_EQ(LineServer::rest(newcomer), "ok c\n");
    LineServer::send(silent, "s\n");
    EXPECT_EQ(LineServer::rest(silent), "ok s\n");
  }
  {
    // A proved one never: newcomer after newcomer passes it by.
    LineServer server(limits, proving);
    const int proved = server.connect("!p");
    const int first = server.connect("a");
    const int second = server.connect("b");
    const int third = server.connect("c");
    EXPECT_EQ(LineServer::rest(first), "");
    EXPECT_EQ(LineServer::rest(second), "");
    LineServer::send(proved, "\n");
    EXPECT_EQ(LineServer::rest(proved), "ok !p\n");
    LineServer::send(third, "\n");
    EXPECT_EQ(LineServer::rest(third), "ok c\n");
  }
}

// An answered connection still draining its end holds no slot, proved or
// not: with both slots taken by connections accepted before their first
// bytes came, a newcomer makes neither give way while the answered ones
// linger.
TEST(ConnectionLoop, AnAnsweredConnectionHoldsNoSlot) {
  auto limits = patient();
  limits.slots = 2;
  limits.linger = 60s;
  for (const std::string line : {"x", "!x"}) {
    SCOPED_TRACE(line);
    auto accepted = std::make_shared<std::atomic<int>>(0);
    LineServer server(limits, [accepted](int) {
      ++*accepted;
      return std::make_unique<ProvingSession>();
    });
    std::vector<int> answered;
    for (int i = 0; i < 3; ++i) {
      answered.push_back(server.connect(line + "\n"));
      std::string got(line.size() + 4, '\0');
      ASSERT_EQ(::recv(answered.back(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
      EXPECT_EQ(got, "ok " + line + "\n");
    }
    // Each accepted before it sends anything.
    const int first = server.connect();
    ASSERT_TRUE(testing_support::eventually([&] { return accepted->load() == 4; }));
    const int second = server.connect();
    ASSERT_TRUE(testing_support::eventually([&] { return accepted->load() == 5; }));
    LineServer::send(first, "a\n");
    EXPECT_EQ(LineServer::rest(first), "ok a\n");
    LineServer::send(second, "b\n");
    EXPECT_EQ(LineServer::rest(second), "ok b\n");
    for (int fd : answered) ::close(fd);
  }
}

// The owner check tells which connections are another user's (here: those
// whose client is bound to a name starting "other"). Such a connection gives
// way before any of the own user's, takes a free slot or none (other users
// hold one slot in eight at most: here one), and is closed at once when
// none is left to it. Each case
// connects in order; the ones marked cut must be closed unanswered, the
// others answered once their line ends.
TEST(ConnectionLoop, AnotherUsersConnectionNeverTakesTheOwnUsersPlace) {
  struct Client {
    bool other_user;
    std::string sent;
    bool cut;
  };
  struct Case {
    const char* what;
    std::vector<Client> clients;
  };
  const std::vector<Case> cases = {
      {"a flood of another user passes over the own user's unproved connections",
       {{false, "a", false}, {false, "b", false}, {true, "f", true}, {true, "g", true}, {true, "", true},
        {true, "h", true}}},
      {"the own user's newcomers take the places of another user's connections",
       {{true, "f", true}, {false, "a", false}, {false, "", false}, {true, "h", true}}},
      {"another user's newcomers find every slot taken, by whichever user",
       {{false, "a", false}, {true, "f", false}, {true, "g", true}, {true, "h", true}}},
      {"other users hold one slot in eight at most",
       {{true, "f", false}, {true, "g", true}, {false, "a", false}}},
      {"a proved connection of another user keeps its slot, the own user's oldest unproved one does not",
       {{false, "a", true}, {true, "!f", false}, {true, "g", true}, {false, "b", false}}},
  };
  auto limits = patient();
  limits.slots = 2;
  const core::OwnerCheck owners = [](int fd) {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return true;
    return std::string_view(peer.sun_path).find("/other") == std::string_view::npos;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineServer server(limits, [](int) { return std::make_unique<ProvingSession>(); }, owners);
    std::vector<int> fds;
    for (std::size_t i = 0; i < c.clients.size(); ++i) {
      const auto& client = c.clients[i];
      fds.push_back(server.connect(client.sent, (client.other_user ? "other-" : "own-") + std::to_string(i)));
    }
    // The cut ones first: once the last of them is closed, every newcomer
    // after it has been dealt with too.
    for (std::size_t i = 0; i < c.clients.size(); ++i) {
      if (c.clients[i].cut) {
        EXPECT_EQ(LineServer::rest(fds[i]), "") << "client " << i;
      }
    }
    for (std::size_t i = 0; i < c.clients.size(); ++i) {
      if (c.clients[i].cut) continue;
      LineServer::send(fds[i], "\n");
      EXPECT_EQ(LineServer::rest(fds[i]), "ok " + c.clients[i].sent + "\n") << "client " << i;
    }
  }
}

// Every slot held by a proved connection: a newcomer is neither refused nor
// let in at their cost; it waits in the backlog until one of them ends.
TEST(ConnectionLoop, ANewcomerWaitsWhileEverySlotIsProved) {
  auto limits = patient();
  limits.slots = 2;
  LineServer server(limits, [](int) { return std::make_unique<ProvingSession>(); });
  const int first = server.connect("!a");
  const int second = server.connect("!b");
  const int newcomer = server.connect("c\n");
  LineServer::send(first, "\n");
  EXPECT_EQ(LineServer::rest(first), "ok !a\n");
  EXPECT_EQ(LineServer::rest(newcomer), "ok c\n");
  LineServer::send(second, "\n");
  EXPECT_EQ(LineServer::rest(second), "ok !b\n");
}

TEST(ConnectionLoop, NothingIsReadAfterTheEndOfAConnection) {
  auto ends = std::make_shared<std::atomic<int>>(0);
  LineServer server(patient(), [ends](int) { return std::make_unique<GreedySession>(ends); });
  const int ended = server.connect("no line");
  ::shutdown(ended, SHUT_WR);
  EXPECT_EQ(LineServer::rest(ended), "");
  // The loop has gone round since: a later exchange is answered.
  EXPECT_EQ(LineServer::rest(server.connect("next\n")), "ok next\n");
  EXPECT_EQ(ends->load(), 1);
}

TEST(ConnectionLoop, StopEndsTheLoopAndClosesItsConnections) {
  LineServer server(patient());
  const int held = server.connect("half");
  server.stop();
  EXPECT_EQ(LineServer::rest(held), "");
}

}  // namespace
