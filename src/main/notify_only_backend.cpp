/*
 * Picks the notification centre from the environment's platform choice, with GTK on Linux as the
 * default, and sets up the simulated one from its variable.
 */
#include "main/notify_only_backend.h"

#include <cstdlib>

#include "core/env.h"
#include "platform/backend.h"
#include "platform/linux/notifications_libnotify.h"
#include "platform/sim/sim_notifications.h"

namespace wendle {

core::Result<std::shared_ptr<platform::Notifications>> notify_only_notification_centre() {
  auto backend = platform::backend_from_environment(platform::Backend::linux_gtk);
  WENDLE_TRY(backend);
  if (*backend == platform::Backend::sim) {
    auto sim = std::make_shared<platform::sim::SimNotifications>();
    const std::string answer = core::env_get(kSimNotificationsEnv).value_or("");
    // Each word switches one setting and leaves the other two permitting the post; an unset
    // variable or another text switches none.
    sim->set_authorized(answer != "denied");
    sim->reject_posts(answer == "rejected");
    sim->set_service_available(answer != "unavailable");
    return sim;
  }
  return std::shared_ptr<platform::Notifications>(platform::linux_gtk::make_notifications("Tolvane"));
}

}  // namespace wendle
