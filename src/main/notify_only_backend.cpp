#include "main/notify_only_backend.h"

#include <chrono>
#include <cstdlib>

#include "core/env.h"
#include "platform/backend.h"
#include "platform/linux/notifications_libnotify.h"
#include "platform/sim/sim_notifications.h"

namespace wendle {

std::string notification_request_identifier() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("tolvane-notification-{}", ns < 0 ? 0 : ns);
}

core::Status post_user_notification(platform::Notifications& centre, const std::string& title,
                                    const std::string& body, const std::optional<std::string>& id,
                                    const std::optional<std::string>& session) {
  auto authorized = centre.request_authorization();
  if (!authorized) {
    return core::fail("UNUserNotificationCenter authorization request failed: {}", authorized.error());
  }
  if (!*authorized) return core::fail("UNUserNotificationCenter authorization denied");

  platform::Notification notification;
  notification.title = title;
  notification.body = body;
  if (id) {
    notification.user_info["qeltNotificationId"] = *id;
    if (session) notification.user_info["qeltSessionId"] = *session;
  }
  notification.identifier = notification_request_identifier();
  if (!centre.post(notification)) return core::fail("UNUserNotificationCenter rejected notification request");
  return core::ok();
}

core::Result<std::shared_ptr<platform::Notifications>> notify_only_notification_centre() {
  auto backend = platform::backend_from_environment(platform::Backend::linux_gtk);
  if (!backend) return std::unexpected(std::move(backend.error()));
  if (*backend == platform::Backend::sim) {
    auto sim = std::make_shared<platform::sim::SimNotifications>();
    const std::string answer = core::env_get(kSimNotificationsEnv).value_or("");
    sim->set_authorized(answer != "denied");
    sim->reject_posts(answer == "rejected");
    sim->set_service_available(answer != "unavailable");
    return sim;
  }
  return std::shared_ptr<platform::Notifications>(platform::linux_gtk::make_notifications("Tolvane"));
}

NotifyOnlyPoster make_notify_only_poster() {
  return [](const NotifyOnlyRequest& request) -> core::Status {
    auto centre = notify_only_notification_centre();
    if (!centre) return std::unexpected(std::move(centre.error()));
    return post_user_notification(**centre, request.title, request.body, request.id, request.session);
  };
}

}  // namespace wendle
