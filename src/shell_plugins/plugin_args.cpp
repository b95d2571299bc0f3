#include "shell_plugins/plugin_args.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace wendle::plugins {

std::string plugin_invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

PluginArgs::PluginArgs(const PluginCall& call) : command_(call.command) {
  const auto* json = std::get_if<core::JsonValue>(&call.request.payload);
  if (json && json->is_object()) {
    object_ = json;
  } else {
    not_object_ = json == nullptr || !json->is_null();
  }
}

namespace {
constexpr std::string_view kNotAnObject = "expected an object of arguments";
}  // namespace

const core::JsonValue* PluginArgs::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const core::JsonValue* value = core::find_json_member(*object_, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::string PluginArgs::error(std::string_view key, std::string_view reason) const {
  return plugin_invalid_args(key, command_, reason);
}

core::Result<std::string> PluginArgs::text(std::string_view key) const {
  auto value = optional_text(key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return core::fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  return std::move(**value);
}

core::Result<std::optional<std::string>> PluginArgs::optional_text(std::string_view key) const {
  if (not_object_) return core::fail(error(key, kNotAnObject));
  const auto* value = find(key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return core::fail(error(key, core::json_detail::invalid_type(*value, "a string")));
  return std::optional<std::string>(value->get<std::string>());
}

core::Result<double> PluginArgs::number(std::string_view key) const {
  if (not_object_) return core::fail(error(key, kNotAnObject));
  const auto* value = find(key);
  if (value == nullptr) return core::fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!value->is_number()) return core::fail(error(key, core::json_detail::invalid_type(*value, "a number")));
  return value->get<double>();
}

core::Result<std::optional<std::int32_t>> PluginArgs::optional_i32(std::string_view key) const {
  if (not_object_) return core::fail(error(key, kNotAnObject));
  const auto* value = find(key);
  if (value == nullptr) return std::optional<std::int32_t>();
  if (value->is_number_integer()) {
    const auto n = value->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                     value->get<std::uint64_t>(), std::uint64_t(1) << 40))
                                               : value->get<std::int64_t>();
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
      return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
    }
  }
  return core::fail(error(key, core::json_detail::invalid_type(*value, "i32")));
}

core::Result<std::uint64_t> PluginArgs::u64(std::string_view key) const {
  if (not_object_) return core::fail(error(key, kNotAnObject));
  const auto* value = find(key);
  if (value == nullptr) return core::fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return core::fail(error(key, core::json_detail::invalid_type(*value, "u64")));
}

core::Result<std::vector<std::string>> PluginArgs::texts(std::string_view key) const {
  if (not_object_) return core::fail(error(key, kNotAnObject));
  const auto* value = find(key);
  if (value == nullptr) return core::fail(error(key, fmt::format("command {} missing required key {}", command_, key)));
  if (!value->is_array()) return core::fail(error(key, core::json_detail::invalid_type(*value, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return core::fail(error(key, core::json_detail::invalid_type(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace wendle::plugins
