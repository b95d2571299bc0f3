#pragma once
// A record that cannot be written is said on standard error once, not at
// every write: a read-only home fails each event and stage the same way.
// Another cause is said again, and so is the same one after a write that
// succeeded in between.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wendle {

class SaidOnce {
 public:
  // True when `text` is to be said now.
  bool first_time(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (last_ == text) return false;
    last_ = std::string(text);
    return true;
  }
  void succeeded() {
    std::lock_guard lock(mutex_);
    last_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> last_;
};

}  // namespace wendle
