#pragma once
// What the GTK and WebKit callbacks of the real backend carry: the
// application, held weakly, and the window label or scheme they are for.
#include <glib-object.h>

#include <memory>
#include <string>

namespace platform::linux_gtk {

class LinuxApplication;

// The window label a web view carries, for the callbacks that are handed
// only the view (the scheme's requests, downloads).
inline constexpr const char* kLabelKey = "wendle-window-label";

struct CallbackTarget {
  std::weak_ptr<LinuxApplication> app;
  std::string name;  // window label or scheme
};

inline void delete_target(gpointer data, GClosure*) { delete static_cast<CallbackTarget*>(data); }

}  // namespace platform::linux_gtk
