#include "main/notify_only.h"

#include <unistd.h>

#include <ostream>
#include <vector>

namespace wendle {

std::optional<NotifyOnlyRequest> parse_notify_only_args(std::span<const std::string> args) {
  if (args.size() != 9 || args[0] != kNotifyOnlyFlag) return std::nullopt;
  std::optional<std::string> title, body, id, session;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    std::optional<std::string>* slot = nullptr;
    if (flag == "--title") slot = &title;
    else if (flag == "--body") slot = &body;
    else if (flag == "--id") slot = &id;
    else if (flag == "--session") slot = &session;
    if (slot == nullptr || slot->has_value() || value.empty()) return std::nullopt;
    *slot = value;
  }
  if (!title || !body || !id || !session) return std::nullopt;
  return NotifyOnlyRequest{*title, *body, *id, *session};
}

bool is_running_from_app_bundle(std::string_view executable_path) {
  return executable_path.find(".app/Contents/MacOS/") != std::string_view::npos;
}

std::optional<std::string> own_executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::string notify_only_exception_error() { return "notify-only-objective-c-exception"; }

core::Status post_notify_only_notification(const NotifyOnlyRequest& request,
                                           const NotifyOnlyPoster& poster) {
  try {
    return poster(request);
  } catch (...) {
    return core::fail(notify_only_exception_error());
  }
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
