#pragma once
// Simulated global shortcuts: registrations are recorded and a test presses
// and releases them.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/global_shortcuts.h"

namespace platform::sim {

class SimGlobalShortcuts final : public GlobalShortcuts {
 public:
  core::Status register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
  core::Status unregister_shortcut(const Accelerator& accelerator) override;
  bool is_registered(const Accelerator& accelerator) const override;

  // Scripting. press/release answer whether a registered shortcut took the keys.
  bool press(const Accelerator& accelerator);
  bool release(const Accelerator& accelerator);
  // Another program holds this combination: registering it fails.
  void mark_taken(const Accelerator& accelerator);
  std::set<std::string> registered() const;  // canonical texts

 private:
  bool deliver(const Accelerator& accelerator, ShortcutState state);

  mutable std::mutex mutex_;
  std::map<std::string, ShortcutHandler> handlers_;
  std::set<std::string> taken_;
};

}  // namespace platform::sim
