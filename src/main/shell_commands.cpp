#include "main/shell_commands.h"

#include "main/global_hotkeys.h"
#include "main/main_window.h"
#include "main/shell_menus.h"

namespace wendle {

namespace {

constexpr std::string_view kShellNotReady = "the desktop shell is not set up";

}  // namespace

void set_shell_command_handlers(CommandHandlers& handlers, std::weak_ptr<ShellRuntime> runtime) {
  handlers.set("renderer_ready", [runtime](CommandArgs& args) -> core::Result<core::JsonValue> {
    auto rt = runtime.lock();
    if (!rt) return core::fail(std::string(kShellNotReady));
    return renderer_ready(rt, *args.state<MainWindowPresented>());
  });
  handlers.set("set_shell_language", [runtime](CommandArgs& args) -> core::Result<core::JsonValue> {
    auto rt = runtime.lock();
    if (!rt) return core::fail(std::string(kShellNotReady));
    return set_shell_language(rt, args.get<std::string>("lang"));
  });
  handlers.set("keybindings_set_global_hotkeys", [runtime](CommandArgs& args) -> core::Result<core::JsonValue> {
    auto rt = runtime.lock();
    if (!rt) return core::fail(std::string(kShellNotReady));
    const auto& bindings = args.get<std::vector<KeybindingGlobalHotkeyInput>>("bindings");
    return hotkey_results_to_json(
        keybindings_set_global_hotkeys(rt, *args.state<KeybindingHotkeysState>(), bindings));
  });
}

}  // namespace wendle
