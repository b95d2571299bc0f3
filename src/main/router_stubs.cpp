/*
 * Keeps one handler for each command, stored by its index in the command table. A new set rejects
 * every call until `set` replaces a stub.
 */
#include "main/router_stubs.h"

namespace wendle {

std::string command_unavailable_error(std::string_view command) {
  return fmt::format("Command {} is not available in this build yet", command);
}

CommandHandler stub_handler(std::string_view command) {
  // The text is built once and owned by the handler, so `command` need not outlive this call.
  return [text = command_unavailable_error(command)](CommandArgs&) -> core::Result<core::JsonValue> {
    return core::fail(text);
  };
}

CommandHandlers::CommandHandlers() {
  auto table = command_table();
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    handlers_[i] = stub_handler(table[i].name);
    stub_[i] = true;
  }
}

bool CommandHandlers::set(std::string_view name, CommandHandler handler) {
  auto index = find_command(name);
  // An unknown name or empty handler changes nothing.
  if (!index || !handler) return false;
  handlers_[*index] = std::move(handler);
  executors_[*index] = nullptr;
  stub_[*index] = false;
  return true;
}

bool CommandHandlers::set(std::string_view name, CommandHandler handler, CommandExecutor executor) {
  auto index = find_command(name);
  // The plain `set` clears the executor, so the new one must be stored after it.
  if (!index || !set(name, std::move(handler))) return false;
  executors_[*index] = std::move(executor);
  return true;
}

}  // namespace wendle
