#pragma once
// What Linux has of the macOS-only services: the frontmost application and
// activations from the X11 window manager's active window, power-off from
// logind, and no terminate requests or native window hooks at all.
#include <memory>

#include "core/result.h"
#include "platform/linux/main_thread.h"
#include "platform/terminate_hook.h"
#include "platform/window_hooks.h"
#include "platform/workspace.h"

namespace platform::linux_gtk {

// The desktop never asks a Linux application whether it may terminate: the
// hook installs and waits for requests that do not come.
std::unique_ptr<TerminateHook> make_terminate_hook();

// Reads the display named by DISPLAY through its own connection.
std::unique_ptr<Workspace> make_workspace(MainThread main);

// GTK windows take the first click and report pointer motion already, and
// their buttons belong to the window manager: every hook succeeds doing nothing.
std::unique_ptr<WindowHooks> make_window_hooks();

}  // namespace platform::linux_gtk
