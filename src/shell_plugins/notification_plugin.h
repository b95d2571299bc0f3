#pragma once
// Module "notification": the default set of the notification plug-in over the
// system's notification centre. Notifications are shown at once; nothing is
// ever scheduled, so the pending list is always empty. Channels and action
// types are kept for the page but change nothing on this desktop.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/json_record.h"
#include "platform/notifications.h"
#include "shell_plugins/plugin_module.h"

namespace wendle::plugins {

// Hands a step that may wait on the notification service to another thread.
using BackgroundRunner = std::function<void(std::function<void()>)>;

// Where clicks reach the pages; register_listener answers it.
inline constexpr std::string_view kNotificationListenerEvent = "notification-clicked";

class NotificationPlugin final : public PluginModule {
 public:
  // A null `run` starts a worker of the shell's owner per step.
  NotificationPlugin(std::shared_ptr<platform::Notifications> centre, BackgroundRunner run = {});
  std::string_view name() const override { return "notification"; }

 private:
  void in_background(const platform::IpcReply& reply, std::function<core::Result<core::JsonValue>()> step);

  std::shared_ptr<platform::Notifications> centre_;
  BackgroundRunner run_;
  std::mutex mutex_;
  std::vector<core::JsonValue> channels_;      // as the page described them, by "id"
  std::vector<core::JsonValue> action_types_;  // the last registered set
};

}  // namespace wendle::plugins
