/*
 * Implements a real clock on the system's clocks and a fake one that stands still until told to
 * move. The fake keeps one offset, which sleeps and advances push forward; its monotonic and epoch
 * readings are both a base plus that offset, so they move together. Its fields are read and
 * written under one mutex.
 */
#include "core/clock.h"

#include <time.h>

#include <cerrno>

namespace core {

Clock::TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

std::int64_t RealClock::epoch_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void RealClock::sleep_for(Duration d) {
  if (d <= Duration::zero()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Split because nanosleep refuses a nanosecond part of a full second or more: 1.5 s becomes 1
  // and 500,000,000.
  timespec req{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

// The monotonic base lies 24 hours past the clock's zero, so a time up to a day before the start
// is still not negative.
FakeClock::FakeClock(std::int64_t start_epoch_ms)
    : base_(std::chrono::steady_clock::time_point{} + std::chrono::hours(24)),
      epoch_base_ms_(start_epoch_ms) {}

Clock::TimePoint FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return base_ + offset_;
}

std::int64_t FakeClock::epoch_ms() const {
  std::lock_guard lock(mutex_);
  return epoch_base_ms_ + std::chrono::duration_cast<std::chrono::milliseconds>(offset_).count();
}

void FakeClock::sleep_for(Duration d) {
  Duration pause;
  Duration elapsed;
  std::shared_ptr<std::function<void(Duration)>> hook;
  {
    std::lock_guard lock(mutex_);
    // Counts zero and negative sleeps too, though they move no time.
    ++sleeps_;
    if (d > Duration::zero()) {
      slept_ += d;
      offset_ += d;
    }
    pause = real_pause_;
    elapsed = offset_;
    // The shared pointer keeps this function alive if another thread replaces the hook before it
    // is called below.
    hook = hook_;
  }
  if (pause > Duration::zero()) real_clock().sleep_for(pause);
  if (hook) (*hook)(elapsed);
}

void FakeClock::set_real_pause(Duration d) {
  std::lock_guard lock(mutex_);
  real_pause_ = d;
}

void FakeClock::set_sleep_hook(std::function<void(Duration elapsed)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = hook ? std::make_shared<std::function<void(Duration)>>(std::move(hook)) : nullptr;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  if (d > Duration::zero()) offset_ += d;
}

void FakeClock::set_epoch_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  // Takes off the time already passed: with 5,000 ms elapsed, setting 12,000 stores 7,000, and
  // epoch_ms then gives 12,000.
  epoch_base_ms_ = ms - std::chrono::duration_cast<std::chrono::milliseconds>(offset_).count();
}

Clock::Duration FakeClock::elapsed() const {
  std::lock_guard lock(mutex_);
  return offset_;
}

std::uint64_t FakeClock::sleep_count() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

Clock::Duration FakeClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

std::string epoch_ms_text(const Clock& clock) {
  const auto ms = clock.epoch_ms();
  return ms < 0 ? std::string("0") : std::to_string(ms);
}

}  // namespace core
