#pragma once
// Reading the arguments of a plug-in call by key, with the texts the router
// gives for its own commands.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_record.h"
#include "shell_plugins/plugin_module.h"
#include "shell_records/command_decl.h"

namespace wendle::plugins {

// The member `key` of the call's arguments; absent and null are both none.
inline core::Result<const core::JsonValue*> plugin_arg_value(const PluginCall& call, std::string_view key) {
  auto found = find_argument(call.command, key, call.request.payload);
  if (found && *found != nullptr && (*found)->is_null()) return nullptr;
  return found;
}

template <class T>
core::Result<std::optional<T>> optional_plugin_arg(const PluginCall& call, std::string_view key) {
  auto value = plugin_arg_value(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::optional<T>{};
  auto read = core::read_json<T>(**value);
  if (!read) return core::fail(invalid_args_error(key, call.command, read.error()));
  return std::optional<T>(std::move(*read));
}

template <class T>
core::Result<T> required_plugin_arg(const PluginCall& call, std::string_view key) {
  auto value = optional_plugin_arg<T>(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) {
    return core::fail(invalid_args_error(key, call.command, missing_key_reason(call.command, key)));
  }
  return std::move(**value);
}

}  // namespace wendle::plugins
