#pragma once
// Global hotkeys configured in the page: each call of
// `keybindings_set_global_hotkeys` replaces the whole set; a press brings
// window "main" forward where the action needs it and reports the action to
// the pages as "keybindings:global_hotkey".
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "main/router_records.h"
#include "main/shell_runtime.h"
#include "platform/global_shortcuts.h"

namespace wendle {

inline constexpr std::string_view kGlobalHotkeyEvent = "keybindings:global_hotkey";
inline constexpr std::string_view kMissingActionOrAccelerator = "Missing actionId or accelerator";
inline constexpr std::chrono::milliseconds kFocusWaitSchedule[] = {
    std::chrono::milliseconds(0),   std::chrono::milliseconds(25),  std::chrono::milliseconds(50),
    std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400),
    std::chrono::milliseconds(800)};

// The accelerators the last call registered, in its order.
struct KeybindingHotkeysState {
  std::mutex mutex;
  std::vector<std::string> accelerators;
};

struct KeybindingHotkeyResult {
  std::string actionId;
  std::string accelerator;
  bool registered = false;
  std::optional<std::string> error;
};

core::JsonValue hotkey_results_to_json(const std::vector<KeybindingHotkeyResult>& results);

std::vector<KeybindingHotkeyResult> keybindings_set_global_hotkeys(
    const RuntimePtr& rt, KeybindingHotkeysState& state, const std::vector<KeybindingGlobalHotkeyInput>& bindings);

void record_global_hotkey_registration(const RuntimePtr& rt, const KeybindingHotkeyResult& result);
void run_global_hotkey_action(const RuntimePtr& rt, const std::string& action_id, const std::string& accelerator,
                              platform::ShortcutState state);
void deliver_global_hotkey_action(const RuntimePtr& rt, const std::string& action_id, const std::string& accelerator);
void emit_global_hotkey_action(const RuntimePtr& rt, const std::string& action_id, const std::string& accelerator);

}  // namespace wendle
