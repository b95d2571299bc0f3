#pragma once
// The notification centre behind the "--notify-only" mode: the same centre
// the running shell posts through, built without an application or event loop.
#include <memory>
#include <string_view>

#include "core/result.h"
#include "platform/notifications.h"

namespace wendle {

// With WENDLE_PLATFORM=sim the simulated notification centre answers, as
// this variable scripts it: unset posts; "denied", "rejected" or
// "unavailable" make the authorization be refused, the post be refused, or
// the service be missing.
inline constexpr std::string_view kSimNotificationsEnv = "WENDLE_SIM_NOTIFICATIONS";

// The notification centre of the backend chosen for this process.
core::Result<std::shared_ptr<platform::Notifications>> notify_only_notification_centre();

}  // namespace wendle
