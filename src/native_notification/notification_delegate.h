#pragma once
// Clicks on the program's notifications: the delegate brings window "main"
// forward and hands the click to the pages as "notification-clicked". Clicks
// that come before the page is ready wait in a queue, released by the first
// "renderer-ready" event or 5 s after the install, whichever comes first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json_record.h"
#include "core/result.h"
#include "platform/application.h"
#include "platform/notifications.h"
#include "shell_records/shell_identity.h"

namespace wendle {

inline constexpr std::string_view kNotificationClickedEvent = "notification-clicked";
inline constexpr std::string_view kClickReleaseEvent = "renderer-ready";
inline constexpr std::string_view kViaRendererReady = "renderer-ready";
inline constexpr std::string_view kViaReadyTimeout = "notification-click-ready-timeout";
inline constexpr std::chrono::seconds kClickReadyTimeout{5};

struct NotificationClickPayload {
  std::string id;
  std::optional<std::string> session_id;  // left out when absent

  bool operator==(const NotificationClickPayload&) const = default;
};

// {"id"[,"sessionId"]}.
core::JsonValue notification_click_payload_json(const NotificationClickPayload& payload);

// The clicks that wait for the page, shared by the delegate, the
// "renderer-ready" listener and the release timer.
struct NotificationClickQueue {
  std::mutex mutex;
  std::vector<NotificationClickPayload> pending_clicks;
  bool page_ready = false;
};

using BringForward = std::function<bool(platform::Application&)>;

// What the install needs of the shell.
struct NotificationDelegateContext {
  std::shared_ptr<platform::Application> app;
  BringForward bring_forward;
  std::shared_ptr<platform::Notifications> centre;
  ShellIdentity identity;                      // for the release record
  std::function<std::uint16_t()> web_port;     // for the release record
  std::shared_ptr<core::Clock> clock;          // the real clock when null
};

// The payload of a click, or none when the user information has no usable
// (non-empty) logical id.
std::optional<NotificationClickPayload> click_payload_from_user_info(const platform::UserInfo& info);

// The delegate's click: brings the window forward, then emits now or queues.
void handle_notification_click(const NotificationDelegateContext& context,
                               const std::shared_ptr<NotificationClickQueue>& queue,
                               const platform::UserInfo& info);

// Opens the queue and emits what waited; `via` is kViaRendererReady or
// kViaReadyTimeout (which only acts 5 s after `installed_at` on a queue that
// is still waiting).
void release_queued_notification_clicks(const NotificationDelegateContext& context,
                                        const std::shared_ptr<NotificationClickQueue>& queue, std::string_view via,
                                        core::Clock::TimePoint installed_at);

// Installs the delegate on the centre: the "renderer-ready" listener, the
// click handler and the release timer. Answers the queue of this install.
core::Result<std::shared_ptr<NotificationClickQueue>> install_notification_delegate_on_main(
    const NotificationDelegateContext& context);

// The install as the setup sequence calls it: at most once per process, and
// a failure is only printed.
void install_notification_delegate_guarded(const NotificationDelegateContext& context);

}  // namespace wendle
