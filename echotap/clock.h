#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace echotap {

// A repeating timer; destroying it cancels it and waits for a running tick.
class Ticker {
 public:
  virtual ~Ticker() = default;
};

// Monotonic time in seconds. Every interval the program measures (stalls,
// recoveries, levels, queued playback) is read here, so tests can drive it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;
  // Calls `tick` at now + first, then every `interval` after that deadline.
  virtual std::unique_ptr<Ticker> start_ticker(double first, double interval,
                                               std::function<void()> tick) = 0;
};

// The steady clock, optionally running `scale` times faster than real time
// (the simulated engine uses that to cross long delays in short process tests).
class SystemClock final : public Clock {
 public:
  explicit SystemClock(double scale = 1.0);
  double now() override;
  std::unique_ptr<Ticker> start_ticker(double first, double interval,
                                       std::function<void()> tick) override;
  std::chrono::steady_clock::time_point real_time_at(double t) const;
  double scale() const { return scale_; }

 private:
  std::chrono::steady_clock::time_point origin_;
  double scale_;
};

}  // namespace echotap
