/*
 * Appends each target to a list in call order under a mutex, unless a scripted failure is set, in
 * which case opening fails and records nothing.
 */
#pragma once
// Simulated opener: records every target instead of starting a program.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.h"

namespace platform::sim {

class SimOpener final : public Opener {
 public:
  core::Status open(std::string_view target) override {
    std::lock_guard lock(mutex_);
    if (failure_) return core::fail(*failure_);
    opened_.emplace_back(target);
    return core::ok();
  }
  void fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    // The failure lasts for every later open until it is replaced or cleared with nullopt.
    failure_ = std::move(error);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<std::string> opened_;
};

}  // namespace platform::sim
