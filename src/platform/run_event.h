#pragma once
// What the event loop reports to the shell's run-event handler, always on the
// main thread. New kinds (tray icon, reopen, ...) join the variant; handlers
// ignore kinds they do not know.
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace platform {

// The exit code that asks for a restart once the loop has ended.
inline constexpr int kRestartExitCode = 2147483647;

// The loop is running; sent once, before anything else.
struct ReadyEvent {};

// The loop is about to end: `request_exit(code)` (with the code), or the last
// window closed (without one). Preventing keeps the loop running.
struct ExitRequestedEvent {
  std::optional<int> code;
  bool prevented = false;
  void prevent() { prevented = true; }
};

// The loop has ended with `code`; the last event.
struct ExitEvent {
  int code = 0;
};

// The user (or `Window::close`) asks to close the window. Preventing keeps it.
struct WindowCloseRequestedEvent {
  std::string label;
  bool prevented = false;
  void prevent() { prevented = true; }
};

struct WindowDestroyedEvent {
  std::string label;
};

// A click on a menu item (application or status-bar menu), by its id.
struct MenuItemEvent {
  std::string id;
};

using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent, ExitEvent, WindowCloseRequestedEvent,
                              WindowDestroyedEvent, MenuItemEvent>;

using RunEventHandler = std::function<void(RunEvent&)>;

}  // namespace platform
