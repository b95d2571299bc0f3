#pragma once
// Keyboard accelerators as the pages and the menus write them: modifier names
// and one key joined by "+", such as "CommandOrControl+Shift+K".
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

enum Modifier : unsigned {
  kModShift = 1u << 0,
  kModControl = 1u << 1,
  kModAlt = 1u << 2,
  kModSuper = 1u << 3,
};

struct Accelerator {
  unsigned modifiers = 0;
  // Canonical key name: "A".."Z", "0".."9", "F1".."F24", "Space", "Enter",
  // "Tab", "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp",
  // "PageDown", "Up", "Down", "Left", "Right", "Comma", "Period", "Slash",
  // "Semicolon", "Quote", "BracketLeft", "BracketRight", "Backslash", "Minus",
  // "Equal", "Backquote", "Plus".
  std::string key;

  bool operator==(const Accelerator&) const = default;
  // Canonical text, modifiers in the order Control, Alt, Shift, Super.
  std::string text() const;
};

// Modifier names are case-insensitive. "CommandOrControl" (and "CmdOrCtrl")
// is the Control key on this platform; "Command", "Cmd", "Super" and "Meta"
// are the Super key.
core::Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace platform
