/*
 * Routes a page's "plugin:<module>|<command>" call to the handler registered for it. The registry
 * splits the name, finds the module and hands it a PluginCall; the module looks up its table and
 * runs the handler. A handler may answer later, so a successful dispatch does not mean the reply
 * is already answered.
 */
#include "shell_plugins/plugin_module.h"

#include <fmt/format.h>

#include "shell_records/command_decl.h"

namespace wendle::plugins {

bool PluginModule::handle(PluginCall& call, const platform::IpcReply& reply) {
  auto it = commands_.find(call.command);
  if (it == commands_.end()) return false;
  it->second(call, reply);
  return true;
}

void PluginRegistry::add(std::shared_ptr<PluginModule> module) {
  // The name is copied before the pointer is moved away. Adding a second module under the same
  // name replaces the first.
  std::string key(module->name());
  modules_[std::move(key)] = std::move(module);
}

// The registry keeps ownership; the pointer lasts only while the module stays registered.
PluginModule* PluginRegistry::find(std::string_view module) const {
  auto it = modules_.find(module);
  return it == modules_.end() ? nullptr : it->second.get();
}

void PluginRegistry::page_ended(std::string_view label) const {
  for (const auto& [name, module] : modules_) module->page_ended(label);
}

void PluginRegistry::dispatch(platform::IpcRequest request, std::vector<const CommandGrant*> grants,
                              const platform::IpcReply& reply) const {
  constexpr std::string_view kPrefix = "plugin:";
  std::string_view full = request.command;
  if (!full.starts_with(kPrefix)) {
    reply.reject(command_not_found_error(full));
    return;
  }
  std::string_view rest = full.substr(kPrefix.size());
  auto bar = rest.find('|');
  // Without a bar the whole rest is the module name, so an unknown module is reported before a
  // missing command.
  std::string_view module_name = rest.substr(0, bar);
  PluginModule* module = find(module_name);
  if (module == nullptr) {
    reply.reject(plugin_not_found_error(module_name));
    return;
  }
  if (bar == std::string_view::npos) {
    reply.reject(command_not_found_error(full));
    return;
  }
  PluginCall call;
  call.module = std::string(module_name);
  call.command = std::string(rest.substr(bar + 1));
  call.grants = std::move(grants);
  // `full` and `rest` view request.command, so the name needed for the error below is copied
  // before the request is moved.
  std::string name = request.command;
  call.request = std::move(request);
  if (!module->handle(call, reply) && !reply.answered()) {
    reply.reject(command_not_found_error(name));
  }
}

}  // namespace wendle::plugins
