/*
 * Turns the steady clock into scaled seconds since construction and runs repeating callbacks on a
 * thread of their own. The ticker keeps its deadlines in scaled time and converts them with
 * real_time_at() to wait, so now() and real_time_at() must share one origin and scale.
 */
#include "echotap/clock.h"

#include <pthread.h>

namespace echotap {

namespace {

class ThreadTicker final : public Ticker {
 public:
  ThreadTicker(SystemClock& clock, double first, double interval, std::function<void()> tick)
      : clock_(clock), tick_(std::move(tick)) {
    const double start = clock_.now();
    thread_ = std::thread([this, start, first, interval] {
      pthread_setname_np(pthread_self(), "echotap-watch");
      double deadline = start + first;
      std::unique_lock lock(mutex_);
      for (;;) {
        if (cv_.wait_until(lock, clock_.real_time_at(deadline), [this] { return cancelled_; })) return;
        // The conversion to clock ticks truncates, so the wait can end a hair before the scaled
        // deadline.
        if (clock_.now() < deadline) continue;
        // Unlocked while ticking, so another thread's destructor can set cancelled_ meanwhile and
        // then join.
        lock.unlock();
        tick_();
        lock.lock();
        // Counts from the deadline, not from now, so a late tick causes no drift.
        deadline += interval;
      }
    });
  }
  ~ThreadTicker() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  SystemClock& clock_;
  std::function<void()> tick_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

}  // namespace

// A scale of zero or less becomes 1, as real_time_at() divides by it.
SystemClock::SystemClock(double scale)
    : origin_(std::chrono::steady_clock::now()), scale_(scale > 0 ? scale : 1.0) {}

double SystemClock::now() {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - origin_;
  return elapsed.count() * scale_;
}

// At scale 10, t = 5 lies 0.5 real seconds after the origin.
std::chrono::steady_clock::time_point SystemClock::real_time_at(double t) const {
  return origin_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(t / scale_));
}

std::unique_ptr<Ticker> SystemClock::start_ticker(double first, double interval,
                                                  std::function<void()> tick) {
  return std::make_unique<ThreadTicker>(*this, first, interval, std::move(tick));
}

}  // namespace echotap
