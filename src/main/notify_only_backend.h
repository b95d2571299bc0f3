#pragma once
// The notification backend behind the "--notify-only" mode.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/notify_only.h"
#include "platform/notifications.h"

namespace wendle {

// With WENDLE_PLATFORM=sim the simulated notification centre answers, as
// this variable scripts it: unset posts; "denied", "rejected" or
// "unavailable" make the authorization be refused, the post be refused, or
// the service be missing.
inline constexpr std::string_view kSimNotificationsEnv = "WENDLE_SIM_NOTIFICATIONS";

// "tolvane-notification-" and the wall-clock time in nanoseconds since the
// epoch (0 before it).
std::string notification_request_identifier();

// Asks for alert authorization, then posts one notification. A logical id
// goes into the user information under "qeltNotificationId", and a session
// beside it under "qeltSessionId"; without an id there is no user information.
core::Status post_user_notification(platform::Notifications& centre, const std::string& title,
                                    const std::string& body, const std::optional<std::string>& id,
                                    const std::optional<std::string>& session);

// The notification centre of the backend chosen for this process, built
// without an application or event loop.
core::Result<std::shared_ptr<platform::Notifications>> notify_only_notification_centre();

// The poster of the "--notify-only" mode on that centre.
NotifyOnlyPoster make_notify_only_poster();

}  // namespace wendle
