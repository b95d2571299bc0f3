/*
 * Turns accelerator text such as "ctrl+shift+k" into a modifier mask plus one canonical key name,
 * and writes that pair back as text. Parsing trims the whole string, splits it at "+", then looks
 * up every token but the last as a modifier and the last as the key. Both lookups ignore case and
 * report an unknown name through an empty value (0 or an empty string), which the parser turns
 * into an error quoting the input. The tokens are views into the caller's text, so nothing from
 * the split may outlive the parse.
 */
#include "platform/accelerator.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters: std::tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Expects a name already in lower case. 0 can stand for "not a modifier" because each modifier is
// a nonzero bit.
unsigned modifier_of(const std::string& name) {
  static const std::pair<std::string_view, unsigned> table[] = {
      {"shift", kModShift},
      {"control", kModControl},
      {"ctrl", kModControl},
      {"commandorcontrol", kModControl},
      {"commandorctrl", kModControl},
      {"cmdorctrl", kModControl},
      {"cmdorcontrol", kModControl},
      {"alt", kModAlt},
      {"option", kModAlt},
      {"super", kModSuper},
      {"meta", kModSuper},
      {"command", kModSuper},
      {"cmd", kModSuper},
      {"win", kModSuper},
      {"windows", kModSuper},
  };
  for (const auto& [n, m] : table)
    if (n == name) return m;
  return 0;
}

// Lowers the name itself, so callers pass the token as written. An empty result means that no key
// has this name.
std::string key_of(std::string_view raw) {
  const std::string name = lower(raw);
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    if (c >= '0' && c <= '9') return name;
  }
  // Web key codes: "KeyK", "Digit1".
  if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z')
    return std::string(1, static_cast<char>(name[3] - 'a' + 'A'));
  if (name.size() == 6 && name.starts_with("digit") && std::isdigit(static_cast<unsigned char>(name[5])))
    return name.substr(5);
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    const std::string digits = name.substr(1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        digits[0] != '0') {
      // At most two characters get here, all digits, so stoi cannot throw. "f12" gives "F12";
      // "f0", "f05" and "f25" match nothing.
      const int n = std::stoi(digits);
      if (n >= 1 && n <= 24) return "F" + digits;
    }
  }
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"space", "Space"},
      {"enter", "Enter"},         {"return", "Enter"},
      {"tab", "Tab"},             {"escape", "Escape"},
      {"esc", "Escape"},          {"backspace", "Backspace"},
      {"delete", "Delete"},       {"del", "Delete"},
      {"insert", "Insert"},       {"home", "Home"},
      {"end", "End"},             {"pageup", "PageUp"},
      {"pagedown", "PageDown"},   {"up", "Up"},
      {"arrowup", "Up"},          {"down", "Down"},
      {"arrowdown", "Down"},      {"left", "Left"},
      {"arrowleft", "Left"},      {"right", "Right"},
      {"arrowright", "Right"},    {",", "Comma"},
      {"comma", "Comma"},         {".", "Period"},
      {"period", "Period"},       {"/", "Slash"},
      {"slash", "Slash"},         {";", "Semicolon"},
      {"semicolon", "Semicolon"}, {"'", "Quote"},
      {"quote", "Quote"},         {"[", "BracketLeft"},
      {"bracketleft", "BracketLeft"}, {"]", "BracketRight"},
      {"bracketright", "BracketRight"}, {"\\", "Backslash"},
      {"backslash", "Backslash"}, {"-", "Minus"},
      {"minus", "Minus"},         {"=", "Equal"},
      {"equal", "Equal"},         {"`", "Backquote"},
      {"backquote", "Backquote"}, {"plus", "Plus"},
      {"+", "Plus"},
  };
  for (const auto& [n, k] : table)
    if (n == name) return std::string(k);
  return {};
}

}  // namespace

// The fixed order gives equal accelerators equal text: "shift+ctrl+k" becomes "Control+Shift+K".
// The plus key is spelled "Plus", so the result can be parsed again.
std::string Accelerator::text() const {
  std::string out;
  if (modifiers & kModControl) out += "Control+";
  if (modifiers & kModAlt) out += "Alt+";
  if (modifiers & kModShift) out += "Shift+";
  if (modifiers & kModSuper) out += "Super+";
  return out + key;
}

core::Result<Accelerator> parse_accelerator(std::string_view text) {
  const std::string_view whole = trim(text);
  if (whole.empty()) return core::fail("Accelerator is empty");

  std::vector<std::string_view> tokens;
  std::string_view rest = whole;
  // A trailing "++" names the plus key itself.
  bool plus_key = false;
  // "Ctrl++" leaves "Ctrl" to split and gets "+" appended as the last token afterwards; splitting
  // it directly would yield empty parts.
  if (rest.size() >= 2 && rest.ends_with("++")) {
    plus_key = true;
    rest.remove_suffix(2);
  } else if (rest == "+") {
    plus_key = true;
    rest = {};
  }
  while (!rest.empty()) {
    const auto pos = rest.find('+');
    tokens.push_back(trim(rest.substr(0, pos)));
    // Must come before the removal below: npos + 1 wraps to 0, so the loop would never end.
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
    // Keeps the empty part after a final "+", so that "K+" is refused instead of being read as
    // "K".
    if (rest.empty()) tokens.push_back({});
  }
  if (plus_key) tokens.push_back("+");

  Accelerator acc;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    if (token.empty()) return core::fail("Accelerator \"{}\" has an empty part", whole);
    const bool last = i + 1 == tokens.size();
    if (!last) {
      const unsigned mod = modifier_of(lower(token));
      if (mod == 0) {
        // Picks the clearer error: "K+Shift" has a key too early, while "Foo+K" has an unknown
        // modifier.
        if (!key_of(token).empty())
          return core::fail("Accelerator \"{}\" must end with exactly one key", whole);
        return core::fail("Unknown modifier \"{}\" in accelerator \"{}\"", token, whole);
      }
      // Repeated modifiers merge, so "Ctrl+Control+K" equals "Ctrl+K".
      acc.modifiers |= mod;
      continue;
    }
    acc.key = key_of(token);
    if (acc.key.empty()) {
      // Text ending in a modifier, such as "Ctrl+Shift", lacks a key and is told so, rather than
      // that "Shift" is unknown.
      if (modifier_of(lower(token)) != 0)
        return core::fail("Accelerator \"{}\" must end with exactly one key", whole);
      return core::fail("Unknown key \"{}\" in accelerator \"{}\"", token, whole);
    }
  }
  return acc;
}

}  // namespace platform
