#include "platform/window.h"

namespace platform {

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
