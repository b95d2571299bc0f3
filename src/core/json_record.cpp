/*
 * Parses JSON text into a document tree and supplies the lookups and failure texts for reading
 * records from it. parse_json_text drives nlohmann's event parser, whose events make
 * StrictDomBuilder grow the tree in place. Repeated names survive the parse, so each reader
 * decides about them: find_unique_json_member refuses them, while find_json_member takes the last.
 * The json_detail functions only build strings, which the templates in the header wrap into
 * failures.
 */
#include "core/json_record.h"
#include "core/text.h"

#include <algorithm>
#include <cmath>

namespace core {

namespace {

// Counts the containers open at one time: the 128th still opens and the 129th is refused.
constexpr std::size_t kMaxDepth = 128;

// Builds the document itself so that object members stay in document order and
// a repeated name is kept (nlohmann's own builder keeps only one of them).
class StrictDomBuilder {
 public:
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;

  // Writes straight into the caller's value, which must outlive the builder and may be left partly
  // filled after a failure.
  explicit StrictDomBuilder(JsonValue& root) : root_(root) {}

  // put gives back an address, so the handlers for plain values return true. A false from any
  // handler stops the parse.
  bool null() { return put(JsonValue(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(JsonValue(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(JsonValue(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(JsonValue(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(JsonValue(v)) != nullptr; }
  bool string(string_t& v) { return put(JsonValue(std::move(v))) != nullptr; }
  // JSON text has no binary values; the parser's interface requires the handler all the same.
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(JsonValue::object()); }
  // Held until the member's value arrives; put then moves it into the object.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  // The parser has already matched the brackets, so the stack has an entry to pop here and in
  // end_array.
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(JsonValue::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  // The text is copied because the exception belongs to the parser. Returning false makes
  // sax_parse report failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the "[json.exception.parse_error.101] " tag: the rest is the reason.
    if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool open(JsonValue container) {
    // Tested before anything is added, so a refused container never enters the tree. The parser
    // calls no parse_error when a handler returns false, so the reason is stored here.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    JsonValue* slot = put(std::move(container));
    stack_.push_back(slot);
    return true;
  }

  // Pointers on the stack stay valid: a container only grows while it is the
  // innermost open one.
  JsonValue* put(JsonValue value) {
    // Only the top-level value comes with an empty stack; strict parsing permits no second one.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonValue& top = *stack_.back();
    if (top.is_array()) {
      auto& array = top.get_ref<JsonValue::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    // The ordered object is a vector of pairs underneath. Its own emplace looks for the name and
    // drops a repeat; going through the base appends regardless, so {"a":1,"a":2} keeps both
    // members.
    auto& members = static_cast<JsonValue::object_t::Container&>(top.get_ref<JsonValue::object_t&>());
    members.emplace_back(std::move(key_), std::move(value));
    key_.clear();
    return &members.back().second;
  }

  JsonValue& root_;
  // The containers still open, innermost last, each pointing to its place inside the tree.
  std::vector<JsonValue*> stack_;
  std::string key_;
  // Stays empty until a handler has a reason to give.
  std::string error_;
};

// Keeps a whole float distinct from an integer in messages: 2 becomes "2.0", while "1.5" and
// "1e+20" stay as they are. NaN and the infinities are answered first, or they would gain a ".0"
// as well.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

Result<JsonValue> parse_json_text(std::string_view text) {
  // The parser would silently skip this mark, so it has to be caught beforehand.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("parse error at line 1, column 1: byte-order mark is not allowed");
  // The parser takes a NUL byte for the end of its input and would accept
  // whatever follows one. No JSON text holds a raw NUL (inside a string it
  // must be escaped), so the first one is the error, reported where it is.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    // An error before the NUL comes first in the text and wins. The recursion goes one level deep,
    // since `before` holds no NUL.
    if (auto head = parse_json_text(before); !head) return head;
    const auto line_start = before.rfind('\n');
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return fail("parse error at line {}, column {}: unexpected NUL byte; expected end of input", line, column);
  }
  JsonValue root;
  StrictDomBuilder builder(root);
  const bool parsed = JsonValue::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                           /*strict=*/true, /*ignore_comments=*/false);
  // The general text covers a handler that stopped the parse without storing a reason.
  if (!parsed) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

std::string describe_json_value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // The parser stores integers without a minus sign as unsigned and the others as signed; both
    // are named "integer".
    case JsonValue::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case JsonValue::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case JsonValue::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case JsonValue::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    case JsonValue::value_t::binary: return "byte array";
    case JsonValue::value_t::discarded: break;
  }
  return "unknown value";
}

// Runs through all members without stopping, so a later match replaces an earlier one:
// {"a":1,"a":2} gives the 2. The pointer leads into `object` and is good only while that stays
// unchanged.
const JsonValue* find_json_member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [name, member] : object.items()) {
    if (name == key) found = &member;
  }
  return found;
}

// An absent member is a success holding nullptr, so callers check the result and then the pointer.
// A member whose value is JSON null gives a real pointer.
Result<const JsonValue*> find_unique_json_member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [name, member] : object.items()) {
    if (name != key) continue;
    if (found != nullptr) return fail("duplicate field `{}`", key);
    found = &member;
  }
  return found;
}

namespace json_detail {

std::string invalid_type(const JsonValue& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// Serves arrays that are too short and too long. For a short one, read_record passes the index of
// the first missing element that has no default; for a long one, the full length.
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string record_length_expectation(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

// Names the known keys in the order given, in a form that depends on their number: "`a`", "`a` or
// `b`", or "one of `a`, `b`, `c`". The empty case returns early, as there is nothing to list.
std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  std::string expected;
  if (keys.size() == 1) {
    expected = fmt::format("`{}`", keys[0]);
  } else if (keys.size() == 2) {
    expected = fmt::format("`{}` or `{}`", keys[0], keys[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", keys[i]);
    }
  }
  return fmt::format("unknown field `{}`, expected {}", key, expected);
}

}  // namespace json_detail

}  // namespace core
