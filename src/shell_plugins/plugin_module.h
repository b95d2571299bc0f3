#pragma once
// The shell's plug-ins: each module answers the "plugin:<module>|<command>"
// calls that passed the grant check. The argument and answer shapes of every
// module are listed beside its class, in one comment per module.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.h"
#include "platform/ipc.h"
#include "shell_plugins/resource_table.h"
#include "shell_records/command_decl.h"

namespace wendle::plugins {

struct PluginCall {
  std::string module;   // "window"
  std::string command;  // "title"
  // Payload, calling window, origin and URL of the page's call.
  platform::IpcRequest request;
  // The grants that let the call through; none carries a scope, so a module
  // that needs a scope (the opener) finds none and refuses.
  std::vector<const CommandGrant*> grants;
};

// One command of a module: answers the call through `reply`, at once or
// later from any thread.
using PluginHandler = std::function<void(PluginCall& call, const platform::IpcReply& reply)>;
// A module's commands by name.
using PluginCommandTable = std::map<std::string, PluginHandler, std::less<>>;

// A module whose commands are one table, filled by its constructor.
class PluginModule {
 public:
  virtual ~PluginModule() = default;
  virtual std::string_view name() const = 0;
  // Answers the call through its command's handler. Returns false, leaving
  // `reply` untouched, when the module has no such command.
  bool handle(PluginCall& call, const platform::IpcReply& reply);
  const PluginCommandTable& commands() const { return commands_; }
  // The page in window `label` was replaced by another document, or the
  // window is gone: what that page set up for itself ends.
  virtual void page_ended(std::string_view /*label*/) {}

 protected:
  PluginCommandTable commands_;
};

class PluginRegistry {
 public:
  void add(std::shared_ptr<PluginModule> module);
  PluginModule* find(std::string_view module) const;

  // `request.command` is a full "plugin:<module>|<command>" name. Answers
  // "plugin {} not found" for a module not registered and "Command {} not
  // found" for a command its module does not have.
  void dispatch(platform::IpcRequest request, std::vector<const CommandGrant*> grants,
                const platform::IpcReply& reply) const;

  // Tells every module that the page in window `label` ended.
  void page_ended(std::string_view label) const;

  // The objects pages hold by number, shared by every module.
  const std::shared_ptr<ResourceTable>& resources() const { return resources_; }

 private:
  std::map<std::string, std::shared_ptr<PluginModule>, std::less<>> modules_;
  std::shared_ptr<ResourceTable> resources_ = std::make_shared<ResourceTable>();
};

}  // namespace wendle::plugins
