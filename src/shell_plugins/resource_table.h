#pragma once
// Native objects that pages hold by number (a downloaded update, say) until
// they close them with "plugin:resources|close".
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>

#include "core/result.h"

namespace wendle::plugins {

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  template <class T>
  ResourceId add(std::shared_ptr<T> resource) {
    return add_entry(std::type_index(typeid(T)), std::move(resource));
  }
  // nullptr when `rid` names nothing.
  std::shared_ptr<void> get(ResourceId rid) const;
  // nullptr when `rid` names nothing or an object of another kind: a page
  // cannot make one module take another module's object for its own.
  template <class T>
  std::shared_ptr<T> get_as(ResourceId rid) const {
    auto [type, object] = entry(rid);
    if (!object || type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(std::move(object));
  }
  // Fails with "resource id {} is invalid" when `rid` names nothing.
  core::Status close(ResourceId rid);
  std::size_t size() const;

 private:
  struct Entry {
    std::type_index type = std::type_index(typeid(void));
    std::shared_ptr<void> object;
  };
  ResourceId add_entry(std::type_index type, std::shared_ptr<void> resource);
  std::pair<std::type_index, std::shared_ptr<void>> entry(ResourceId rid) const;

  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, Entry> items_;
};

}  // namespace wendle::plugins
