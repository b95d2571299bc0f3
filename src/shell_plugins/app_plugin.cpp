/*
 * Provides the commands through which pages read application facts, keep listeners, ask for exit
 * or restart, and close resources. Each command list binds a name to a handler and declares the
 * managed state that the handler fetches from its call. Exit and restart only pass a request to
 * the application and return; they do not end the process themselves.
 */
#include "shell_plugins/app_plugin.h"

#include <limits>

#include "shell_plugins/plugin_values.h"

namespace wendle::plugins {

namespace {

using Json = core::JsonValue;

struct ListenerArgs {
  std::string event;
  static auto json_record() { return core::record<ListenerArgs>("ListenerArgs", core::field("event", &ListenerArgs::event)); }
};

// Both values are needed, since remove_listener checks the id against the event it was registered
// for.
struct RemoveListenerArgs {
  std::string event;
  PluginU64 id;
  static auto json_record() {
    using R = RemoveListenerArgs;
    return core::record<R>("RemoveListenerArgs", core::field("event", &R::event), core::field("id", &R::id));
  }
};

// The code may be left out, in which case exit_program asks for status 0.
struct ExitArgs {
  std::optional<PluginI32> code;
  static auto json_record() { return core::record<ExitArgs>("ExitArgs", core::field("code", &ExitArgs::code)); }
};

struct CloseArgs {
  PluginU64 rid;
  static auto json_record() { return core::record<CloseArgs>("CloseArgs", core::field("rid", &CloseArgs::rid)); }
};

// Each answers a fact that never changes while the program runs.
CommandDecl fact(std::string_view name, Json (*read)(const AppFacts&)) {
  // The reader is a plain function pointer, so the lambdas passed in cannot capture anything and
  // have to take what they need from the facts.
  return plugin_command("app", name, kRunInline, [read](CommandCall& call) -> core::Result<Json> {
           return read(*call.state<AppFacts>());
         }).uses<AppFacts>();
}

core::Result<Json> register_listener(CommandCall& call, const ListenerArgs& args) {
  auto listeners = call.state<AppListeners>();
  std::lock_guard lock(listeners->mutex);
  // Ids start at 1 and the counter only goes up, so a removed id is not handed out again and a
  // late removal cannot hit a newer listener. The lock covers both the counter and the map.
  const auto id = listeners->next_id++;
  listeners->events.emplace(id, args.event);
  return Json(id);
}

core::Result<Json> remove_listener(CommandCall& call, const RemoveListenerArgs& args) {
  auto listeners = call.state<AppListeners>();
  std::lock_guard lock(listeners->mutex);
  auto it = listeners->events.find(args.id.value);
  // If id 3 was registered for "back-button", removing 3 under another event name fails and the
  // listener stays. Removing the same listener twice fails as well.
  if (it == listeners->events.end() || it->second != args.event) {
    return core::fail("no listener {} for event {}", args.id.value, args.event);
  }
  listeners->events.erase(it);
  return Json(nullptr);
}

core::Result<Json> exit_program(CommandCall& call, const ExitArgs& args) {
  // A call without an application has no loop to ask, so the page gets an error.
  if (!call.app()) return core::fail(core::ErrorKind::loop_ended, std::string(platform::kLoopNotRunningError));
  // An exit request like the menu's quit: the run-event handler decides,
  // and the web server is stopped before the loop ends.
  if (auto asked = call.app()->request_exit(args.code ? args.code->value : 0); !asked) {
    return std::unexpected(std::move(asked.error()));
  }
  // The page may be gone before it reads this; the answer is sent anyway.
  return Json(nullptr);
}

core::Result<Json> restart_program(CommandCall& call) {
  if (!call.app()) return core::fail(core::ErrorKind::loop_ended, std::string(platform::kLoopNotRunningError));
  WENDLE_TRY(call.app()->request_restart());
  return Json(nullptr);
}

core::Result<Json> close_resource(CommandCall& call, const CloseArgs& args) {
  // Checked before the cast, which would otherwise cut an oversized number down to a different id
  // and could close an object the page did not name.
  if (args.rid.value > std::numeric_limits<ResourceId>::max()) {
    return core::fail("resource id {} is invalid", args.rid.value);
  }
  auto closed = call.state<ResourceTable>()->close(static_cast<ResourceId>(args.rid.value));
  WENDLE_TRY(closed);
  return Json(nullptr);
}

}  // namespace

// Looks only at the names in the path, case included, and never at the disk.
// "/Applications/X.app/Contents/MacOS/x" gives "app", while "/usr/local/bin/x" gives none.
std::optional<std::string> bundle_type_of(const std::filesystem::path& executable) {
  const auto macos = executable.parent_path();
  const auto contents = macos.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
      contents.parent_path().extension() == ".app") {
    return "app";
  }
  return std::nullopt;
}

CommandList app_plugin_commands() {
  CommandList list;
  list.push_back(fact("version", [](const AppFacts& f) { return Json(f.version); }));
  list.push_back(fact("name", [](const AppFacts& f) { return Json(f.name); }));
  list.push_back(fact("identifier", [](const AppFacts& f) { return Json(f.identifier); }));
  list.push_back(fact("bundle_type", [](const AppFacts& f) { return f.bundle_type ? Json(*f.bundle_type) : Json(nullptr); }));
  // This answer and the next are constants; they take the facts only to fit the reader's
  // signature.
  list.push_back(fact("wendle_version", [](const AppFacts&) { return Json(std::string(kWendleVersion)); }));
  list.push_back(fact("supports_multiple_windows", [](const AppFacts&) { return Json(true); }));
  list.push_back(plugin_command<ListenerArgs>("app", "register_listener", kRunInline, register_listener).uses<AppListeners>());
  list.push_back(
      plugin_command<RemoveListenerArgs>("app", "remove_listener", kRunInline, remove_listener).uses<AppListeners>());
  return list;
}

// No managed state is declared, because both handlers work through the application of the call.
CommandList process_plugin_commands() {
  CommandList list;
  list.push_back(plugin_command<ExitArgs>("process", "exit", kRunInline, exit_program));
  list.push_back(plugin_command("process", "restart", kRunInline, restart_program));
  return list;
}

CommandList resources_plugin_commands() {
  CommandList list;
  list.push_back(plugin_command<CloseArgs>("resources", "close", kRunInline, close_resource).uses<ResourceTable>());
  return list;
}

}  // namespace wendle::plugins
