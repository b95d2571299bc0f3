// The bridge's connections under load, over loopback. First, authorised
// requests of this user while another user floods the bridge with one-byte
// connections (goal: none cut, none waiting more than 100 ms beyond its own
// pauses), and the same beside a flood of this user for comparison. Then,
// with no flood at all, 1, 16 and 64 clients sending whole authorised
// requests in one write, against the bridge and against a trivial Node HTTP
// server in the same run (goal: no connection closed unanswered). Every loop
// here is bounded in count and in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "env_assist_bridge/bridge_exchange.h"
#include "env_assist_bridge/calendar/ical_folder_store.h"
#include "env_assist_bridge/env_assist_bridge.h"
#include "platform/sim/permission_probes_sim.h"

using namespace std::chrono;

// POSIX leaves this declaration to the program. start_node_peer hands it to posix_spawnp, so that
// node starts with this process's own environment.
extern char** environ;

namespace {

// Used as a file-system user id by the flood's threads. The title printed in main spells out the
// same number, so the two change together.
constexpr uid_t kOtherUser = 65534;  // nobody

// An unset variable gives the fallback. A set one goes through atol, so text that does not begin
// with a number counts as 0, which for BENCH_FLOOD_RATE means unpaced and for BENCH_REQUESTS means
// that the part without a flood is skipped.
long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value ? std::atol(value) : fallback;
}

// Returns a connected socket that the caller must close, or -1 when either the socket or the
// connection could not be made.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // Bounds each recv at ten seconds, so a server that stays silent ends up as an unanswered
    // request instead of a hanging thread. The set-up of the connection itself is not covered by
    // it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// One send may take just part of the bytes, so the loop drops what was accepted and goes on with
// the rest. MSG_NOSIGNAL turns a closed peer into a failed call, seen here as false, instead of a
// SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads to the end; the status, or 0 when the connection ended unanswered.
int answer_status(int fd) {
  // Takes over the socket: it is closed here whatever was read, so callers must not use or close
  // it afterwards.
  std::string answer;
  char buffer[4096];
  // Ends when the server closes (0) and on an error or the ten-second timeout (-1). What came
  // before that is still judged. A server that kept the connection open after its answer would
  // make each request last until the timeout.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // "HTTP/1.1 " has nine characters, so the number is read from the tenth on: "HTTP/1.1 200 OK"
  // gives 200, as atoi stops at the space.
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

// Connects, then sends each piece after its pause; the status, or 0.
int ask(std::uint16_t port, const std::vector<std::pair<milliseconds, std::string>>& pieces) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  for (const auto& [pause, piece] : pieces) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    // A failed send ends the writing but not the exchange: the server may have answered before it
    // closed, so the answer is read all the same, and answer_status closes the socket.
    if (!send_all(fd, piece)) break;
  }
  return answer_status(fd);
}

// Starts a real bridge with simulated permission probes and a calendar folder at a path that is
// not expected to exist. The requests of this benchmark go to /v1/passive/screen and ask for no
// calendar.
core::Result<wendle::EnvAssistBridgeHandle> launch_bench_bridge() {
  auto store = std::make_shared<wendle::IcalFolderCalendarStore>(std::filesystem::path("/nonexistent"));
  // The lambda holds its own shared pointer, so the store lives on after this function returns,
  // for as long as the platform keeps the lambda.
  auto platform = std::make_unique<wendle::EnvAssistPlatform>(
      std::make_shared<platform::sim::PermissionProbesSim>(),
      [store]() -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; });
  return wendle::launch_env_assist_bridge(std::move(platform));
}

// The port and the token come from the handle, so the request fits just the bridge it was built
// for. Content-Length is the fixed length of the body "{}", and both must change together.
std::string authorised(const wendle::EnvAssistBridgeHandle& bridge) {
  return "POST /v1/passive/screen HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port) +
         "\r\nAuthorization: Bearer " + bridge.token + "\r\nContent-Length: 2\r\n\r\n{}";
}

// Threads opening one-byte connections, each kept open until 256 newer ones
// of its thread are, for at most `limit`: as fast as they can, or `rate`
// connections a second between them. With `user`, every socket is made
// under that user (needs root).
class Flood {
 public:
  Flood(std::uint16_t port, int threads, std::optional<uid_t> user, long rate, seconds limit) {
    const auto start = steady_clock::now();
    const auto until = start + limit;
    // The time between two connections of one thread, so that the threads together reach the rate:
    // 2 threads at 15,000 a second give 2 / 15,000 s, about 0.13 ms each. A rate of 0 gives an
    // interval of 0, which switches the pacing off.
    const auto interval = rate > 0 ? duration<double>(static_cast<double>(threads) / static_cast<double>(rate))
                                   : duration<double>(0);
    for (int t = 0; t < threads; ++t) {
      // The threads use this object's flag and counter through `this`, so the object must stay in
      // place until the destructor has joined them. The start time is copied into each thread,
      // which gives them one common schedule.
      threads_.emplace_back([this, port, user, start, until, interval] {
        // On Linux the file-system user id belongs to the calling thread, and a new socket is
        // owned by it. The flood's connections therefore count as the other user's, while the
        // measuring thread keeps its own identity.
        if (user) (void)::setfsuid(*user);
        std::deque<int> open;
        long made = 0;
        while (!stop_.load() && steady_clock::now() < until) {
          // Sleeping after every connection would be too fine for the timer, so the thread pauses
          // at each 16th attempt. The wake-up time is reckoned from the start, not from the last
          // pause: with 0.13 ms between connections, attempt 16 waits until about 2.1 ms and
          // attempt 32 until about 4.3 ms. A thread that fell behind therefore catches up.
          if (interval.count() > 0 && ++made % 16 == 0) {
            std::this_thread::sleep_until(start + duration_cast<steady_clock::duration>(interval * made));
          }
          const int fd = connect_to(port);
          // A refused connection is not counted as opened. The loop goes back to its condition, so
          // the stop flag and the time limit still end a run of failures.
          if (fd < 0) continue;
          (void)::send(fd, "P", 1, MSG_NOSIGNAL);
          open.push_back(fd);
          ++opened_;
          // The 257th connection pushes out the oldest, so each thread holds at most 256 between
          // rounds; two threads keep up to 512 open.
          if (open.size() > 256) {
            ::close(open.front());
            open.pop_front();
          }
        }
        for (int fd : open) ::close(fd);
      });
    }
  }
  // The flag must be set before the joins, or the destructor would wait until the time limit given
  // to the constructor. Each thread closes its remaining sockets before it ends.
  ~Flood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // A snapshot while the threads run. bench_flood uses it to see when the flood has filled the
  // bridge, and takes the difference of two readings for the rate.
  long opened() const { return opened_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::vector<std::thread> threads_;
};

// One way of sending the same request. own_pauses must equal the sum of the pauses that `pieces`
// returns, because bench_flood subtracts it from the measured time; otherwise the client's own
// sleeping would be charged to the bridge.
struct Kind {
  const char* name;
  milliseconds own_pauses;
  std::function<std::vector<std::pair<milliseconds, std::string>>(const std::string&, const std::string&)> pieces;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"one write", milliseconds(0), [](const std::string& request, const std::string&) {
         return std::vector<std::pair<milliseconds, std::string>>{{milliseconds(0), request}};
       }},
      {"bearer line in two pieces, 5 ms apart", milliseconds(5),
       [](const std::string& request, const std::string& token) {
         // Cuts in the middle of the token, so the bridge first sees half a credential: a token of
         // 40 characters is split after its 20th. The token must occur in the request, which
         // authorised() ensures.
         const std::size_t cut = request.find(token) + token.size() / 2;
         return std::vector<std::pair<milliseconds, std::string>>{{milliseconds(0), request.substr(0, cut)},
                                                                  {milliseconds(5), request.substr(cut)}};
       }},
      {"50 ms pause before writing", milliseconds(50), [](const std::string& request, const std::string&) {
         return std::vector<std::pair<milliseconds, std::string>>{{milliseconds(50), request}};
       }},
  };
  return all;
}

// Runs each kind of request in turn beside one flood. Without a flood user the flood runs as this
// user; a rate of 0 leaves it unpaced.
void bench_flood(const char* title, std::optional<uid_t> flood_user, int rounds, int flood_threads, long rate) {
  auto bridge = launch_bench_bridge();
  if (!bridge) {
    std::printf("%s: the bridge did not start: %s\n", title, bridge.error().c_str());
    return;
  }
  const std::string request = authorised(*bridge);
  // Declared after the bridge, so it is destroyed first: the flooding threads are joined before
  // the handle goes. The 90 seconds cover the filling and all rounds together.
  Flood flood(bridge->port, flood_threads, flood_user, rate, seconds(90));
  // Until every slot is taken by the flood.
  const auto filling = steady_clock::now() + seconds(10);
  // Four times as many connections as there are slots must have been opened before the measuring
  // starts. The ten-second limit keeps a slow flood from blocking the run, which then starts with
  // fewer.
  while (flood.opened() < 4 * static_cast<long>(wendle::kBridgeConnectionSlots) && steady_clock::now() < filling) {
    std::this_thread::sleep_for(1ms);
  }
  const auto started = steady_clock::now();
  // Taken after the filling, so that the rate printed at the end covers the measured rounds and
  // not the burst before them.
  const long opened_at_start = flood.opened();
  std::printf("%s (%zu read at once, %d flooding threads, %s):\n", title, wendle::kBridgeConnectionSlots,
              flood_threads, rate > 0 ? ("at most " + std::to_string(rate) + " a second").c_str() : "unpaced");
  for (const auto& kind : kinds()) {
    std::vector<double> waits;
    int cut = 0;
    for (int round = 0; round < rounds; ++round) {
      const auto t0 = steady_clock::now();
      const int status = ask(bridge->port, kind.pieces(request, bridge->token));
      // The clock also covers connecting. A request in two pieces that took 6.2 ms counts as 1.2
      // ms, as 5 ms were its own pause.
      const double ms = duration<double, std::milli>(steady_clock::now() - t0 - kind.own_pauses).count();
      if (status == 200) {
        waits.push_back(ms);
      } else {
        // Everything but a 200 lands here: refused connections, timeouts and other statuses alike.
        // Such rounds leave no time behind, so the median and the worst figure speak of answered
        // requests and must be read together with this count.
        ++cut;
      }
    }
    // Sorting puts the worst wait last and the median at index size / 2; with 70 waits that is
    // index 35, the upper of the two middle ones. Without an answered round both print as 0, since
    // there is no element to read.
    std::sort(waits.begin(), waits.end());
    std::printf("  %-40s cut %2d of %d  wait beyond its pauses: median %7.2f ms  worst %7.2f ms\n", kind.name, cut,
                rounds, waits.empty() ? 0.0 : waits[waits.size() / 2], waits.empty() ? 0.0 : waits.back());
  }
  const double elapsed = duration<double>(steady_clock::now() - started).count();
  std::printf("  flood: %.0f connections a second\n", static_cast<double>(flood.opened() - opened_at_start) / elapsed);
}

// The outcome of one load() run. `done` includes the unanswered and the refused requests, so the
// printed rate is one of attempts.
struct LoadResult {
  long done = 0;
  long unanswered = 0;
  long refused = 0;  // connect failed
  double seconds = 0;
};

// `clients` threads, each connecting, sending `request` in one write and
// reading to the end, until `total` requests are made or `limit` passes.
LoadResult load(std::uint16_t port, const std::string& request, int clients, long total, seconds limit) {
  std::atomic<long> next{0};
  std::atomic<long> unanswered{0};
  std::atomic<long> refused{0};
  const auto t0 = steady_clock::now();
  const auto until = t0 + limit;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      // Each thread claims a number before it connects, which shares out the total without a lock.
      // A failed connection has used up its number too, so failures cannot stretch the run beyond
      // the total.
      while (next.fetch_add(1) < total && steady_clock::now() < until) {
        const int fd = connect_to(port);
        if (fd < 0) {
          ++refused;
          continue;
        }
        if (!send_all(fd, request) || answer_status(fd) != 200) ++unanswered;
      }
    });
  }
  // The threads refer to this function's locals, so they must be joined before the counters are
  // read and before the function returns.
  for (auto& t : threads) t.join();
  LoadResult r;
  // Every thread makes one more claim to learn that the total is reached: 16 clients leave
  // 1,000,000 requests at 1,000,016, which is cut back here.
  r.done = std::min(next.load(), total);
  r.unanswered = unanswered.load();
  r.refused = refused.load();
  r.seconds = duration<double>(steady_clock::now() - t0).count();
  return r;
}

// A trivial Node HTTP server answering every request like the bridge's
// permission route; its pid, or -1.
pid_t start_node_peer(std::uint16_t port) {
  // The body is drained with resume(), as Node reports 'end' just when the data has been consumed.
  // "Connection: close" matters as well: answer_status reads to the end of the stream.
  const std::string script =
      "const http=require('http');"
      "http.createServer((q,s)=>{q.resume();q.on('end',()=>{"
      "s.writeHead(200,{'Content-Type':'application/json','Connection':'close'});"
      "s.end('{\"granted\":false}');});}).listen(" +
      std::to_string(port) + ",'127.0.0.1');";
  const char* argv[] = {"node", "-e", script.c_str(), nullptr};
  pid_t pid = -1;
  // posix_spawnp looks node up in PATH and returns an error number, not -1. The cast satisfies its
  // older signature, which takes non-const strings.
  if (::posix_spawnp(&pid, "node", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  // An accepted connection is the sign that the script is listening. 100 tries with 100 ms between
  // them give node about ten seconds; after that the child is ended and reaped, so none is left
  // behind.
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

void bench_no_flood(long total, seconds limit, std::uint16_t node_port) {
  auto bridge = launch_bench_bridge();
  if (!bridge) {
    std::printf("no flood: the bridge did not start: %s\n", bridge.error().c_str());
    return;
  }
  const std::string request = authorised(*bridge);
  const pid_t node = start_node_peer(node_port);
  // The same path and body as for the bridge, but without a token, since the peer checks nothing.
  const std::string node_request = "POST /v1/passive/screen HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node_port) +
                                   "\r\nContent-Length: 2\r\n\r\n{}";
  std::printf("whole authorised requests in one write, no flood (at most %ld each, at most %lld s each):\n", total,
              static_cast<long long>(limit.count()));
  // The limits hold for each call of load(): with the default of 240 seconds, three client counts
  // against two servers take up to about 24 minutes.
  for (const int clients : {1, 16, 64}) {
    const auto r = load(bridge->port, request, clients, total, limit);
    std::printf("  bridge     %2d clients: %8ld requests  unanswered %ld  refused %ld  %6.1f s  %6.0f a second\n",
                clients, r.done, r.unanswered, r.refused, r.seconds, static_cast<double>(r.done) / r.seconds);
    std::fflush(stdout);
    // Without node the bridge's figures are still taken and just the comparison is left out.
    if (node < 0) continue;
    const auto n = load(node_port, node_request, clients, total, limit);
    std::printf("  Node http  %2d clients: %8ld requests  unanswered %ld  refused %ld  %6.1f s  %6.0f a second\n",
                clients, n.done, n.unanswered, n.refused, n.seconds, static_cast<double>(n.done) / n.seconds);
    std::fflush(stdout);
  }
  if (node < 0) {
    std::printf("  (no Node peer: node did not start)\n");
  } else {
    ::kill(node, SIGTERM);
    ::waitpid(node, nullptr, 0);
  }
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // Line buffering makes each row appear as it is measured, also when the output goes to a file or
  // a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = static_cast<int>(env_number("BENCH_ROUNDS", 70));
  const int flood_threads = static_cast<int>(env_number("BENCH_FLOOD_THREADS", 2));
  // Two passes: first the paced flood, then with rate 0 one as fast as the threads can make it.
  for (const long rate : {env_number("BENCH_FLOOD_RATE", 15'000), 0L}) {
    if (::geteuid() == 0) {
      bench_flood("authorised requests beside a flood of another user (uid 65534)", kOtherUser, rounds, flood_threads,
                  rate);
    } else {
      std::printf("flood of another user: skipped, making another user's sockets needs root\n");
    }
    bench_flood("authorised requests beside a flood of this user", std::nullopt, rounds, flood_threads, rate);
  }
  const long requests = env_number("BENCH_REQUESTS", 1'000'000);
  if (requests > 0) {
    bench_no_flood(requests, seconds(env_number("BENCH_SECONDS", 240)),
                   static_cast<std::uint16_t>(env_number("BENCH_NODE_PORT", 18670)));
  }
  return 0;
}
