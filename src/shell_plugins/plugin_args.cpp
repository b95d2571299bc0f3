/*
 * Reads typed values out of a call's argument object and words each refusal with the key and the
 * command. The readers build on find, which separates a failure, a value not given and a present
 * value; required and text turn "not given" into an error, while the optional readers pass it on
 * as an empty optional. The payload is only pointed to, so the call must outlive the reader and
 * keep its payload in place.
 */
#include "shell_plugins/plugin_args.h"

#include <cmath>
#include <limits>

namespace wendle::plugins {

// A success may hold nullptr, meaning "not given", so callers test the Result first and the
// pointer second. JSON null is folded into that same case here.
core::Result<const core::JsonValue*> PluginArgs::find(std::string_view key) const {
  auto value = find_argument(command_, key, *payload_, NonObjectPayload::refused);
  if (value && *value != nullptr && (*value)->is_null()) return nullptr;
  return value;
}

// On success the pointer is never null, which lets number, u64 and texts dereference it directly.
core::Result<const core::JsonValue*> PluginArgs::required(std::string_view key) const {
  auto value = find(key);
  if (value && *value == nullptr) return core::fail(error(key, missing_key_reason(command_, key)));
  return value;
}

std::string PluginArgs::error(std::string_view key, std::string_view reason) const {
  return invalid_args_error(key, command_, reason);
}

core::Result<std::string> PluginArgs::text(std::string_view key) const {
  auto value = optional_text(key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return core::fail(error(key, missing_key_reason(command_, key)));
  // The two stars unwrap the Result and then the optional; both were checked above.
  return std::move(**value);
}

core::Result<std::optional<std::string>> PluginArgs::optional_text(std::string_view key) const {
  auto value = find(key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr) return std::optional<std::string>();
  if (!(*value)->is_string()) return core::fail(error(key, core::json_detail::invalid_type(**value, "a string")));
  return std::optional<std::string>((*value)->get<std::string>());
}

core::Result<double> PluginArgs::number(std::string_view key) const {
  auto value = required(key);
  if (!value) return std::unexpected(std::move(value.error()));
  // Integers pass as well and are converted; beyond 2^53 a double may round them.
  if (!(*value)->is_number()) return core::fail(error(key, core::json_detail::invalid_type(**value, "a number")));
  return (*value)->get<double>();
}

core::Result<std::optional<std::int32_t>> PluginArgs::optional_i32(std::string_view key) const {
  auto found = find(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const core::JsonValue* value = *found;
  if (value == nullptr) return std::optional<std::int32_t>();
  // A number stored as floating point is refused even when whole, such as 3.0.
  if (value->is_number_integer()) {
    // Unsigned values are capped at 2^40 before the signed cast. Without the cap
    // 18446744073709551615 would turn into -1 and pass the range check; capped, it is still far
    // above the i32 maximum and is refused.
    const auto n = value->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                     value->get<std::uint64_t>(), std::uint64_t(1) << 40))
                                               : value->get<std::int64_t>();
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
      return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
    }
  }
  // Reached by wrong types and by integers out of range alike.
  return core::fail(error(key, core::json_detail::invalid_type(*value, "i32")));
}

core::Result<std::uint64_t> PluginArgs::u64(std::string_view key) const {
  auto found = required(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const core::JsonValue* value = *found;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A non-negative integer can also be stored as signed, for instance when the JSON was built from
  // a signed value. The sign test keeps -1 from wrapping to a huge number.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return core::fail(error(key, core::json_detail::invalid_type(*value, "u64")));
}

// One item that is not a string fails the whole list; an empty array is a valid, empty answer.
core::Result<std::vector<std::string>> PluginArgs::texts(std::string_view key) const {
  auto found = required(key);
  if (!found) return std::unexpected(std::move(found.error()));
  const core::JsonValue* value = *found;
  if (!value->is_array()) return core::fail(error(key, core::json_detail::invalid_type(*value, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return core::fail(error(key, core::json_detail::invalid_type(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace wendle::plugins
