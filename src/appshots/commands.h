#pragma once
// The appshots' page commands, and what the setup sequence needs of
// appshots: the hotkey install and the context a capture runs with. The
// commands use the managed `AppshotsState`, `platform::Services` and
// `Context`, and the frontmost record.
#include <memory>

#include "appshots/hotkey.h"
#include "core/json_record.h"
#include "platform/commands/command_decl.h"
#include "shell_records/shell_identity.h"

namespace wendle {

// The composer's slot as the page reports it.
struct SlotRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  static auto json_record() {
    return core::record<SlotRect>("SlotRect", core::field("x", &SlotRect::x),
                                  core::field("y", &SlotRect::y),
                                  core::field("width", &SlotRect::width),
                                  core::field("height", &SlotRect::height));
  }
};

// The capture context for the application of a call and the managed states.
appshots::AppshotContextPtr appshot_context(const AppHandle& app, const StateRegistry& states);
appshots::HotkeyEnv appshot_hotkey_env(const AppHandle& app, const StateRegistry& states);

CommandList appshots_commands();

// The setup sequence's hotkey install (main thread), for the shell of
// `identity`.
core::Status install_appshot_hotkey(const AppHandle& app, const StateRegistry& states, ShellIdentity identity);

}  // namespace wendle
