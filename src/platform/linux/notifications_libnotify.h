#pragma once
// Notifications through the desktop's notification service (libnotify).
// Clicks and closes arrive on the GLib main context, so the main loop must run.
#include <memory>
#include <string>

#include "platform/linux/main_thread.h"
#include "platform/notifications.h"

namespace platform::linux_gtk {

// libnotify's objects live on `main`'s thread (by default the calling one);
// calls from other threads are carried there.
class LibnotifyCentre : public Notifications, public NativeHolder {};

std::unique_ptr<LibnotifyCentre> make_notifications(std::string app_name, MainThread main = glib_main_thread());

}  // namespace platform::linux_gtk
