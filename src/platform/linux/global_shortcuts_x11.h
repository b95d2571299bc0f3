#pragma once
// Global shortcuts as passive key grabs on the X11 root window. Presses and
// releases arrive through the GDK event stream on the main thread.
#include <memory>

#include "core/result.h"
#include "platform/global_shortcuts.h"
#include "platform/linux/main_thread.h"

namespace platform::linux_gtk {

class X11Shortcuts : public GlobalShortcuts, public NativeHolder {};

// Fails when the display is not an X11 display. GTK must be initialised.
core::Result<std::unique_ptr<X11Shortcuts>> make_global_shortcuts(MainThread main);

}  // namespace platform::linux_gtk
