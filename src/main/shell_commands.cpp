#include "main/shell_commands.h"

#include "context/context.h"
#include "main/global_hotkeys.h"
#include "main/main_window.h"
#include "main/shell_menus.h"

namespace wendle {

namespace {

constexpr std::string_view kShellNotReady = "the desktop shell is not set up";

struct LanguageArgs {
  std::string lang;
  static auto json_record() { return core::record<LanguageArgs>("LanguageArgs", core::field("lang", &LanguageArgs::lang)); }
};
struct GlobalHotkeysArgs {
  std::vector<KeybindingGlobalHotkeyInput> bindings;
  static auto json_record() {
    return core::record<GlobalHotkeysArgs>("GlobalHotkeysArgs", core::field("bindings", &GlobalHotkeysArgs::bindings));
  }
};

}  // namespace

CommandList shell_commands(std::weak_ptr<ShellRuntime> runtime) {
  CommandList list;
  list.push_back(command("get_app_version", kRunInline, [](CommandCall& call) -> core::Result<core::JsonValue> {
    auto context = call.states().get<Context>();
    if (!context) return core::fail("the application context is not built yet");
    return core::JsonValue(context->config.version);
  }));
  list.push_back(command<LanguageArgs>("set_shell_language", kRunInline,
                                       [runtime](CommandCall&, const LanguageArgs& a) -> core::Result<core::JsonValue> {
    auto rt = runtime.lock();
    if (!rt) return core::fail(std::string(kShellNotReady));
    return set_shell_language(rt, a.lang);
  }));
  list.push_back(command<GlobalHotkeysArgs>("keybindings_set_global_hotkeys", kRunInline,
                                            [runtime](CommandCall& call, const GlobalHotkeysArgs& a) -> core::Result<core::JsonValue> {
                   auto rt = runtime.lock();
                   if (!rt) return core::fail(std::string(kShellNotReady));
                   return hotkey_results_to_json(
                       keybindings_set_global_hotkeys(rt, *call.state<KeybindingHotkeysState>(), a.bindings));
                 }).uses<KeybindingHotkeysState>());
  list.push_back(command("renderer_ready", kRunInline, [runtime](CommandCall& call) -> core::Result<core::JsonValue> {
                   auto rt = runtime.lock();
                   if (!rt) return core::fail(std::string(kShellNotReady));
                   return renderer_ready(rt, *call.state<MainWindowPresented>());
                 }).uses<MainWindowPresented>());
  return list;
}

}  // namespace wendle
