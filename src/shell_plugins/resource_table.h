#pragma once
// Native objects that pages hold by number (a downloaded update, say) until
// they close them with "plugin:resources|close".
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/result.h"

namespace wendle::plugins {

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<void> resource);
  // nullptr when `rid` names nothing.
  std::shared_ptr<void> get(ResourceId rid) const;
  // Fails with "resource id {} is invalid" when `rid` names nothing.
  core::Status close(ResourceId rid);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::shared_ptr<void>> items_;
};

}  // namespace wendle::plugins
