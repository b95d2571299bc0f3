#pragma once
// The records that IPC commands read inside their JSON payloads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace wendle {

struct KeybindingGlobalHotkeyInput {
  std::string actionId;
  std::string accelerator;
  static auto json_record() {
    using R = KeybindingGlobalHotkeyInput;
    return core::record<R>("KeybindingGlobalHotkeyInput", core::field("actionId", &R::actionId),
                           core::field("accelerator", &R::accelerator));
  }
};

}  // namespace wendle
