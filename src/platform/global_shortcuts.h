#pragma once
// System-wide keyboard shortcuts that work while another application is in
// front. Registration happens on the main thread: an implementation called
// from another thread carries the call over and waits for its result.
#include <functional>

#include "core/result.h"
#include "platform/accelerator.h"

namespace platform {

enum class ShortcutState { Pressed, Released };

// Runs on the main thread. Holding the keys down reports one press; the
// release comes when the keys are let go.
using ShortcutHandler = std::function<void(const Accelerator&, ShortcutState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual core::Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) = 0;
  virtual core::Status unregister_shortcut(const Accelerator& accelerator) = 0;
  virtual bool is_registered(const Accelerator& accelerator) const = 0;
};

}  // namespace platform
