#pragma once
// System notifications: post, list what is still shown, take away, and learn
// about clicks. A missing notification service is an error value.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/result.h"

namespace platform {

using UserInfo = std::map<std::string, std::string>;

struct Notification {
  std::string identifier;  // unique per post
  std::string title;
  std::string body;
  UserInfo user_info;
};

struct DeliveredNotification {
  std::string identifier;
  UserInfo user_info;
};

// Runs on the thread the notification service delivers on.
using NotificationClickHandler = std::function<void(const UserInfo& user_info)>;

class Notifications {
 public:
  virtual ~Notifications() = default;
  // True when notifications may be shown; an error when the service cannot be asked.
  virtual core::Result<bool> request_authorization() = 0;
  virtual core::Status post(const Notification& notification) = 0;
  // The notifications of this program that are still shown.
  virtual core::Result<std::vector<DeliveredNotification>> delivered() = 0;
  virtual core::Status remove_delivered(const std::vector<std::string>& identifiers) = 0;
  virtual void set_click_handler(NotificationClickHandler handler) = 0;
  // True when this service's errors already say, in the user's terms, what
  // failed (the Linux form's name the session bus and its notification
  // server); otherwise callers word them as the notification centre's.
  virtual bool errors_say_what_failed() const { return false; }
};

}  // namespace platform
