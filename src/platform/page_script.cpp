/*
 * Turns native values into JavaScript source. script_call checks every part of the function path
 * before using it as code, then sends each argument through script_value, so the path is the one
 * piece of caller text that enters the script unencoded.
 */
#include "platform/page_script.h"

#include <cctype>

namespace platform {

std::string script_value(const core::JsonValue& value) {
  // The replace handler matters: the library's default is to throw on invalid UTF-8.
  const std::string json = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    // U+2028 and U+2029 end a line in older script parsers; "</" could close
    // a script element if the text is ever placed into HTML.
    if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Both characters take three bytes in UTF-8 (E2 80 A8 or A9); skipping two here and one in
      // the loop header passes over the whole sequence.
      i += 2;
    } else if (c == '<' && i + 1 < json.size() && json[i + 1] == '/') {
      // JSON and JavaScript both read "\/" inside a string as a plain slash, so the value is
      // unchanged.
      out += "<\\/";
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
bool is_identifier(std::string_view part) {
  if (part.empty()) return false;
  // The character functions are undefined for negative values, which a plain char can hold for
  // bytes above 127.
  const auto first = static_cast<unsigned char>(part.front());
  if (!(std::isalpha(first) || first == '_' || first == '$')) return false;
  for (char c : part) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || u == '_' || u == '$')) return false;
  }
  return true;
}
}  // namespace

core::Result<std::string> script_call(std::string_view function_path,
                                      std::initializer_list<core::JsonValue> args) {
  // Walks the path part by part: "window.f" gives "window", then "f". An empty path, a doubled dot
  // or a trailing dot yields an empty part and fails.
  std::size_t start = 0;
  while (true) {
    const auto dot = function_path.find('.', start);
    const auto part = function_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_identifier(part)) return core::fail("not a script function path: {}", function_path);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string out(function_path);
  out += '(';
  bool first = true;
  for (const auto& arg : args) {
    if (!first) out += ',';
    first = false;
    out += script_value(arg);
  }
  out += ')';
  return out;
}

}  // namespace platform
