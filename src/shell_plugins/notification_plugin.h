#pragma once
// Module "notification": the default set of the notification plug-in over the
// system's notification centre. Notifications are shown at once; nothing is
// ever scheduled, so the pending list is always empty. Channels and action
// types are kept for the page but change nothing on this desktop.
#include <mutex>
#include <vector>

#include "core/json_record.h"
#include "platform/notifications.h"
#include "platform/commands/command_decl.h"

namespace wendle::plugins {

// Where clicks reach the pages; register_listener answers it.
inline constexpr std::string_view kNotificationListenerEvent = "notification-clicked";

// A managed state: the channels and action types pages set up.
struct NotificationChannels {
  std::mutex mutex;
  std::vector<core::JsonValue> channels;      // as the page described them, by "id"
  std::vector<core::JsonValue> action_types;  // the last registered set
};

// "plugin:notification|...": uses NotificationChannels and the platform's
// Services (its notification centre). A call that waits on the centre runs
// as a task of the async run time.
CommandList notification_plugin_commands();

}  // namespace wendle::plugins
