#pragma once
// Posting and retracting system notifications through the notification
// centre of the platform, for the page's commands, the "--notify-only" mode
// and the background-resident hint. A posted notification with a logical id
// carries it (and a session id) in its user information; the click delegate
// and the retraction read the same keys.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "platform/notifications.h"

namespace wendle {

inline constexpr std::string_view kNotificationIdKey = "qeltNotificationId";
inline constexpr std::string_view kNotificationSessionKey = "qeltSessionId";
inline constexpr std::string_view kNotificationBackendUnc = "unc";
inline constexpr std::string_view kNotificationBackendLegacy = "legacy-needed";
inline constexpr std::string_view kReservedForBundles = "UNUserNotificationCenter is reserved for macOS app bundles";
inline constexpr std::string_view kNotificationExceptionError = "notification-objective-c-exception";

// The answer of post_system_notification and retract_system_notification.
struct NotificationResult {
  std::string backend;
  bool ok = false;
  std::optional<std::string> reason;  // left out of the JSON when absent
};

// {"backend","ok"[,"reason"]}, in that order.
core::JsonValue notification_result_json(const NotificationResult& result);
std::string write_notification_result_json(const NotificationResult& result);

// True when the path contains ".app/Contents/MacOS/" (case-sensitive).
bool is_running_from_app_bundle(std::string_view executable_path);

// The executable path of the running process, or nothing when the system
// cannot tell it.
std::optional<std::string> own_executable_path();

// "tolvane-notification-" and the wall-clock time in nanoseconds since the
// epoch (0 before it).
std::string notification_request_identifier();

// How long each answer of the centre is awaited.
struct NotificationWaits {
  std::chrono::milliseconds authorization{120'000};
  std::chrono::milliseconds add_request{2'000};
  std::chrono::milliseconds delivered_list{2'000};
};

using NotificationCentre = std::shared_ptr<platform::Notifications>;

// Asks for authorization, then adds one notification. A logical id goes into
// the user information, with the session beside it when one is given; without
// an id no user information is set.
core::Status post_user_notification(const NotificationCentre& centre, const std::string& title,
                                    const std::string& body, const std::optional<std::string>& id,
                                    const std::optional<std::string>& session,
                                    const NotificationWaits& waits = {});

// A centre whose errors say what failed themselves (the Linux form's) has
// its errors passed on and the other failures said in its terms; the others
// have them said in the notification centre's words.

// The bundle rule, then post_user_notification without a session; anything
// thrown by the centre becomes "notification-objective-c-exception".
core::Status post_notification_blocking(const NotificationCentre& centre, std::string_view executable_path,
                                        const std::string& title, const std::string& body,
                                        const std::optional<std::string>& id, const NotificationWaits& waits = {});

// Takes away every shown notification whose logical id equals `id`.
core::Status remove_delivered_notifications(const NotificationCentre& centre, const std::string& id,
                                            const NotificationWaits& waits = {});

// The bundle rule, an empty id answers success at once, else
// remove_delivered_notifications with the same exception guard as posting.
core::Status retract_notification_blocking(const NotificationCentre& centre, std::string_view executable_path,
                                           const std::string& id, const NotificationWaits& waits = {});

// The commands' answers. `run_blocking` hands the blocking step to the
// worker pool; its own failure becomes "notification worker failed: {}".
using BlockingStatus = std::function<core::Result<core::Status>(std::function<core::Status()>)>;
NotificationResult post_system_notification(const NotificationCentre& centre,
                                            const std::optional<std::string>& executable_path,
                                            const std::string& title, const std::string& body,
                                            const std::optional<std::string>& id, const BlockingStatus& run_blocking,
                                            const NotificationWaits& waits = {});
NotificationResult retract_system_notification(const NotificationCentre& centre,
                                               const std::optional<std::string>& executable_path,
                                               const std::string& id, const BlockingStatus& run_blocking,
                                               const NotificationWaits& waits = {});

// ---------------------------------------------------------- "--notify-only"

inline constexpr std::string_view kNotifyOnlyFlag = "--notify-only";

struct NotifyOnlyRequest {
  std::string title;
  std::string body;
  std::string id;
  std::string session;
};

// Takes the arguments after the program name. Exactly "--notify-only" and the
// four flag/value pairs in any order, each flag once, each value non-empty.
std::optional<NotifyOnlyRequest> parse_notify_only_args(std::span<const std::string> args);

// The text a caught foreign exception around the post turns into.
std::string notify_only_exception_error();

// Posts all four values through post_user_notification; anything thrown is
// turned into notify_only_exception_error().
core::Status post_notify_only_notification(const NotificationCentre& centre, const NotifyOnlyRequest& request,
                                           const NotificationWaits& waits = {});

}  // namespace wendle
