/*
 * Declares the page commands that act on the running shell as a whole. Each handler first turns
 * the weak pointer in `RunningShell` into an owning one, rejects the call if that fails, and then
 * passes the runtime to the function that does the work. The states a handler takes with
 * `call.state` are the ones named in its `uses` list, so the two must change together.
 */
#include "main/shell_commands.h"

#include "main/global_hotkeys.h"
#include "main/main_window.h"
#include "main/router_records.h"
#include "main/shell_menus.h"

namespace wendle {

namespace {

constexpr std::string_view kShellNotReady = "the desktop shell is not set up";

// The key "lang" is what the page sends; renaming it here breaks the page's calls.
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

// `RunningShell` must already be managed, as its pointer is used unchecked. The result owns the
// runtime, which therefore outlives the handler's work even if its other owners let go meanwhile.
core::Result<RuntimePtr> running_shell(const CommandCall& call) {
  auto rt = call.state<RunningShell>()->runtime.lock();
  if (!rt) return core::fail(std::string(kShellNotReady));
  return rt;
}

}  // namespace

CommandList shell_commands() {
  CommandList list;
  list.push_back(command<LanguageArgs>("set_shell_language", kRunInline,
                                       [](CommandCall& call, const LanguageArgs& a) -> core::Result<core::JsonValue> {
                                         auto rt = running_shell(call);
                                         WENDLE_TRY(rt);
                                         return set_shell_language(*rt, a.lang);
                                       })
                     .uses<RunningShell>());
  list.push_back(command<GlobalHotkeysArgs>(
                     "keybindings_set_global_hotkeys", kRunInline,
                     [](CommandCall& call, const GlobalHotkeysArgs& a) -> core::Result<core::JsonValue> {
                       auto rt = running_shell(call);
                       WENDLE_TRY(rt);
                       // The hotkeys' state is looked up only once the runtime is known to exist;
                       // the outcome goes back to the page as JSON.
                       return hotkey_results_to_json(
                           keybindings_set_global_hotkeys(*rt, *call.state<KeybindingHotkeysState>(), a.bindings));
                     })
                     .uses<RunningShell, KeybindingHotkeysState>());
  // Takes no arguments from the page, hence no record type.
  list.push_back(command("renderer_ready", kRunInline, [](CommandCall& call) -> core::Result<core::JsonValue> {
                   auto rt = running_shell(call);
                   WENDLE_TRY(rt);
                   return renderer_ready(*rt, *call.state<MainWindowPresented>());
                 }).uses<RunningShell, MainWindowPresented>());
  return list;
}

}  // namespace wendle
