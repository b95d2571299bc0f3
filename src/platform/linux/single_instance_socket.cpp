#include "platform/linux/single_instance_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/connection_loop.h"
#include "core/fd.h"
#include "core/file_write.h"
#include "core/user_cache_folder.h"
#include "core/workers.h"

namespace platform::linux_gtk {
namespace {

constexpr std::uint32_t kMaxMessage = 1u << 20;
constexpr char kAck = 'k';
// How long a release waits for the listener to end.
constexpr auto kStopBound = std::chrono::seconds(5);

std::string errno_text(int err) { return std::strerror(err); }

// The writer's refusal names the path itself; the system's text does not.
std::string cannot_open(const std::string& path, const std::string& error) {
  return error.starts_with(path + " ") ? error : fmt::format("Cannot open {}: {}", path, error);
}

std::string socket_name(const std::string& app_id) {
  std::string out;
  for (char c : app_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  if (out.empty() || out[0] == '.') out.insert(0, "app");
  return out;
}

std::string lock_path_of(const std::string& dir, const std::string& app_id) {
  return dir + "/" + socket_name(app_id) + ".lock";
}

core::Status check_private_dir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return core::fail("Cannot inspect runtime folder {}: {}", dir, errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return core::fail("Runtime folder {} is not a private folder of this user", dir);
  return core::ok();
}

// The peer closed the connection: with what it had not read yet (a reset),
// or before what was sent reached it.
bool cut_off(int err) { return err == ECONNRESET || err == EPIPE; }

// Fails with kind `closed` when the peer closed the connection.
core::Status write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (cut_off(errno)) return core::fail(core::ErrorKind::closed, "send failed: {}", errno_text(errno));
      return core::fail("send failed: {}", errno_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return core::ok();
}

// Fails with kind `closed` when the peer closed the connection before all had
// come.
core::Status read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return core::fail("timed out");
      if (cut_off(errno)) return core::fail(core::ErrorKind::closed, "receive failed: {}", errno_text(errno));
      return core::fail("receive failed: {}", errno_text(errno));
    }
    if (n == 0) return core::fail(core::ErrorKind::closed, "connection closed early");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return core::ok();
}

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

bool same_user(int fd) {
  auto cred = peer_of(fd);
  return cred && cred->uid == ::getuid();
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Where a received launch goes: the handler, on the main thread when given.
struct Delivery {
  SecondLaunchHandler handler;
  PostToMain post_to_main;
};

// One later launch: the length, then the payload, then the acknowledgement.
class LaunchSession final : public core::ConnectionSession {
 public:
  explicit LaunchSession(std::shared_ptr<Delivery> delivery) : delivery_(std::move(delivery)) {}

  Next received(int fd, std::string_view bytes) override {
    received_.append(bytes);
    if (received_.size() < 4) return Next::read;
    const auto* len_bytes = reinterpret_cast<const unsigned char*>(received_.data());
    const std::uint32_t len = len_bytes[0] | (len_bytes[1] << 8) | (len_bytes[2] << 16) |
                              (static_cast<std::uint32_t>(len_bytes[3]) << 24);
    if (len == 0 || len > kMaxMessage) return ignored(fmt::format("launch message of {} bytes", len));
    if (received_.size() < 4 + std::size_t{len}) return Next::read;
    auto request = decode_launch_message(std::string_view(received_).substr(4, len));
    if (!request) return ignored(request.error().text());
    deliver(fd, std::move(*request));
    return Next::taken;
  }
  Next ended(int) override { return ignored("connection closed early"); }
  Next failed(int) override { return ignored("timed out"); }

 private:
  static Next ignored(const std::string& why) {
    std::fprintf(stderr, "[single-instance] ignored a launch: %s\n", why.c_str());
    return Next::close;
  }

  // Acknowledged only once the launch reached the main thread: a task
  // dropped unrun (the loop ended) closes the connection unanswered, and
  // the launching process tries again to become the running instance.
  void deliver(int fd, LaunchRequest request) const {
    auto shared_conn = std::make_shared<core::UniqueFd>(fd);
    auto run = [handler = delivery_->handler, shared_conn, r = std::move(request)] {
      if (handler) handler(r);
      (void)write_all(shared_conn->get(), &kAck, 1);
      shared_conn->reset();
    };
    if (delivery_->post_to_main) {
      delivery_->post_to_main(std::move(run));
    } else {
      run();
    }
  }

  std::shared_ptr<Delivery> delivery_;
  std::string received_;
};

class SocketSingleInstance final : public SingleInstance {
 public:
  explicit SocketSingleInstance(SingleInstanceOptions options, std::string dir)
      : options_(std::move(options)), dir_(std::move(dir)) {
    socket_path_ = dir_ + "/" + socket_name(options_.app_id) + ".sock";
    lock_path_ = lock_path_of(dir_, options_.app_id);
  }

  ~SocketSingleInstance() override { release(); }

  // Stops listening, then gives up the lock, so that a launch made from now
  // on becomes the running instance itself.
  void release() override {
    std::lock_guard lock(release_mutex_);
    if (loop_) {
      loop_->stop();
      if (!core::workers().join(worker_, kStopBound))
        std::fprintf(stderr, "[single-instance] the listener did not stop in time\n");
      loop_.reset();
      ::unlink(socket_path_.c_str());
    }
    lock_fd_.reset();
  }

  std::optional<int> running_instance_pid() const override { return running_pid_; }

  core::Result<InstanceRole> claim(const LaunchRequest& self, SecondLaunchHandler handler) override {
    if (claimed_) return core::fail("Single instance already claimed");
    if (socket_path_.size() >= sizeof(sockaddr_un::sun_path))
      return core::fail("Single-instance socket path is too long: {}", socket_path_);
    claimed_ = true;

    if (options_.held_lock && options_.held_lock->valid()) {
      lock_fd_ = core::UniqueFd(options_.held_lock->release());
      WENDLE_TRY(listen(std::move(handler)));
      return InstanceRole::Primary;
    }
    auto opened = core::open_file_for_writing(lock_path_, core::WriteAccess::read_write);
    if (!opened) return core::fail(opened.error().kind(), cannot_open(lock_path_, opened.error().text()));
    core::UniqueFd lock(opened->release());
    const std::string payload = encode_launch_message(self);
    if (payload.size() > kMaxMessage) return core::fail("Launch arguments are too long to hand over");
    auto deadline = std::chrono::steady_clock::now() + options_.connect_limit;
    for (;;) {
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        lock_fd_ = std::move(lock);
        WENDLE_TRY(listen(std::move(handler)));
        return InstanceRole::Primary;
      }
      if (errno != EWOULDBLOCK) return core::fail("Cannot lock {}: {}", lock_path_, errno_text(errno));
      const HandOver outcome = hand_over(payload);
      if (outcome.status) return InstanceRole::Secondary;
      const bool expired = std::chrono::steady_clock::now() >= deadline;
      if (outcome.retry == Retry::no || expired) return std::unexpected(outcome.status.error());
      // A running instance that is ending closes without accepting; it gives
      // up the lock next, so it gets as long again.
      if (outcome.retry == Retry::ending) deadline = std::chrono::steady_clock::now() + options_.connect_limit;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  core::Status listen(SecondLaunchHandler handler) {
    ::unlink(socket_path_.c_str());  // left behind by an instance that did not end cleanly
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return core::fail("Cannot create single-instance socket: {}", errno_text(errno));
    const sockaddr_un addr = address_of(socket_path_);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return core::fail("Cannot bind {}: {}", socket_path_, errno_text(errno));
    ::chmod(socket_path_.c_str(), 0600);
    if (::listen(fd.get(), 16) != 0) return core::fail("Cannot listen on {}: {}", socket_path_, errno_text(errno));
    // Several launches are read at once, each within a short time: a client
    // that connects and sends nothing keeps no later launch waiting. Every
    // peer is this user's, checked when accepted, and none can prove more,
    // so no launch is kept from giving way: one held half sent never makes a
    // later one wait, and a flood passes over a launch written whole (the
    // oldest goes, after one more read; a launch cut short tries again).
    core::ConnectionLimits limits;
    limits.slots = 8;
    limits.first_byte = std::chrono::milliseconds(1000);
    limits.receive = std::chrono::milliseconds(2000);
    limits.whole = options_.reply_limit;
    limits.receive_chunk = 64 * 1024;
    auto deliver = std::make_shared<Delivery>(Delivery{std::move(handler), options_.post_to_main});
    auto loop = core::ConnectionLoop::make(std::move(fd), limits,
                                           [deliver](int conn) -> std::unique_ptr<core::ConnectionSession> {
                                             if (!same_user(conn)) {
                                               std::fprintf(stderr, "[single-instance] refused a launch from another user\n");
                                               return nullptr;
                                             }
                                             return std::make_unique<LaunchSession>(deliver);
                                           });
    if (!loop) return core::fail("Cannot serve {}: {}", socket_path_, loop.error());
    core::WorkerOptions stop;
    stop.on_stop = [loop = *loop] { loop->stop(); };
    auto started = core::workers().start("single-instance", [loop = *loop] { loop->run(); }, std::move(stop));
    if (!started) return core::fail("Cannot serve {}: {}", socket_path_, started.error());
    loop_ = *loop;
    worker_ = *started;
    return core::ok();
  }

  enum class Retry { no, not_listening, ending };
  struct HandOver {
    core::Status status;
    Retry retry = Retry::no;
  };

  HandOver hand_over(const std::string& payload) {
    const sockaddr_un addr = address_of(socket_path_);
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {core::fail("Cannot create single-instance socket: {}", errno_text(errno))};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      // The running instance holds the lock but does not listen yet, or no
      // longer.
      const bool retry = err == ENOENT || err == ECONNREFUSED || err == EAGAIN;
      return {core::fail("Cannot reach the running instance at {}: {}", socket_path_, errno_text(err)),
              retry ? Retry::not_listening : Retry::no};
    }
    const auto peer = peer_of(fd.get());
    if (!peer || peer->uid != ::getuid())
      return {core::fail("The running instance at {} belongs to another user", socket_path_)};
    set_timeout(fd.get(), SO_RCVTIMEO, options_.reply_limit);
    set_timeout(fd.get(), SO_SNDTIMEO, options_.reply_limit);
    const std::uint32_t len = static_cast<std::uint32_t>(payload.size());
    const unsigned char len_bytes[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                        static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
    // A running instance may close a launch it has not read whole yet: one
    // that is ending, and one that gave the launch's place to a newer
    // connection while it had not come (a flood of them). Either way the
    // launch tries again.
    auto cut = [](const core::Status& s) { return s.error().is(core::ErrorKind::closed) ? Retry::ending : Retry::no; };
    if (auto s = write_all(fd.get(), len_bytes, 4); !s) return {core::fail("Hand-over failed: {}", s.error()), cut(s)};
    if (auto s = write_all(fd.get(), payload.data(), payload.size()); !s)
      return {core::fail("Hand-over failed: {}", s.error()), cut(s)};
    char ack = 0;
    auto s = read_all(fd.get(), &ack, 1);
    if (s && ack == kAck) {
      running_pid_ = peer->pid;
      return {core::ok()};
    }
    if (s) return {core::fail("The running instance did not accept the launch: bad reply"), Retry::no};
    return {core::fail("The running instance did not accept the launch: {}", s.error()), cut(s)};
  }

  SingleInstanceOptions options_;
  std::string dir_;
  std::string socket_path_;
  std::string lock_path_;
  bool claimed_ = false;
  std::optional<int> running_pid_;
  core::UniqueFd lock_fd_;
  std::shared_ptr<core::ConnectionLoop> loop_;
  core::Workers::WorkerId worker_ = 0;
  std::mutex release_mutex_;
};

}  // namespace

std::string encode_launch_message(const LaunchRequest& request) {
  std::string payload = request.working_dir;
  payload.push_back('\0');
  for (const auto& a : request.args) {
    payload += a;
    payload.push_back('\0');
  }
  return payload;
}

core::Result<LaunchRequest> decode_launch_message(std::string_view payload) {
  if (payload.empty() || payload.back() != '\0') return core::fail("malformed launch message");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < payload.size()) {
    const std::size_t end = payload.find('\0', start);
    parts.emplace_back(payload.substr(start, end - start));
    start = end + 1;
  }
  LaunchRequest request;
  request.working_dir = std::move(parts.front());
  request.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return request;
}

core::Result<std::string> user_runtime_dir() {
  // The socket and lock are only as private as the folder: one that others
  // can write to, or a link to somewhere else, is passed over.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    if (auto s = check_private_dir(xdg); s) return std::string(xdg);
    else std::fprintf(stderr, "[single-instance] %s; using a private folder instead\n", s.error().text().c_str());
  }
  int error = 0;
  const auto dir = core::make_user_cache_subfolder(core::kFallbackRuntimeFolder, &error);
  if (!dir) {
    const auto base = core::user_cache_folder();
    return core::fail("Cannot create runtime folder {}: {}",
                      base ? (*base / core::kFallbackRuntimeFolder).string() : std::string("in the home folder"),
                      errno_text(error));
  }
  WENDLE_TRY(check_private_dir(*dir));
  return dir->string();
}

core::Result<core::UniqueFd> take_instance_lock(const std::string& app_id, const std::string& runtime_dir) {
  std::string dir = runtime_dir;
  if (dir.empty()) {
    auto found = user_runtime_dir();
    WENDLE_TRY(found);
    dir = std::move(*found);
  }
  const std::string path = lock_path_of(dir, app_id);
  auto opened = core::open_file_for_writing(path, core::WriteAccess::read_write);
  if (!opened) return core::fail(opened.error().kind(), cannot_open(path, opened.error().text()));
  core::UniqueFd lock = std::move(*opened);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK) return core::fail("Cannot lock {}: {}", path, errno_text(errno));
  return core::UniqueFd{};
}

core::Result<std::unique_ptr<SingleInstance>> make_single_instance(SingleInstanceOptions options) {
  std::string dir = options.runtime_dir;
  if (dir.empty()) {
    auto found = user_runtime_dir();
    WENDLE_TRY(found);
    dir = std::move(*found);
  }
  return std::make_unique<SocketSingleInstance>(std::move(options), std::move(dir));
}

}  // namespace platform::linux_gtk
