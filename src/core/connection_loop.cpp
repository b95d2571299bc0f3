#include "core/connection_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

namespace core {

namespace {

using Clock = std::chrono::steady_clock;

// Accepted per wake-up at most, so a flood of connections cannot starve the
// ones already open.
constexpr int kAcceptsPerRound = 64;
// Out of descriptors and the like: the listener rests this long instead of
// waking the loop again at once.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

struct Connection {
  UniqueFd fd;
  std::unique_ptr<ConnectionSession> session;
  Clock::time_point accepted;
  Clock::time_point last;  // the last receive, or the acceptance
  bool own_user = true;  // the peer is of the loop's own user, or cannot be told
  bool heard = false;
  bool lingering = false;
  int linger_left = 0;
  std::uint64_t looked_in = 0;  // the last give-way that read it once more
};

}  // namespace

struct ConnectionLoop::State {
  UniqueFd listener;
  UniqueFd wake;
  ConnectionLimits limits;
  SessionFactory factory;
  OwnerCheck owner_check;
  std::atomic<bool> stopped{false};
  std::list<Connection> open;
  Clock::time_point accept_paused_until{};
  std::uint64_t give_way_round = 0;
  std::vector<char> buffer;

  Clock::time_point deadline(const Connection& c) const {
    if (c.lingering) return c.last + limits.linger;
    const auto whole = c.accepted + limits.whole;
    return std::min(whole, c.heard ? c.last + limits.receive : c.accepted + limits.first_byte);
  }

  // False when the connection is over (it was closed or taken). After the
  // end of stream or a failure nothing more can be read: "read" closes it.
  bool apply(std::list<Connection>::iterator it, ConnectionSession::Next next, bool last = false) {
    switch (next) {
      case ConnectionSession::Next::read:
        if (last) break;
        return true;
      case ConnectionSession::Next::linger:
        if (limits.linger_receives > 0 && limits.linger.count() > 0) {
          it->lingering = true;
          it->linger_left = limits.linger_receives;
          it->last = Clock::now();
          return true;
        }
        break;
      case ConnectionSession::Next::taken:
        (void)it->fd.release();
        break;
      case ConnectionSession::Next::close:
        break;
    }
    open.erase(it);
    return false;
  }

  bool linger_receive(std::list<Connection>::iterator it) {
    const ssize_t n = ::recv(it->fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n > 0 && --it->linger_left > 0) {
      it->last = Clock::now();
      return true;
    }
    open.erase(it);
    return false;
  }

  // One receive on a readable connection; false when it is over.
  bool receive(std::list<Connection>::iterator it) {
    if (it->lingering) return linger_receive(it);
    const ssize_t n = ::recv(it->fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n > 0) {
      it->heard = true;
      it->last = Clock::now();
      return apply(it, it->session->received(it->fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
    return apply(it, n == 0 ? it->session->ended(it->fd.get()) : it->session->failed(it->fd.get()), true);
  }

  void expire(Clock::time_point now) {
    for (auto it = open.begin(); it != open.end();) {
      auto current = it++;
      if (deadline(*current) > now) continue;
      if (current->lingering) {
        open.erase(current);
      } else {
        (void)apply(current, current->session->failed(current->fd.get()), true);
      }
    }
  }

  std::size_t slots() const { return std::max<std::size_t>(limits.slots, 1); }

  // Connections holding a slot: all but those answered and draining.
  std::size_t holding() const {
    return static_cast<std::size_t>(
        std::count_if(open.begin(), open.end(), [](const Connection& c) { return !c.lingering; }));
  }

  std::size_t other_user_slots() const { return std::max<std::size_t>(slots() / 8, 1); }

  std::size_t other_users_holding() const {
    return static_cast<std::size_t>(
        std::count_if(open.begin(), open.end(), [](const Connection& c) { return !c.lingering && !c.own_user; }));
  }

  // Then newcomers wait in the backlog: none could take a slot.
  bool every_slot_vouched() const {
    std::size_t held = 0;
    for (const auto& c : open) {
      if (c.lingering) continue;
      if (!c.session->vouched()) return false;
      ++held;
    }
    return held >= slots();
  }

  // Frees a slot for `newcomer`, a connection of the own user; false when
  // no connection may give way to it. Only unproved connections give way,
  // another user's before the own user's. Among them the oldest goes,
  // because the order of acceptance is the one thing a flood cannot forge:
  // an unproved client keeps its slot until every unproved one older than it
  // has given way, whether the flood sends nothing, one byte or a whole
  // unfinished head (a choice by the bytes sent or by chance would let a
  // flood shaped for it win within a newcomer or two). The chosen one is
  // read once more first, since what it sent after the loop last looked may
  // prove it or finish its exchange.
  bool give_way(std::list<Connection>::iterator newcomer) {
    ++give_way_round;
    for (;;) {
      auto chosen = open.end();
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (it == newcomer || it->lingering || it->session->vouched()) continue;
        if (!it->own_user) {
          chosen = it;
          break;
        }
        if (chosen == open.end()) chosen = it;
      }
      if (chosen == open.end()) return false;
      if (chosen->looked_in != give_way_round) {
        chosen->looked_in = give_way_round;
        // Over, or answered and draining: its slot is free.
        if (!receive(chosen) || chosen->lingering) return true;
        continue;
      }
      open.erase(chosen);
      return true;
    }
  }

  // Answered connections hold no slot, but no more of them drain at once
  // than there are slots: past that the oldest is closed, its answer sent.
  void trim_lingering() {
    std::size_t lingering = open.size() - holding();
    for (auto it = open.begin(); lingering > slots() && it != open.end();) {
      auto current = it++;
      if (!current->lingering) continue;
      open.erase(current);
      --lingering;
    }
  }

  void accept_some(Clock::time_point now) {
    for (int i = 0; i < kAcceptsPerRound && !every_slot_vouched(); ++i) {
      UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_paused_until = now + kAcceptPause;
        return;
      }
      const bool own_user = !owner_check || owner_check(fd.get());
      // Another user's connection takes a free slot or none, and other users
      // hold one slot in eight at most: past that it is closed unread, at
      // once. Such a flood therefore never takes the place of the own user's
      // connections, and costs the loop so little that it does not fill the
      // backlog before them either.
      if (!own_user && (holding() >= slots() || other_users_holding() >= other_user_slots())) continue;
      auto session = factory(fd.get());
      if (!session) continue;
      open.push_back(Connection{std::move(fd), std::move(session), now, now, own_user});
      auto it = std::prev(open.end());
      // A client that wrote its request with the connection is served now,
      // before any newcomer could take its slot. When no connection may give
      // way, the newcomer stays, one over the bound, until the next newcomer
      // takes its place or the listener rests while every slot is proved.
      if (receive(it) && !it->lingering && holding() > slots()) (void)give_way(it);
      trim_lingering();
    }
  }

  void drain_wake() const {
    std::uint64_t count = 0;
    (void)::read(wake.get(), &count, sizeof count);
  }
};

Result<std::shared_ptr<ConnectionLoop>> ConnectionLoop::make(UniqueFd listener, ConnectionLimits limits,
                                                             SessionFactory factory, OwnerCheck owner_check) {
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail("cannot make the listener non-blocking: {}", std::strerror(errno));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("cannot create the loop's wake-up: {}", std::strerror(errno));
  auto state = std::make_unique<State>();
  state->listener = std::move(listener);
  state->wake = std::move(wake);
  state->limits = limits;
  state->buffer.resize(std::max<std::size_t>(limits.receive_chunk, 1));
  state->factory = std::move(factory);
  state->owner_check = std::move(owner_check);
  return std::shared_ptr<ConnectionLoop>(new ConnectionLoop(std::move(state)));
}

ConnectionLoop::ConnectionLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}

ConnectionLoop::~ConnectionLoop() = default;

void ConnectionLoop::stop() {
  state_->stopped.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)::write(state_->wake.get(), &one, sizeof one);
}

void ConnectionLoop::run() {
  State& s = *state_;
  std::vector<pollfd> polled;
  std::vector<std::list<Connection>::iterator> polled_connections;
  while (!s.stopped.load(std::memory_order_acquire)) {
    const auto now = Clock::now();
    polled.clear();
    polled_connections.clear();
    polled.push_back({s.wake.get(), POLLIN, 0});
    const bool paused = now < s.accept_paused_until;
    const bool accepting = !paused && !s.every_slot_vouched();
    if (accepting) polled.push_back({s.listener.get(), POLLIN, 0});
    auto next = paused ? s.accept_paused_until : Clock::time_point::max();
    for (auto it = s.open.begin(); it != s.open.end(); ++it) {
      polled.push_back({it->fd.get(), POLLIN, 0});
      polled_connections.push_back(it);
      next = std::min(next, s.deadline(*it));
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    const int ready = ::poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      // Nothing here can mend a failing poll; a pause keeps it from spinning.
      (void)::poll(polled.data(), 1, static_cast<int>(kAcceptPause.count()));
      continue;
    }
    if (polled[0].revents != 0) s.drain_wake();
    if (s.stopped.load(std::memory_order_acquire)) break;
    const std::size_t first_connection = accepting ? 2 : 1;
    for (std::size_t i = first_connection; i < polled.size(); ++i) {
      if (polled[i].revents != 0) s.receive(polled_connections[i - first_connection]);
    }
    s.trim_lingering();
    const auto after = Clock::now();
    s.expire(after);
    if (accepting && polled[1].revents != 0) s.accept_some(after);
  }
  s.open.clear();
  s.listener.reset();
}

}  // namespace core
