#include "platform/commands/command_registry.h"

#include <algorithm>

#include <fmt/format.h>

namespace platform {

core::Status CommandRegistry::add(CommandList list) {
  std::map<std::string, std::size_t, std::less<>> names;
  for (const auto& decl : list) {
    if (!decl.body) return core::fail("command {} has no handler", decl.name);
    if (by_name_.contains(decl.name) || !names.emplace(decl.name, 0).second) {
      return core::fail("command {} is declared twice", decl.name);
    }
  }
  for (auto& decl : list) {
    by_name_.emplace(decl.name, commands_.size());
    commands_.push_back(std::move(decl));
  }
  return core::ok();
}

bool CommandRegistry::declares_module(std::string_view module) const {
  const std::string prefix = fmt::format("plugin:{}|", module);
  return std::ranges::any_of(commands_, [&](const CommandDecl& decl) { return decl.name.starts_with(prefix); });
}

core::SerialWorker& CommandRegistry::queue(std::string_view name) const {
  std::lock_guard lock(queues_mutex_);
  auto it = queues_.find(name);
  if (it == queues_.end()) {
    it = queues_.emplace(std::string(name), std::make_shared<core::SerialWorker>(std::string(name))).first;
  }
  return *it->second;
}

}  // namespace platform
