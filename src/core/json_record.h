#pragma once
// Strict reader (and declared-order writer) for records that arrive as JSON:
// IPC arguments, answers of the web server and of the cloud update service,
// bodies of the loopback bridge.
//
// A record accepts an object keyed by field name or an array of the field
// values in declared order. The texts of the failures are the ones pages and
// peers already know: "missing field `x`", "duplicate field `x`",
// "unknown field `x`, expected one of `a`, `b`, `c`",
// "invalid length 2, expected struct SlotRect with 4 elements",
// "invalid length 5, expected fewer elements in array",
// "invalid type: string \"a\", expected u32",
// "invalid value: integer `-1`, expected u32".
//
// Declaring a record (either form is found for T):
//
//   struct SlotRect {
//     double x = 0, y = 0, width = 0, height = 0;
//     static auto json_record() {
//       return core::record<SlotRect>("SlotRect", core::field("x", &SlotRect::x), ...);
//     }
//   };
//   // or, beside a type one cannot change, in the type's namespace:
//   inline auto json_record(std::type_identity<SlotRect>) { return core::record<SlotRect>(...); }
//
// A std::optional member may be absent or null in the object form (its
// array element must still be there, null when absent). A field marked
// `.or_default()` keeps the member's initial value when absent, also as a
// missing trailing array element. `.refuse_unknown()` on the record turns
// unknown keys into failures; by default they are ignored.
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace core {

// Object members keep their document order; a name given twice is kept twice
// so that a record can refuse it.
using JsonValue = nlohmann::ordered_json;

// Exactly one JSON value with only JSON white space around it. Nesting deeper
// than 128 levels, and a leading byte-order mark, are refused.
Result<JsonValue> parse_json_text(std::string_view text);

// How an unexpected value is named in "invalid type: {}, expected {}":
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"a\"", "sequence", "map".
std::string describe_json_value(const JsonValue& value);

// The member named `key` of an object, the last one when the name repeats (as
// a map would keep it); nullptr when absent or when `object` is no object.
const JsonValue* find_json_member(const JsonValue& object, std::string_view key);
// The member named `key` of an object, as a record reads it: nullptr when
// absent or when `object` is no object; a name given twice fails with
// "duplicate field `{key}`".
Result<const JsonValue*> find_unique_json_member(const JsonValue& object, std::string_view key);

template <class Record, class Member>
struct JsonField {
  std::string_view key;
  Member Record::*member;
  bool has_default = false;
  bool omit_when_absent = false;

  constexpr JsonField or_default() const {
    JsonField copy = *this;
    copy.has_default = true;
    return copy;
  }
  // Writing: an absent optional member is left out instead of written as null.
  constexpr JsonField omit_if_absent() const {
    JsonField copy = *this;
    copy.omit_when_absent = true;
    return copy;
  }
};

template <class Record, class Member>
constexpr JsonField<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

template <class Record, class... Fields>
struct JsonRecord {
  std::string_view name;
  std::tuple<Fields...> fields;
  bool refuses_unknown = false;

  constexpr JsonRecord refuse_unknown() const {
    JsonRecord copy = *this;
    copy.refuses_unknown = true;
    return copy;
  }
  static constexpr std::size_t size() { return sizeof...(Fields); }
};

template <class Record, class... Members>
constexpr JsonRecord<Record, JsonField<Record, Members>...> record(std::string_view name,
                                                                   JsonField<Record, Members>... fields) {
  return {name, std::tuple<JsonField<Record, Members>...>(fields...)};
}

namespace json_detail {

template <class T>
concept HasMemberRecord = requires { T::json_record(); };
template <class T>
concept HasFreeRecord = requires { json_record(std::type_identity<T>{}); };
// A value type that reads itself: `static Status read_json(const JsonValue&, T&)`.
template <class T>
concept ReadsItself = requires(const JsonValue& value, T& out) {
  { T::read_json(value, out) } -> std::same_as<Status>;
};

template <class T>
auto record_of() {
  if constexpr (HasMemberRecord<T>) {
    return T::json_record();
  } else {
    return json_record(std::type_identity<T>{});
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
std::string integer_name() {
  return fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
}

std::string invalid_type(const JsonValue& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string record_length_expectation(std::string_view name, std::size_t fields);
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys);

// Integers must be JSON numbers without fraction or exponent, within range.
template <class T>
Status read_integer(const JsonValue& value, T& out) {
  const std::string expected = integer_name<T>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail("invalid value: integer `{}`, expected {}", v, expected);
    }
    out = static_cast<T>(v);
    return ok();
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      return fail("invalid value: integer `{}`, expected {}", v, expected);
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return fail("invalid value: integer `{}`, expected {}", v, expected);
      }
      out = static_cast<T>(v);
      return ok();
    }
  }
  return fail(invalid_type(value, expected));
}

}  // namespace json_detail

template <class T>
Status read_json_into(const JsonValue& value, T& out);

namespace json_detail {

template <class Record, class Member>
Status read_field(const JsonValue& value, const JsonField<Record, Member>& f, Record& out) {
  return read_json_into(value, out.*(f.member));
}

template <class Record, class... Fields>
Status read_record(const JsonValue& value, const JsonRecord<Record, Fields...>& rec, Record& out) {
  constexpr std::size_t n = sizeof...(Fields);
  if (value.is_object()) {
    bool seen[n + 1] = {};
    for (const auto& [key, member] : value.items()) {
      std::size_t index = 0;
      bool matched = false;
      Status status = ok();
      std::apply(
          [&](const auto&... fs) {
            std::size_t i = 0;
            (void)((fs.key == key ? (matched = true, index = i, true) : (++i, false)) || ...);
          },
          rec.fields);
      if (!matched) {
        if (rec.refuses_unknown) {
          std::vector<std::string_view> keys;
          std::apply([&](const auto&... fs) { (keys.push_back(fs.key), ...); }, rec.fields);
          return fail(unknown_field(key, keys));
        }
        continue;
      }
      if (seen[index]) return fail("duplicate field `{}`", key);
      seen[index] = true;
      std::apply(
          [&](const auto&... fs) {
            std::size_t i = 0;
            (void)(((i++ == index) ? (status = read_field(member, fs, out), true) : false) || ...);
          },
          rec.fields);
      if (!status) return status;
    }
    Status missing = ok();
    std::apply(
        [&](const auto&... fs) {
          std::size_t i = 0;
          (void)((([&] {
                    const bool absent = !seen[i++];
                    using M = std::remove_cvref_t<decltype(out.*(fs.member))>;
                    if (absent && !fs.has_default && !IsOptional<M>::value) {
                      missing = fail("missing field `{}`", fs.key);
                      return true;
                    }
                    return false;
                  }()) ||
                  ...));
        },
        rec.fields);
    return missing;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    Status status = ok();
    std::apply(
        [&](const auto&... fs) {
          std::size_t i = 0;
          (void)((([&] {
                    const std::size_t at = i++;
                    if (at >= length) {
                      if (fs.has_default) return false;
                      status = fail(invalid_length(at, record_length_expectation(rec.name, n)));
                      return true;
                    }
                    status = read_field(value[at], fs, out);
                    return !status;
                  }()) ||
                  ...));
        },
        rec.fields);
    if (!status) return status;
    if (length > n) return fail(invalid_length(length, "fewer elements in array"));
    return ok();
  }
  return fail(invalid_type(value, fmt::format("struct {}", rec.name)));
}

template <class Record, class... Fields>
JsonValue write_record(const Record& in, const JsonRecord<Record, Fields...>& rec);

}  // namespace json_detail

// Reads `value` into `out`; on failure the reason text, `out` partly written.
template <class T>
Status read_json_into(const JsonValue& value, T& out) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, JsonValue>) {
    out = value;
    return ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    out = value.template get_ref<const std::string&>();
    return ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    out = value.template get<bool>();
    return ok();
  } else if constexpr (is_integer<T>) {
    return read_integer(value, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return fail(invalid_type(value, sizeof(T) == 4 ? "f32" : "f64"));
    out = value.template get<T>();
    return ok();
  } else if constexpr (IsOptional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return ok();
    }
    typename T::value_type inner{};
    auto status = read_json_into(value, inner);
    if (!status) return status;
    out = std::move(inner);
    return ok();
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    T items;
    items.reserve(value.size());
    for (const auto& element : value) {
      typename T::value_type item{};
      auto status = read_json_into(element, item);
      if (!status) return status;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return ok();
  } else if constexpr (ReadsItself<T>) {
    return T::read_json(value, out);
  } else {
    return read_record(value, record_of<T>(), out);
  }
}

// Reads one value of type T (a record, a list, an optional or a plain value).
template <class T>
Result<T> read_json(const JsonValue& value) {
  T out{};
  auto status = read_json_into(value, out);
  WENDLE_TRY(status);
  return out;
}

// A value that was read with the plain (key-sorted) JSON type: repeated names
// have already been merged there.
template <class T>
Result<T> read_json(const nlohmann::json& value) {
  return read_json<T>(JsonValue(value));
}

// Parses `text` and reads it as T; a parse failure gives the parser's text.
template <class T>
Result<T> read_json_text(std::string_view text) {
  auto value = parse_json_text(text);
  WENDLE_TRY(value);
  return read_json<T>(*value);
}

// Writes a value with record members in declared order; an absent optional
// member is null unless its field says `omit_if_absent()`.
template <class T>
JsonValue write_json(const T& in) {
  using namespace json_detail;
  if constexpr (std::is_same_v<T, JsonValue>) {
    return in;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || is_integer<T> ||
                       std::is_floating_point_v<T>) {
    return JsonValue(in);
  } else if constexpr (IsOptional<T>::value) {
    return in ? write_json(*in) : JsonValue(nullptr);
  } else if constexpr (IsVector<T>::value) {
    JsonValue items = JsonValue::array();
    for (const auto& item : in) items.push_back(write_json(item));
    return items;
  } else {
    return write_record(in, record_of<T>());
  }
}

namespace json_detail {

template <class Record, class... Fields>
JsonValue write_record(const Record& in, const JsonRecord<Record, Fields...>& rec) {
  JsonValue object = JsonValue::object();
  std::apply(
      [&](const auto&... fs) {
        (([&] {
           const auto& member = in.*(fs.member);
           using M = std::remove_cvref_t<decltype(member)>;
           if constexpr (IsOptional<M>::value) {
             if (!member && fs.omit_when_absent) return;
           }
           object[std::string(fs.key)] = write_json(member);
         }()),
         ...);
      },
      rec.fields);
  return object;
}

}  // namespace json_detail

}  // namespace core
