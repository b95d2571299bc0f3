#pragma once
// Named events between the native side and the pages.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json_record.h"

namespace platform {

// An event a page sent ("renderer-ready"), handed in by the IPC layer once
// the call that carried it passed its checks.
struct PageEvent {
  std::string name;
  core::JsonValue payload;
  std::string window_label;
};

using PageEventHandler = std::function<void(const PageEvent&)>;

using ListenerId = std::uint64_t;

}  // namespace platform
