#include "platform/linux/notifications_libnotify.h"

#include <libnotify/notify.h>

#include <map>
#include <mutex>

namespace platform::linux_gtk {
namespace {

// libnotify keeps process-wide state without locks of its own.
std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

std::string take_error(GError** error) {
  std::string text = *error && (*error)->message ? (*error)->message : "unknown error";
  g_clear_error(error);
  return text;
}

struct Shown {
  NotifyNotification* notification = nullptr;
  UserInfo user_info;
};

struct State {
  std::mutex mutex;
  std::map<std::string, Shown> shown;  // by identifier
  NotificationClickHandler click;

  // Takes a notification out of the shown list; the caller unrefs it.
  NotifyNotification* take(const std::string& identifier, UserInfo* info = nullptr) {
    std::lock_guard lock(mutex);
    auto it = shown.find(identifier);
    if (it == shown.end()) return nullptr;
    NotifyNotification* n = it->second.notification;
    if (info) *info = std::move(it->second.user_info);
    shown.erase(it);
    return n;
  }
};

struct CallbackData {
  std::shared_ptr<State> state;
  std::string identifier;
};

void on_closed(NotifyNotification*, gpointer data) {
  auto* d = static_cast<CallbackData*>(data);
  if (NotifyNotification* n = d->state->take(d->identifier)) g_object_unref(n);
}

void on_default_action(NotifyNotification*, char*, gpointer data) {
  auto* d = static_cast<CallbackData*>(data);
  UserInfo info;
  NotifyNotification* n = d->state->take(d->identifier, &info);
  if (!n) return;
  NotificationClickHandler handler;
  {
    std::lock_guard lock(d->state->mutex);
    handler = d->state->click;
  }
  if (handler) handler(info);
  g_object_unref(n);
}

class LibnotifyNotifications final : public Notifications {
 public:
  explicit LibnotifyNotifications(std::string app_name) : state_(std::make_shared<State>()) {
    std::lock_guard lock(library_mutex());
    if (!notify_is_initted()) notify_init(app_name.c_str());
  }

  ~LibnotifyNotifications() override {
    std::lock_guard lock(state_->mutex);
    state_->click = nullptr;
  }

  core::Result<bool> request_authorization() override {
    std::lock_guard lock(library_mutex());
    char* name = nullptr;
    if (!notify_get_server_info(&name, nullptr, nullptr, nullptr))
      return core::fail("Notification service unavailable");
    g_free(name);
    // The desktop's service shows what it is sent; there is nothing to grant.
    return true;
  }

  core::Status post(const Notification& notification) override {
    if (notification.identifier.empty()) return core::fail("Notification needs an identifier");
    std::lock_guard lock(library_mutex());
    NotifyNotification* n =
        notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
    notify_notification_add_action(n, "default", "Open", &on_default_action,
                                   new CallbackData{state_, notification.identifier},
                                   [](gpointer d) { delete static_cast<CallbackData*>(d); });
    g_signal_connect_data(n, "closed", G_CALLBACK(on_closed), new CallbackData{state_, notification.identifier},
                          [](gpointer d, GClosure*) { delete static_cast<CallbackData*>(d); }, GConnectFlags(0));
    {
      std::lock_guard state_lock(state_->mutex);
      auto [it, inserted] = state_->shown.emplace(notification.identifier, Shown{n, notification.user_info});
      if (!inserted) {
        g_object_unref(n);
        return core::fail("Notification {} is already shown", notification.identifier);
      }
    }
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      if (NotifyNotification* taken = state_->take(notification.identifier)) g_object_unref(taken);
      return core::fail("Notification service unavailable: {}", take_error(&error));
    }
    return core::ok();
  }

  core::Result<std::vector<DeliveredNotification>> delivered() override {
    std::lock_guard lock(state_->mutex);
    std::vector<DeliveredNotification> out;
    for (const auto& [id, shown] : state_->shown) out.push_back(DeliveredNotification{id, shown.user_info});
    return out;
  }

  core::Status remove_delivered(const std::vector<std::string>& identifiers) override {
    std::lock_guard lock(library_mutex());
    std::string first_error;
    for (const auto& id : identifiers) {
      NotifyNotification* n = state_->take(id);
      if (!n) continue;
      GError* error = nullptr;
      if (!notify_notification_close(n, &error)) {
        std::string text = take_error(&error);
        if (first_error.empty()) first_error = std::move(text);
      }
      g_object_unref(n);
    }
    if (!first_error.empty()) return core::fail("Notification service unavailable: {}", first_error);
    return core::ok();
  }

  void set_click_handler(NotificationClickHandler handler) override {
    std::lock_guard lock(state_->mutex);
    state_->click = std::move(handler);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

std::unique_ptr<Notifications> make_notifications(std::string app_name) {
  return std::make_unique<LibnotifyNotifications>(std::move(app_name));
}

}  // namespace platform::linux_gtk
