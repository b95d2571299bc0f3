/*
 * Plays the notification centre from memory with two lists: a log of accepted posts that never
 * shrinks, and the notifications still shown. Removing and clicking take entries from the second
 * list only. While the service is unavailable the calls that ask, post, list or remove fail, but a
 * scripted click still works.
 */
#include "platform/sim/sim_notifications.h"

#include <algorithm>

namespace platform::sim {
namespace {
constexpr const char* kUnavailable = "Notification service unavailable";
}

core::Result<bool> SimNotifications::request_authorization() {
  std::lock_guard lock(mutex_);
  // An unavailable service is an error, while missing authorization is a successful answer of
  // false.
  if (!available_) return core::fail(kUnavailable);
  return authorized_;
}

core::Status SimNotifications::post(const Notification& notification) {
  std::lock_guard lock(mutex_);
  if (!available_) return core::fail(kUnavailable);
  // Authorization plays no part in posting. A refused post enters neither list.
  if (reject_) return core::fail("Notification service refused the notification");
  posted_.push_back(notification);
  // Identifiers are not checked for duplicates: posting "a" twice shows two entries, of which a
  // click takes the older and remove_delivered takes both.
  shown_.push_back(DeliveredNotification{notification.identifier, notification.user_info});
  return core::ok();
}

core::Result<std::vector<DeliveredNotification>> SimNotifications::delivered() {
  std::lock_guard lock(mutex_);
  if (!available_) return core::fail(kUnavailable);
  return shown_;
}

core::Status SimNotifications::remove_delivered(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mutex_);
  if (!available_) return core::fail(kUnavailable);
  for (const auto& id : identifiers) {
    // Logged even when no shown notification has this identifier.
    removed_.push_back(id);
    std::erase_if(shown_, [&](const DeliveredNotification& d) { return d.identifier == id; });
  }
  return core::ok();
}

void SimNotifications::set_click_handler(NotificationClickHandler handler) {
  std::lock_guard lock(mutex_);
  click_ = std::move(handler);
}

void SimNotifications::set_service_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void SimNotifications::set_authorized(bool authorized) {
  std::lock_guard lock(mutex_);
  authorized_ = authorized;
}

void SimNotifications::reject_posts(bool reject) {
  std::lock_guard lock(mutex_);
  reject_ = reject;
}

bool SimNotifications::click(const std::string& identifier) {
  NotificationClickHandler handler;
  UserInfo info;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(shown_.begin(), shown_.end(),
                           [&](const DeliveredNotification& d) { return d.identifier == identifier; });
    if (it == shown_.end()) return false;
    // Copied out before the erase, which invalidates the iterator.
    info = it->user_info;
    shown_.erase(it);
    handler = click_;
  }
  // Runs after unlocking, so the handler may post or remove notifications itself.
  if (handler) handler(info);
  return true;
}

std::vector<Notification> SimNotifications::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::vector<std::string> SimNotifications::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

}  // namespace platform::sim
