#pragma once
// What Linux has of the macOS-only services: the frontmost application and
// activations from the X11 window manager's active window (without a window
// manager, from the input focus), power-off from
// logind, and no native window hooks at all (the terminate requests come
// from the session manager: session_manager_gio.h).
#include <xcb/xcb.h>

#include <memory>
#include <string>

#include "core/result.h"
#include "platform/linux/main_thread.h"
#include "platform/workspace.h"

namespace platform::linux_gtk {

// Reads the display named by DISPLAY through its own connection.
std::unique_ptr<Workspace> make_workspace(MainThread main);

// A window property's raw value (at most 4 KiB); empty when the window or
// the property is gone.
std::string read_x11_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type);

}  // namespace platform::linux_gtk
