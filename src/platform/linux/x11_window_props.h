#pragma once
// Reading the properties of X11 windows through XCB: whole values (long ones
// are fetched in parts), texts decoded by their type, and the window that a
// desktop user sees as frontmost.
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::linux_gtk {

struct X11Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;  // 8, 16 or 32
  std::string bytes;        // exactly the value's bytes
};

xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name);

// None when the window or the property does not exist.
std::optional<X11Property> read_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                         xcb_atom_t type = XCB_ATOM_ANY);

// The first 32-bit item of a format-32 property.
std::optional<std::uint32_t> read_cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                           xcb_atom_t type);

// _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1 for STRING, UTF-8 otherwise);
// invalid UTF-8 replaced. None when the window has no title.
std::optional<std::string> read_window_title(xcb_connection_t* c, xcb_window_t window);

// WM_CLASS: instance name and class name.
struct WmClass {
  std::string instance;
  std::string class_name;
};
std::optional<WmClass> read_wm_class(xcb_connection_t* c, xcb_window_t window);

// Whether the window exists, is mapped with all its ancestors and can be
// seen (no input-only window).
bool shown_window(xcb_connection_t* c, xcb_window_t window);

// The process of the client that made `window`, as the X server knows it
// (the X Resource extension, for a client on this machine), else the
// window's _NET_WM_PID, which many programs never set. 0 when neither says.
std::uint32_t window_process(xcb_connection_t* c, xcb_window_t window);
// The X server's answer alone: 0 for a client of another machine.
std::uint32_t window_process_from_server(xcb_connection_t* c, xcb_window_t window);

// A window manager runs (it names a check window that is still there).
bool window_manager_running(xcb_connection_t* c, xcb_window_t root);

// The frontmost client window: _NET_ACTIVE_WINDOW on the root when a window
// manager sets it to a shown window, else the top-level window that holds the
// input focus (or the client window inside it). 0 when there is none.
xcb_window_t frontmost_client_window(xcb_connection_t* c, xcb_window_t root);

// The same, never a window of process `own_pid`: without a window manager
// the focus stays with whichever window took it last, often one of ours
// (shown, raised, clicked), and the topmost shown client window of another
// process counts as the front one then. With a window manager its answer
// stands, ours included.
xcb_window_t frontmost_foreign_window(xcb_connection_t* c, xcb_window_t root, std::uint32_t own_pid);

}  // namespace platform::linux_gtk
