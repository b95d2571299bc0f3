#pragma once
// Notifications through the desktop's notification service (libnotify).
// Clicks and closes arrive on the GLib main context, so the main loop must run.
#include <memory>
#include <string>

#include "platform/notifications.h"

namespace platform::linux_gtk {

std::unique_ptr<Notifications> make_notifications(std::string app_name);

}  // namespace platform::linux_gtk
