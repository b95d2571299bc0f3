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

}  // namespace platform::linux_gtk
