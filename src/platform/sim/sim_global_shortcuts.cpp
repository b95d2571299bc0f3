/*
 * Holds shortcut handlers in a map keyed by the accelerator's text and calls them when a press or
 * release is played. Registration refuses a key that is held here already or marked as taken.
 * Presses and releases both go through deliver, which looks the handler up under the mutex and
 * calls it after unlocking.
 */
#include "platform/sim/sim_global_shortcuts.h"

namespace platform::sim {

core::Status SimGlobalShortcuts::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
  const std::string key = accelerator.text();
  std::lock_guard lock(mutex_);
  if (handlers_.contains(key)) return core::fail("Shortcut {} is already registered", key);
  if (taken_.contains(key)) return core::fail("Shortcut {} is taken by another program", key);
  handlers_.emplace(key, std::move(handler));
  return core::ok();
}

core::Status SimGlobalShortcuts::unregister_shortcut(const Accelerator& accelerator) {
  const std::string key = accelerator.text();
  std::lock_guard lock(mutex_);
  if (handlers_.erase(key) == 0) return core::fail("Shortcut {} is not registered", key);
  return core::ok();
}

bool SimGlobalShortcuts::is_registered(const Accelerator& accelerator) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(accelerator.text());
}

bool SimGlobalShortcuts::press(const Accelerator& accelerator) {
  return deliver(accelerator, ShortcutState::Pressed);
}

bool SimGlobalShortcuts::release(const Accelerator& accelerator) {
  return deliver(accelerator, ShortcutState::Released);
}

void SimGlobalShortcuts::mark_taken(const Accelerator& accelerator) {
  // Only later registrations look at this set: a handler already registered under the key stays
  // and still gets its presses.
  std::lock_guard lock(mutex_);
  taken_.insert(accelerator.text());
}

std::set<std::string> SimGlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& [key, _] : handlers_) out.insert(key);
  return out;
}

bool SimGlobalShortcuts::deliver(const Accelerator& accelerator, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(accelerator.text());
    if (it == handlers_.end()) return false;
    // Copied so that the call runs without the mutex, which is not recursive: a handler may then
    // unregister its own shortcut without deadlock.
    handler = it->second;
  }
  if (handler) handler(accelerator, state);
  return true;
}

}  // namespace platform::sim
