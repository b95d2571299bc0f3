#pragma once
// What the web-server supervision needs of the shell, handed to every thread
// it starts as one shared handle: the managed slots, the clock, the shell's
// identity for records and folders, where the shell lies, and the few window
// and dialog operations, taken through hooks that the setup code wires to
// the platform layer.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "platform/port_listeners.h"
#include "shell_records/app_state.h"
#include "shell_records/shell_identity.h"
#include "webserver_supervise/resolve.h"

namespace wendle {

// The loopback bridge's address and token, written to the child's standard
// input.
struct BridgeHandOver {
  std::string base_url;
  std::string token;
};

struct MessageDialog {
  std::string title;
  std::string message;
  std::string affirmative;  // e.g. "Retry"
  std::string cancel;       // e.g. "Later"
};

// The answer is the pressed button's text, nothing when the dialog was closed.
using DialogAnswer = std::function<void(std::optional<std::string>)>;

struct WebServerHooks {
  // The shell's resource folder ("Contents/Resources" when packaged).
  std::function<std::optional<fs::path>()> resource_dir;
  std::function<std::optional<fs::path>()> executable_path;
  // The port's listeners; absent: `lsof`, as on macOS.
  platform::PortListenerLookup list_port_pids;
  // Starts the loopback bridge at most once per process; its hand-over when
  // it runs.
  std::function<std::optional<BridgeHandOver>()> start_bridge_once;
  // Told the new web-server child's process id before its bridge line is
  // written; lets tests order the child's start against the hand-over.
  std::function<void(std::uint32_t pid)> web_server_spawned;
  std::function<bool()> main_window_exists;
  std::function<core::Status(const std::string& url)> navigate_main_window;
  // "Main window unavailable" when it is gone.
  std::function<core::Status()> reload_main_window;
  // An error message dialog without a parent; the answer arrives on another
  // thread.
  std::function<void(const MessageDialog&, DialogAnswer)> show_error_dialog;
};

// Recovery bookkeeping: one recovery at a time, attempts counted across
// recoveries that follow each other within the recovery window.
struct RestartHistory {
  std::optional<std::int64_t> last_success_ms;
  std::uint32_t attempt = 0;
};

struct RecoveryState {
  std::atomic<bool> restart_guard{false};
  std::mutex history_mutex;
  RestartHistory history;

  bool try_take_guard() {
    bool expected = false;
    return restart_guard.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void release_guard() { restart_guard.store(false, std::memory_order_release); }
};

struct WebServerHost {
  ShellIdentity identity;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<core::Clock> clock;  // the real clock when not set
  WebServerHooks hooks;
  RecoveryState recovery;

  core::Clock& time() const { return clock ? *clock : core::real_clock(); }
  ShellPaths shell_paths() const;
  std::optional<fs::path> shell_log_dir() const;
};

using HostPtr = std::shared_ptr<WebServerHost>;

// The running executable (/proc/self/exe), when it can be read.
std::optional<fs::path> current_executable_path();
// "Contents/Resources" beside a shell that runs from ".app/Contents/MacOS/".
std::optional<fs::path> bundle_resource_dir(const std::optional<fs::path>& executable);

// A host whose hooks default to: the real executable and bundle resource
// folder, the process-wide loopback bridge, no window and a dialog that is
// never answered. `state` is the managed AppState (a new one when null).
HostPtr make_web_server_host(ShellIdentity identity, std::shared_ptr<AppState> state = nullptr);

}  // namespace wendle
