#pragma once
// The simulated screen as a thread of its own reads it: a test sets the
// pointer and the monitors here, and each watch opened on it reads them
// without the main thread, counting its reads.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/screen_watch.h"

namespace platform::sim {

class SimScreen : public std::enable_shared_from_this<SimScreen> {
 public:
  static std::shared_ptr<SimScreen> create() { return std::shared_ptr<SimScreen>(new SimScreen()); }

  void set_pointer_position(Point p) {
    std::lock_guard lock(mutex_);
    pointer_ = p;
  }
  void set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
  }
  std::size_t pointer_reads() const {
    std::lock_guard lock(mutex_);
    return pointer_reads_;
  }
  ScreenWatchOpener opener() {
    return [weak = weak_from_this()]() -> core::Result<std::unique_ptr<ScreenWatch>> {
      auto screen = weak.lock();
      if (!screen) return core::fail("no screen");
      return std::unique_ptr<ScreenWatch>(std::make_unique<Watch>(screen));
    };
  }

 private:
  SimScreen() = default;

  class Watch final : public ScreenWatch {
   public:
    explicit Watch(std::shared_ptr<SimScreen> screen) : screen_(std::move(screen)) {}
    core::Result<Point> pointer_position() override {
      std::lock_guard lock(screen_->mutex_);
      ++screen_->pointer_reads_;
      return screen_->pointer_;
    }
    core::Result<std::vector<Monitor>> monitors() override {
      std::lock_guard lock(screen_->mutex_);
      return screen_->monitors_;
    }

   private:
    std::shared_ptr<SimScreen> screen_;
  };

  mutable std::mutex mutex_;
  Point pointer_;
  std::vector<Monitor> monitors_{Monitor{"sim-0", Rect{{0, 0}, {1920, 1080}}, Rect{{0, 0}, {1920, 1050}}, 1.0, true}};
  std::size_t pointer_reads_ = 0;
};

}  // namespace platform::sim
