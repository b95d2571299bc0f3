/*
 * Converts single JSON values into the number types that command records use as fields. Each
 * reader writes `out` only on success, so a refused value leaves the previous one in place.
 */
#include "shell_plugins/plugin_values.h"

#include <algorithm>
#include <limits>

namespace wendle::plugins {

core::Status PluginNumber::read_json(const core::JsonValue& json, PluginNumber& out) {
  if (!json.is_number()) return core::fail(core::json_detail::invalid_type(json, "a number"));
  out.value = json.get<double>();
  return core::ok();
}

core::Status PluginI32::read_json(const core::JsonValue& json, PluginI32& out) {
  if (json.is_number_integer()) {
    // The cap at 2^40 keeps large unsigned values positive through the cast: 2^63 would otherwise
    // become negative. Anything capped still fails the i32 range test below.
    const auto n = json.is_number_unsigned()
                       ? static_cast<std::int64_t>(std::min<std::uint64_t>(json.get<std::uint64_t>(), std::uint64_t(1) << 40))
                       : json.get<std::int64_t>();
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
      out.value = static_cast<std::int32_t>(n);
      return core::ok();
    }
  }
  return core::fail(core::json_detail::invalid_type(json, "i32"));
}

core::Status PluginU64::read_json(const core::JsonValue& json, PluginU64& out) {
  if (json.is_number_unsigned()) {
    out.value = json.get<std::uint64_t>();
    return core::ok();
  }
  // Accepts non-negative integers held in signed form; negative and floating-point values fall
  // through to the refusal.
  if (json.is_number_integer() && json.get<std::int64_t>() >= 0) {
    out.value = static_cast<std::uint64_t>(json.get<std::int64_t>());
    return core::ok();
  }
  return core::fail(core::json_detail::invalid_type(json, "u64"));
}

}  // namespace wendle::plugins
