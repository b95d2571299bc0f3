#pragma once
// The "--notify-only" mode: post one system notification from the command
// line and exit with a status that tells how it went. Nothing of the desktop
// shell (window, web server, event loop, single instance) is touched.
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "native_notification/notification_post.h"

namespace wendle {

// Exit statuses of the notification mode.
inline constexpr int kNotifyOnlyPosted = 0;
inline constexpr int kNotifyOnlyInvalidArgs = 2;
inline constexpr int kNotifyOnlyBackendUnavailable = 3;
inline constexpr int kNotifyOnlyPostFailed = 4;

// Posts the request; an exception escaping the poster is caught and turned
// into notify_only_exception_error().
using NotifyOnlyPoster = std::function<core::Status(const NotifyOnlyRequest&)>;
core::Status post_notify_only_notification(const NotifyOnlyRequest& request,
                                           const NotifyOnlyPoster& poster);

// The mode's poster: post_notify_only_notification on the centre that
// `centre` makes (the toolkit module's), made anew for each post.
NotifyOnlyPoster notify_only_poster_on(
    std::function<core::Result<std::shared_ptr<platform::Notifications>>()> centre);

struct NotifyOnlyEnvironment {
  std::function<std::optional<std::string>()> executable_path = own_executable_path;
  NotifyOnlyPoster poster;
};

// Runs the whole mode for `args` (after the program name, the first being
// "--notify-only") and answers the exit status; messages go to `err`.
int run_notify_only(std::span<const std::string> args, const NotifyOnlyEnvironment& env,
                    std::ostream& err);

}  // namespace wendle
