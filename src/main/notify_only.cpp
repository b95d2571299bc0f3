/*
 * Runs the notification mode as a chain of checks, each with its own exit status: arguments first,
 * then the bundle and the poster, then the post itself. Bad arguments are therefore reported even
 * where no notification could be posted.
 */
#include "main/notify_only.h"

#include <ostream>
#include <vector>

namespace wendle {

core::Status post_notify_only_notification(const NotifyOnlyRequest& request,
                                           const NotifyOnlyPoster& poster) {
  // Covers both the poster's own code and the making of the centre inside it, so neither can throw
  // past the exit status.
  try {
    return poster(request);
  } catch (...) {
    return core::fail(notify_only_exception_error());
  }
}

NotifyOnlyPoster notify_only_poster_on(
    std::function<core::Result<std::shared_ptr<platform::Notifications>>()> centre) {
  return [centre = std::move(centre)](const NotifyOnlyRequest& request) -> core::Status {
    // A centre that cannot be made counts as a failed post, so the mode ends with status 4, not 3.
    auto made = centre();
    WENDLE_TRY(made);
    return post_notify_only_notification(*made, request);
  };
}

int run_notify_only(std::span<const std::string> args, const NotifyOnlyEnvironment& env,
                    std::ostream& err) {
  auto request = parse_notify_only_args(args);
  if (!request) {
    err << "[native_notification] notify-only-invalid-args\n" << std::flush;
    return kNotifyOnlyInvalidArgs;
  }
  auto path = env.executable_path ? env.executable_path() : std::nullopt;
  if (!path || !is_running_from_app_bundle(*path) || !env.poster) {
    err << "[native_notification] notify-only-backend-unavailable\n" << std::flush;
    return kNotifyOnlyBackendUnavailable;
  }
  auto posted = post_notify_only_notification(*request, env.poster);
  if (!posted) {
    err << "[native_notification] notify-only-post-failed: " << posted.error() << "\n"
        << std::flush;
    return kNotifyOnlyPostFailed;
  }
  return kNotifyOnlyPosted;
}

}  // namespace wendle
