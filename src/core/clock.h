#pragma once
// Injectable time. Every delay a test must cross (polls, back-offs,
// deadlines, watchdogs) goes through a Clock; intervals use the monotonic
// reading, records use epoch milliseconds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace core {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Milliseconds since the Unix epoch (negative before it).
  virtual std::int64_t epoch_ms() const = 0;
  virtual void sleep_for(Duration d) = 0;
  // Whether `sleep_for` passes real time, so that a wait may instead be spent
  // on a condition that can end it early.
  virtual bool runs_in_real_time() const { return false; }
};

class RealClock final : public Clock {
 public:
  TimePoint now() const override;
  std::int64_t epoch_ms() const override;
  // Resumes after interruptions for the rest of the time.
  void sleep_for(Duration d) override;
  bool runs_in_real_time() const override { return true; }
};

// The process's real clock (a function-local static: no start-up order issue).
Clock& real_clock();

// Deterministic time for tests. `sleep_for` advances the fake time at once
// and returns, so polling loops run to their deadlines without waiting.
// Safe to use from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t start_epoch_ms = 1'750'000'000'000);

  TimePoint now() const override;
  std::int64_t epoch_ms() const override;
  void sleep_for(Duration d) override;

  void advance(Duration d);
  // Each sleep_for also pauses the calling thread this long in real time
  // (default none), so a loop polling a real child process gives it time
  // to run while its fake deadline is still counted in fake time.
  void set_real_pause(Duration d);
  // Called after every sleep_for, outside the clock's lock, with the fake
  // time elapsed since construction: a test acts at a chosen moment.
  void set_sleep_hook(std::function<void(Duration elapsed)> hook);
  void set_epoch_ms(std::int64_t ms);
  // Time passed since construction, through sleeps and advances.
  Duration elapsed() const;
  // Number of sleep_for calls so far, and their total.
  std::uint64_t sleep_count() const;
  Duration slept() const;

 private:
  mutable std::mutex mutex_;
  TimePoint base_;
  Duration offset_{};
  std::int64_t epoch_base_ms_;
  std::uint64_t sleeps_ = 0;
  Duration slept_{};
  Duration real_pause_{};
  std::shared_ptr<std::function<void(Duration)>> hook_;
};

// Decimal epoch milliseconds, "0" when the clock reads before the epoch.
std::string epoch_ms_text(const Clock& clock = real_clock());

}  // namespace core
