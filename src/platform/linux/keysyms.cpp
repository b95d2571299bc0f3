/*
 * Maps an accelerator's key name to an X keysym name by trying letters and digits, then function
 * keys, then a fixed table of exact, case-sensitive names; what matches none gives an empty
 * string.
 */
#include "platform/linux/keysyms.h"

#include <string_view>
#include <utility>

namespace platform::linux_gtk {

std::string keysym_name(const std::string& key) {
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
    if (c >= '0' && c <= '9') return key;
  }
  // Only the first digit is checked, so "F12" passes and so does "F99"; whether such a keysym
  // exists is left to XStringToKeysym in the shortcuts code, which turns an unknown name into
  // NoSymbol.
  if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') return key;
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"Space", "space"},         {"Enter", "Return"},        {"Tab", "Tab"},
      {"Escape", "Escape"},       {"Backspace", "BackSpace"}, {"Delete", "Delete"},
      {"Insert", "Insert"},       {"Home", "Home"},           {"End", "End"},
      {"PageUp", "Prior"},        {"PageDown", "Next"},       {"Up", "Up"},
      {"Down", "Down"},           {"Left", "Left"},           {"Right", "Right"},
      {"Comma", "comma"},         {"Period", "period"},       {"Slash", "slash"},
      {"Semicolon", "semicolon"}, {"Quote", "apostrophe"},    {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"}, {"Backslash", "backslash"}, {"Minus", "minus"},
      {"Equal", "equal"},         {"Backquote", "grave"},     {"Plus", "plus"},
  };
  for (const auto& [name, sym] : table)
    if (name == key) return std::string(sym);
  return {};
}

}  // namespace platform::linux_gtk
