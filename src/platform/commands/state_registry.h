#pragma once
// The registry of managed states: one value per type for the whole run,
// registered before the first command can arrive and looked up by type. The
// states are defined by the code that owns them; the registry and the
// command table only need their identity. Beside the page calls' reply, so
// that the command table that hands states to handlers sits on one floor.
#include <map>
#include <memory>
#include <mutex>

namespace platform {

// A key per type that works for types the router never sees defined.
template <class T>
inline constexpr char state_tag = 0;
using StateKey = const void*;
template <class T>
constexpr StateKey state_key() {
  return &state_tag<T>;
}

class StateRegistry {
 public:
  // False, and nothing changes, when a value of that type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(state_key<T>(), std::shared_ptr<void>(std::move(value)));
  }

  // Null when no value of that type is managed.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(state_key<T>()));
  }

  std::shared_ptr<void> find(StateKey key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second;
  }

 private:
  bool manage_erased(StateKey key, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(key, std::move(value)).second;
  }

  mutable std::mutex mutex_;
  std::map<StateKey, std::shared_ptr<void>> values_;
};

}  // namespace platform

namespace wendle {
using platform::state_key;
using platform::StateKey;
using platform::StateRegistry;
}  // namespace wendle
