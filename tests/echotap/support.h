/*
 * Decodes the upstream byte stream so that tests can check what was written to it. A frame is one
 * kind byte, a four-byte little-endian length and that many payload bytes. FrameCollector starts
 * its thread on construction, and that thread reads the descriptor, cuts the bytes into frames
 * with take_frames and publishes them under one mutex. Tests block in its wait methods or take
 * copies of the frames and raw bytes, then search the copies with the free helpers at the end.
 */
#pragma once
// Reading upstream frames back, temporary folders and child processes.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace echotap::testing {

struct Frame {
  uint8_t kind = 0;
  std::vector<uint8_t> payload;

  std::string text() const { return std::string(payload.begin(), payload.end()); }
  // Two floats copied in host byte order, input first; any payload that is not exactly 8 bytes
  // yields {0, 0}, the same as true silence.
  std::pair<float, float> levels() const {
    float in = 0, out = 0;
    if (payload.size() == 8) {
      std::memcpy(&in, payload.data(), 4);
      std::memcpy(&out, payload.data() + 4, 4);
    }
    return {in, out};
  }
  std::vector<int16_t> samples() const {
    std::vector<int16_t> out(payload.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      // The bytes are joined as int and then narrowed, which restores the sign: 0xfe, 0xff gives
      // 65534, stored as -2. An odd last byte is dropped by the halved size.
      out[i] = static_cast<int16_t>(payload[2 * i] | (payload[2 * i + 1] << 8));
    }
    return out;
  }
  bool is(uint8_t k, const std::string& t) const { return kind == k && text() == t; }
};

// These match the first byte of each encoded frame that wire_test.cpp expects.
inline constexpr uint8_t kAudio = 1, kLevels = 2, kReady = 3, kError = 4, kDiagnostic = 5;

// Takes every whole frame off the front of `buffer`.
inline std::vector<Frame> take_frames(std::vector<uint8_t>& buffer) {
  std::vector<Frame> frames;
  size_t at = 0;
  // `at` only moves past whole frames, so the subtraction cannot wrap. Five bytes are the smallest
  // frame, one with an empty payload.
  while (buffer.size() - at >= 5) {
    const uint32_t length = buffer[at + 1] | (buffer[at + 2] << 8) | (buffer[at + 3] << 16) |
                            (static_cast<uint32_t>(buffer[at + 4]) << 24);
    // An incomplete frame stays in the buffer for the next call: with 3, 5, 0, 0, 0 and only "rea"
    // behind it, 8 of the 10 bytes are there and nothing is taken.
    if (buffer.size() - at < 5 + static_cast<size_t>(length)) break;
    Frame frame;
    frame.kind = buffer[at];
    frame.payload.assign(buffer.begin() + static_cast<std::ptrdiff_t>(at + 5),
                         buffer.begin() + static_cast<std::ptrdiff_t>(at + 5 + length));
    frames.push_back(std::move(frame));
    at += 5 + length;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
  return frames;
}

// Reads frames from a descriptor on its own thread until the end of the stream.
class FrameCollector {
 public:
  explicit FrameCollector(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~FrameCollector() { close_reader(); }

  // Waits (up to a generous bound) until `done` holds for the frames so far.
  bool wait_for(const std::function<bool(const std::vector<Frame>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // `done` runs with the mutex held, so it must look only at its argument; calling frames() or
    // raw() from it would deadlock.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(frames_); });
  }
  bool wait_for_eof(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return eof_; });
  }
  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<uint8_t> raw() {
    std::lock_guard lock(mutex_);
    return raw_;
  }
  bool eof() {
    std::lock_guard lock(mutex_);
    return eof_;
  }
  // Stops reading but keeps the read end open: the writer meets a full pipe.
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }
  // Bytes received that do not (yet) make a whole frame.
  size_t partial_bytes() {
    std::lock_guard lock(mutex_);
    return pending_size_;
  }
  // Stops reading and closes the read end, so the writer meets a broken pipe.
  void close_reader() {
    // The thread leaves its loop before the descriptor is closed, so it never polls a closed or
    // reused number. Setting fd_ to -1 lets the destructor call this again after a test already
    // has.
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void run() {
    std::vector<uint8_t> pending;
    std::vector<uint8_t> buffer(65536);
    while (!quit_) {
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice quit_ and paused_ even when the writer is silent.
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Locked only after the read, so the accessors never wait on the descriptor.
      std::lock_guard lock(mutex_);
      // A read error other than the two retried above counts as the end of the stream too.
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      raw_.insert(raw_.end(), buffer.begin(), buffer.begin() + n);
      pending.insert(pending.end(), buffer.begin(), buffer.begin() + n);
      for (auto& frame : take_frames(pending)) frames_.push_back(std::move(frame));
      pending_size_ = pending.size();
      cv_.notify_all();
    }
  }

  int fd_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> paused_{false};
  size_t pending_size_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  // Every byte received, including those already cut into frames_.
  std::vector<uint8_t> raw_;
  bool eof_ = false;
  // Declared last so that the other members are initialised before the thread starts using them.
  std::thread thread_;
};

inline size_t count_kind(const std::vector<Frame>& frames, uint8_t kind) {
  size_t n = 0;
  for (const auto& f : frames) n += f.kind == kind;
  return n;
}
inline bool has_frame(const std::vector<Frame>& frames, uint8_t kind, const std::string& text) {
  for (const auto& f : frames) {
    if (f.is(kind, text)) return true;
  }
  return false;
}
inline std::vector<std::string> texts(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    // Keeps only the kinds that carry text, so a ready frame becomes "3:ready" while audio and
    // levels are left out.
    if (f.kind == kError || f.kind == kDiagnostic || f.kind == kReady) out.push_back(std::to_string(f.kind) + ":" + f.text());
  }
  return out;
}

using testing_support::TempDir;

}  // namespace echotap::testing
