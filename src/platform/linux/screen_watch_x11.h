#pragma once
// The pointer and the monitors read on an X connection of the calling
// thread's own, the monitors kept from RandR's change notices.
#include "platform/screen_watch.h"

namespace platform::linux_gtk {

// `scale` is GDK's window scale: X pixels per logical point.
ScreenWatchOpener make_x11_screen_watch(int scale);

}  // namespace platform::linux_gtk
