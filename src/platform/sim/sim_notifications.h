#pragma once
// Simulated notification centre: keeps what was posted, can be made
// unavailable or refusing, and delivers clicks that a test asks for.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notifications.h"

namespace platform::sim {

class SimNotifications final : public Notifications {
 public:
  core::Result<bool> request_authorization() override;
  core::Status post(const Notification& notification) override;
  core::Result<std::vector<DeliveredNotification>> delivered() override;
  core::Status remove_delivered(const std::vector<std::string>& identifiers) override;
  void set_click_handler(NotificationClickHandler handler) override;

  // Scripting.
  void set_service_available(bool available);
  void set_authorized(bool authorized);
  void reject_posts(bool reject);
  // Clicks a shown notification: it leaves the centre and the handler runs.
  bool click(const std::string& identifier);
  std::vector<Notification> posted() const;  // every post, in order
  std::vector<std::string> removed() const;  // identifiers passed to remove_delivered

 private:
  mutable std::mutex mutex_;
  bool available_ = true;
  bool authorized_ = true;
  bool reject_ = false;
  std::vector<Notification> posted_;
  std::vector<DeliveredNotification> shown_;
  std::vector<std::string> removed_;
  NotificationClickHandler click_;
};

}  // namespace platform::sim
