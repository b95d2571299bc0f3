/*
 * Holds what the flow, commands and hotkey share: three function-local atomic flags, and a struct
 * whose skip set and composer slot sit under separate mutexes, with a skip mark used up by the
 * first take_skip that finds it.
 */
#include "appshots/appshots_state.h"

namespace appshots {

std::atomic<bool>& appshot_hotkey_enabled() {
  static std::atomic<bool> flag{true};
  return flag;
}

std::atomic<bool>& appshot_motion_enabled() {
  static std::atomic<bool> flag{true};
  return flag;
}

std::atomic<bool>& appshot_target_session_new() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace appshots

namespace wendle {

void AppshotsState::skip_motion(const std::string& request_id) {
  std::lock_guard lock(skip_mutex_);
  // Marks that no request takes would pile up: with 64 held, the next id empties the set first.
  if (skip_set_.size() >= appshots::kSkipSetBound) skip_set_.clear();
  skip_set_.insert(request_id);
}

bool AppshotsState::take_skip(const std::string& request_id) {
  std::lock_guard lock(skip_mutex_);
  return skip_set_.erase(request_id) > 0;
}

std::size_t AppshotsState::skip_count() {
  std::lock_guard lock(skip_mutex_);
  return skip_set_.size();
}

void AppshotsState::report_composer_slot(const appshots::ComposerSlot& slot) {
  std::lock_guard lock(slot_mutex_);
  slot_ = slot;
}

std::optional<appshots::ComposerSlot> AppshotsState::composer_slot() {
  std::lock_guard lock(slot_mutex_);
  return slot_;
}

}  // namespace wendle
