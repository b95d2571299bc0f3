#pragma once
// Many stream connections served by one thread. Each connection is read as
// its bytes arrive, under deadlines of its own, so a client that connects and
// sends nothing, or sends slowly, holds one slot and never the thread. A
// connection answered and draining its end holds no slot. The slots are
// bounded: when all are taken, a new connection of the loop's own user takes
// the slot of the oldest one that has not proved itself (see `vouched`), one
// of another user first (see `OwnerCheck`), and a new connection of another
// user is closed at once (other users hold one slot in eight at most). A
// flood of connections therefore cuts no proved
// exchange, an unproved one keeps its slot until every unproved one older
// than it has given way, whatever the flood sends, and a flood of another
// user never takes the slot of one of the own user's. While every slot is
// held by a proved connection, newcomers wait in the listen backlog.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "core/fd.h"
#include "core/result.h"

namespace core {

struct ConnectionLimits {
  std::size_t slots = 16;
  // From the connection to its first byte.
  std::chrono::milliseconds first_byte{1000};
  // Between one receive and the next.
  std::chrono::milliseconds receive{5000};
  // From the connection to the end of its exchange.
  std::chrono::milliseconds whole{8000};
  std::size_t receive_chunk = 1024;
  // After the answer: what the client still sends is read and dropped, at
  // most this many receives, each waited for at most `linger`, so the close
  // does not reset the connection before the answer has reached the client.
  std::chrono::milliseconds linger{50};
  int linger_receives = 8;
};

// One connection's exchange, fed on the loop's thread as its bytes arrive.
// The descriptor is non-blocking.
class ConnectionSession {
 public:
  enum class Next {
    read,    // more is needed
    close,   // the exchange is over
    linger,  // answered and the sending side shut: drain, then close
    taken,   // the session keeps the descriptor and closes it itself
  };
  virtual ~ConnectionSession() = default;
  // One receive's bytes.
  virtual Next received(int fd, std::string_view bytes) = 0;
  // The client ended its sending side. Nothing more will be read: "read"
  // closes the connection.
  virtual Next ended(int fd) = 0;
  // A receive failed or a deadline passed; as after the end.
  virtual Next failed(int fd) = 0;
  // The client has proved itself (its credentials were read and checked):
  // its slot is never given to a newcomer. Once true, stays true.
  virtual bool vouched() const { return false; }
};

// The session of a newly accepted connection; nullptr refuses it (closed).
using SessionFactory = std::function<std::unique_ptr<ConnectionSession>(int fd)>;

// True when the peer of a newly accepted connection is of the loop's own
// user, or cannot be told; false for another user's.
using OwnerCheck = std::function<bool(int fd)>;

class ConnectionLoop {
 public:
  // Takes over a listening socket (made non-blocking here). Without an
  // owner check every connection counts as the own user's.
  static Result<std::shared_ptr<ConnectionLoop>> make(UniqueFd listener, ConnectionLimits limits,
                                                      SessionFactory factory, OwnerCheck owner_check = {});
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Serves until `stop`; then closes every connection and the listener.
  void run();
  // Any thread, any number of times; a `run` not yet begun returns at once.
  void stop();

  struct State;

 private:
  explicit ConnectionLoop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace core
