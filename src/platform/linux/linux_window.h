#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/window.h"

namespace platform::linux_gtk {

class LinuxApplication;

std::shared_ptr<Window> make_window_handle(std::string label, std::weak_ptr<LinuxApplication> app);

// The description's background colour and drop setting, on a new window and
// its web view (main thread).
void apply_window_settings(GtkWidget* window, WebKitWebView* view, const WindowDescription& d);

struct WindowEntry;
// How a transparent window's page is drawn. With a compositing manager it is
// composited, or the pixels a page clears never reach the screen. Without
// one it is not: WebKit's GL path paints a shaped window only where the
// shape's vertical mirror image lies, so a disc cut near the top of the
// screen would stay black.
WebKitHardwareAccelerationPolicy transparent_page_policy(GdkScreen* screen);
// A transparent window without a compositing manager is cut to what its page
// paints (the X Shape extension), so that its clear parts never show black;
// with one it is whole again. False: it must not be shown, for it cannot be
// cut (no Shape extension; said once on standard error). Main thread.
bool cut_overlay_window(WindowEntry& w);
// The same, then shows or hides the window as it was asked and may be shown.
void sync_overlay_window(WindowEntry& w);
// Shows the window. A transparent one not yet made is made where it is then
// mapped, and only then moved to its place: a compositing manager such as
// xcompmgr learns that a window has an alpha channel only once it is mapped,
// and shadows a window it saw moved or restacked before that as an opaque
// one for as long as it keeps its size (GTK makes a window at 0, 0 and moves
// it before it maps it, and raises it before it maps it). Main thread.
void map_window(WindowEntry& w);

}  // namespace platform::linux_gtk
