/*
 * Keeps shared objects under numbers that callers can pass around, with the type of each recorded
 * beside its untyped pointer. One mutex guards the map and the counter.
 */
#include "shell_plugins/resource_table.h"

namespace wendle::plugins {

ResourceId ResourceTable::add_entry(std::type_index type, std::shared_ptr<void> resource) {
  std::lock_guard lock(mutex_);
  const ResourceId rid = next_++;
  items_.emplace(rid, Entry{type, std::move(resource)});
  return rid;
}

// The pointer is copied under the lock, so the object survives a close on another thread. An
// unknown number gives typeid(void) and null.
std::pair<std::type_index, std::shared_ptr<void>> ResourceTable::entry(ResourceId rid) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(rid);
  if (it == items_.end()) return {std::type_index(typeid(void)), nullptr};
  return {it->second.type, it->second.object};
}

std::shared_ptr<void> ResourceTable::get(ResourceId rid) const { return entry(rid).second; }

core::Status ResourceTable::close(ResourceId rid) {
  // Declared before the lock, so it is destroyed after the unlock; a destructor that calls back
  // into the table then cannot deadlock.
  std::shared_ptr<void> gone;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = items_.find(rid);
  if (it == items_.end()) return core::fail("resource id {} is invalid", rid);
  gone = std::move(it->second.object);
  items_.erase(it);
  return core::ok();
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace wendle::plugins
