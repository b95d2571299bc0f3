#pragma once
// Time that passes only when the test moves it. A sleep on it ends when the
// time is moved, or else after a short real pause, so that a thread waiting
// on it (the timer thread) looks again at what it waits for; the test can
// wait until that thread has seen the latest time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/clock.h"

namespace testing_support {

class SteppedClock final : public core::Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return TimePoint{} + std::chrono::hours(1) + offset_;
  }
  std::int64_t epoch_ms() const override {
    std::lock_guard lock(mutex_);
    return 1'750'000'000'000 + std::chrono::duration_cast<std::chrono::milliseconds>(offset_).count();
  }
  void sleep_for(Duration) override {
    std::unique_lock lock(mutex_);
    if (sleeps_seen_at_ != moves_) {
      sleeps_seen_at_ = moves_;
      sleeps_since_move_ = 0;
    }
    ++sleeps_since_move_;
    changed_.notify_all();
    const std::uint64_t seen = moves_;
    changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return moves_ != seen; });
  }

  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    offset_ += d;
    ++moves_;
    changed_.notify_all();
  }
  // True once a sleeper has begun two sleeps since the last move: between
  // them it read the moved time and found nothing due.
  bool wait_until_seen(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sleeps_seen_at_ == moves_ && sleeps_since_move_ >= 2; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Duration offset_{};
  std::uint64_t moves_ = 0;
  std::uint64_t sleeps_seen_at_ = 0;
  int sleeps_since_move_ = 0;
};

}  // namespace testing_support
