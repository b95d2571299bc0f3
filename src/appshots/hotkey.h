#pragma once
// The both-Command-keys hotkey (both Super keys on Linux): installed once on
// the main thread, each press of the pair starts one capture while the
// hotkey is enabled. Also the page's access request and the hotkey status.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "appshots/capture_flow.h"
#include "core/result.h"
#include "platform/appshot_desktop.h"
#include "platform/permission_probes.h"
#include "shell_records/shell_identity.h"

namespace appshots {

inline constexpr std::string_view kHotkeyName = "LeftCmd+RightCmd";
inline constexpr std::string_view kTapCreateError = "创建左右 Cmd event tap 失败，请检查辅助功能/输入监控权限";
// The pair named after the tap's key: kHotkeyName for "Cmd".
std::string hotkey_name(std::string_view key);
inline constexpr std::string_view kHotkeyAccessEvent = "desktop-shell-appshots-hotkey-access";

struct HotkeyEnv {
  AppshotContextPtr capture;  // its app also reaches the main thread
  std::shared_ptr<platform::AppshotHotkeyTap> tap;
  std::shared_ptr<platform::PermissionProbes> probes;
  wendle::ShellIdentity identity;
  // The shell event log; the real sink when not set.
  std::function<void(const nlohmann::json&)> append_record;
  std::chrono::milliseconds install_wait{5000};
};

struct AppshotsHotkeyStatus {
  bool permissionGranted = false;
  bool tapInstalled = false;
  bool devChannel = false;
};
core::JsonValue hotkey_status_json(const AppshotsHotkeyStatus& status);

// Main thread only. Ok when the tap is installed now or was before.
core::Status install_appshot_hotkey_tap(const HotkeyEnv& env);
// The tap's handler of a modifier change, exposed for tests.
// `key` names the pair's key in the line a press prints.
void on_appshot_hotkey_change(const AppshotContextPtr& ctx, bool both_down, std::string_view key = "Cmd");

AppshotsHotkeyStatus compute_hotkey_status(const HotkeyEnv& env);
// Blocks (never on the main thread).
AppshotsHotkeyStatus run_hotkey_access_request(const HotkeyEnv& env);

// Fresh process-wide hotkey state, for tests.
void reset_appshot_hotkey_state_for_tests();

}  // namespace appshots
