/*
 * Builds the description of an overlay window and checks window labels; neither function touches a
 * window or keeps state.
 */
#include "platform/window.h"

namespace platform {

WindowDescription overlay_window(std::string label, std::string url, Size size) {
  WindowDescription d;
  d.label = std::move(label);
  d.url = std::move(url);
  d.size = size;
  d.visible = false;
  d.transparent = true;
  d.decorations = false;
  d.always_on_top = true;
  d.skip_taskbar = true;
  d.focus = false;
  d.resizable = false;
  return d;
}

// Compares plain ASCII ranges, so the locale has no say: "main/pip-1" passes, "my window" fails at
// the space.
bool is_valid_window_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '/' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace platform
