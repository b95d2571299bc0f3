#pragma once
// The commands the pages can reach, by name, beside their declarations and
// the request and reply of a page call.
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/serial_worker.h"
#include "platform/commands/command_decl.h"

namespace platform {

// Every command the pages can reach, put together from the subsystems' lists.
class CommandRegistry {
 public:
  // Fails, adding none of `list`, when a name is declared twice or a
  // declaration has no handler.
  core::Status add(CommandList list);

  // Exact, case-sensitive match; none for any other name.
  const CommandDecl* find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &commands_[it->second];
  }
  // Whether a command "plugin:<module>|..." is declared.
  bool declares_module(std::string_view module) const;
  // In the order they were added.
  std::span<const CommandDecl> commands() const { return commands_; }

  // The serial queue of that name, made on first use.
  core::SerialWorker& queue(std::string_view name) const;

 private:
  std::vector<CommandDecl> commands_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  mutable std::mutex queues_mutex_;
  mutable std::map<std::string, std::shared_ptr<core::SerialWorker>, std::less<>> queues_;
};

}  // namespace platform

namespace wendle {
using platform::CommandRegistry;
}  // namespace wendle
