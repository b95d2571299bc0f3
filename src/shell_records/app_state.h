#pragma once
// The shell's managed state for its web server: exactly one server is served
// at a time, either a child the shell started (`web_server`) or a resident
// daemon it adopted (`attached_daemon`). Slot locks are held only for a copy,
// a take or a store, never across a wait, a sleep or a request, and never two
// at a time.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/process.h"

namespace wendle {

struct AttachedDaemon {
  // As `ps` prints it for "lstart=", taken from "daemon.pid".
  std::optional<std::string> start_time;
  std::uint32_t pid = 0;

  bool operator==(const AttachedDaemon&) const = default;
};

struct OwnedWebServer {
  std::string started_at;  // epoch milliseconds as text
  core::Child child;       // with its standard-input pipe, kept open
  std::string owner = "wendle-shell";
  std::uint32_t pid = 0;
  bool stdin_eof_cleanup = true;
};

template <class T>
class Slot {
 public:
  // Runs `f` with the slot's content under its lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }
  std::mutex& mutex() { return mutex_; }
  // Only under mutex().
  std::optional<T>& unlocked_value() { return value_; }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

struct AppState {
  Slot<AttachedDaemon> attached_daemon;
  Slot<OwnedWebServer> web_server;
  // Set once when the exit clean-up begins; a child arriving later is killed
  // and reaped instead of stored.
  std::atomic<bool> shutting_down{false};
  // Update stops in progress: while one runs, a child is refused as during
  // the exit, but ending it never clears the exit's `shutting_down`.
  std::atomic<unsigned> update_stops{0};

  // No new server may be kept: the exit began or an update stop runs.
  bool refusing_servers() const {
    return shutting_down.load(std::memory_order_acquire) || update_stops.load(std::memory_order_acquire) > 0;
  }

  std::optional<AttachedDaemon> copy_attached_daemon() {
    return attached_daemon.with([](auto& v) { return v; });
  }
  std::optional<std::uint32_t> web_server_pid() {
    return web_server.with([](auto& v) -> std::optional<std::uint32_t> {
      if (!v) return std::nullopt;
      return v->pid;
    });
  }
};

}  // namespace wendle
