#pragma once
// Reading the arguments of a plug-in call by key, with the texts the router
// gives for its own commands.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/json_record.h"
#include "shell_plugins/plugin_module.h"

namespace wendle::plugins {

inline std::string plugin_args_error(const PluginCall& call, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, reason);
}

// The member `key` of the call's arguments; absent and null are both none.
inline core::Result<const core::JsonValue*> plugin_arg_value(const PluginCall& call, std::string_view key) {
  const auto* json = std::get_if<core::JsonValue>(&call.request.payload);
  if (json == nullptr) {
    return core::fail(plugin_args_error(
        call, key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                               call.command, key)));
  }
  const core::JsonValue* found = nullptr;
  if (json->is_object()) {
    for (const auto& [name, member] : json->items()) {
      if (name != key) continue;
      if (found != nullptr) return core::fail(plugin_args_error(call, key, fmt::format("duplicate field `{}`", key)));
      found = &member;
    }
  }
  if (found != nullptr && found->is_null()) found = nullptr;
  return found;
}

template <class T>
core::Result<std::optional<T>> optional_plugin_arg(const PluginCall& call, std::string_view key) {
  auto value = plugin_arg_value(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::optional<T>{};
  auto read = core::read_json<T>(**value);
  if (!read) return core::fail(plugin_args_error(call, key, read.error()));
  return std::optional<T>(std::move(*read));
}

template <class T>
core::Result<T> required_plugin_arg(const PluginCall& call, std::string_view key) {
  auto value = optional_plugin_arg<T>(call, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) {
    return core::fail(
        plugin_args_error(call, key, fmt::format("command {} missing required key {}", call.command, key)));
  }
  return std::move(**value);
}

}  // namespace wendle::plugins
