#include "main/global_hotkeys.h"

#include <iostream>

#include "core/workers.h"
#include "shell_records/dev_channel.h"
#include "main/main_window.h"
#include "shell_records/shell_event_log.h"

namespace wendle {

namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

nlohmann::json hotkey_record(const RuntimePtr& rt, std::string_view level, std::string_view event,
                             std::string_view message, const std::string& action_id, const std::string& accelerator) {
  auto record = shell_event_frame(level, event, message, rt->time());
  const auto& id = rt->identity;
  record["appVersion"] = id.app_version.empty() ? nlohmann::json(nullptr) : nlohmann::json(id.app_version);
  record["bundleId"] = id.bundle_id;
  record["channel"] = std::string(channel_for_bundle_id(id.bundle_id));
  record["actionId"] = action_id;
  record["accelerator"] = accelerator;
  return record;
}

bool main_window_confirmed(platform::Application& app) {
  auto window = find_main_webview_window(app);
  if (!window) return false;
  auto visible = window->is_visible();
  if (!visible || !*visible) return false;
  auto minimised = window->is_minimised();
  if (!minimised || *minimised) return false;
  auto focused = window->is_focused();
  return focused && *focused;
}

void toggle_main_window(platform::Application& app) {
  auto window = find_main_webview_window(app);
  if (!window) return;
  auto visible = window->is_visible();
  if (visible && *visible) {
    (void)window->hide();
    return;
  }
  (void)window->show();
  (void)window->unminimise();
  (void)window->focus();
}

}  // namespace

core::JsonValue hotkey_results_to_json(const std::vector<KeybindingHotkeyResult>& results) {
  core::JsonValue out = core::JsonValue::array();
  for (const auto& r : results) {
    core::JsonValue item = core::JsonValue::object();
    item["actionId"] = r.actionId;
    item["accelerator"] = r.accelerator;
    item["registered"] = r.registered;
    item["error"] = r.error ? core::JsonValue(*r.error) : core::JsonValue(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

void record_global_hotkey_registration(const RuntimePtr& rt, const KeybindingHotkeyResult& result) {
  auto record = hotkey_record(rt, result.registered ? "info" : "error", "desktop-shell-global-hotkey-registration",
                              result.registered ? "global hotkey registered" : "global hotkey registration failed",
                              result.actionId, result.accelerator);
  record["registered"] = result.registered;
  record["error"] = result.error ? nlohmann::json(*result.error) : nlohmann::json(nullptr);
  append_shell_event_line(rt->identity, std::move(record));
}

std::vector<KeybindingHotkeyResult> keybindings_set_global_hotkeys(
    const RuntimePtr& rt, KeybindingHotkeysState& state, const std::vector<KeybindingGlobalHotkeyInput>& bindings) {
  std::vector<std::string> previous;
  {
    std::lock_guard lock(state.mutex);
    previous.swap(state.accelerators);
  }
  auto shortcuts = rt->services.global_shortcuts;
  for (const auto& accelerator : previous) {
    auto parsed = platform::parse_accelerator(accelerator);
    core::Status undone = parsed ? (shortcuts ? shortcuts->unregister_shortcut(*parsed)
                                              : core::Status(core::fail("global shortcuts are not available")))
                                 : core::Status(std::unexpected(parsed.error()));
    if (!undone) std::cerr << "Failed to unregister keybinding hotkey " << accelerator << ": " << undone.error() << '\n';
  }

  std::vector<std::string> registered;
  std::vector<KeybindingHotkeyResult> results;
  std::weak_ptr<ShellRuntime> weak = rt;
  for (const auto& input : bindings) {
    KeybindingHotkeyResult result{trimmed(input.actionId), trimmed(input.accelerator), false, std::nullopt};
    if (result.actionId.empty() || result.accelerator.empty()) {
      result.error = std::string(kMissingActionOrAccelerator);
    } else if (auto parsed = platform::parse_accelerator(result.accelerator); !parsed) {
      result.error = parsed.error().text();
    } else if (!shortcuts) {
      result.error = "global shortcuts are not available";
    } else {
      auto handler = [weak, action = result.actionId, accel = result.accelerator](const platform::Accelerator&,
                                                                                  platform::ShortcutState s) {
        if (auto strong = weak.lock()) run_global_hotkey_action(strong, action, accel, s);
      };
      if (auto done = shortcuts->register_shortcut(*parsed, handler); !done) {
        result.error = done.error().text();
      } else {
        result.registered = true;
        registered.push_back(result.accelerator);
      }
    }
    record_global_hotkey_registration(rt, result);
    results.push_back(std::move(result));
  }

  {
    std::lock_guard lock(state.mutex);
    state.accelerators = std::move(registered);
  }
  return results;
}

void emit_global_hotkey_action(const RuntimePtr& rt, const std::string& action_id, const std::string& accelerator) {
  core::JsonValue payload;
  payload["actionId"] = action_id;
  payload["accelerator"] = accelerator;
  if (auto sent = rt->app->emit(kGlobalHotkeyEvent, payload); !sent) {
    auto record = hotkey_record(rt, "error", "desktop-shell-global-hotkey-emit-failed",
                                "failed to emit global hotkey action", action_id, accelerator);
    record["error"] = sent.error().text();
    append_shell_event_line(rt->identity, std::move(record));
  }
}

void deliver_global_hotkey_action(const RuntimePtr& rt, const std::string& action_id, const std::string& accelerator) {
  if (!present_main_window(*rt->app)) {
    auto record = hotkey_record(rt, "warn", "desktop-shell-global-hotkey-suppressed",
                                "global hotkey action suppressed before emit", action_id, accelerator);
    record["reason"] = "focus_request_failed";
    append_shell_event_line(rt->identity, std::move(record));
    return;
  }
  for (auto wait : kFocusWaitSchedule) {
    if (wait.count() > 0) rt->time().sleep_for(wait);
    if (main_window_confirmed(*rt->app)) {
      emit_global_hotkey_action(rt, action_id, accelerator);
      return;
    }
  }
  auto record = hotkey_record(rt, "warn", "desktop-shell-global-hotkey-focus-timeout",
                              "main window focus confirmation timed out; emitting global hotkey", action_id,
                              accelerator);
  record["emitted"] = true;
  record["focusReady"] = false;
  append_shell_event_line(rt->identity, std::move(record));
  emit_global_hotkey_action(rt, action_id, accelerator);
}

void run_global_hotkey_action(const RuntimePtr& rt, const std::string& action_id, const std::string& accelerator,
                              platform::ShortcutState state) {
  if (state != platform::ShortcutState::Pressed) return;
  if (action_id == "app.toggle") {
    toggle_main_window(*rt->app);
  } else if (action_id == "session.new" || action_id == "app.quickAsk") {
    (void)present_main_window(*rt->app);
  } else if (action_id == "voice.callToggle") {
    (void)core::workers().start("hotkey-action",
                                [rt, action_id, accelerator] { deliver_global_hotkey_action(rt, action_id, accelerator); });
    return;
  }
  emit_global_hotkey_action(rt, action_id, accelerator);
}

}  // namespace wendle
