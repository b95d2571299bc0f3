/*
 * Posts and withdraws notifications through a centre whose answers may be slow, and reports each
 * outcome as a status or a small JSON result. The slow steps of a post, authorization and then the
 * request, and the listing for a withdrawal each run on a worker while the caller waits up to a
 * limit. The system_notification functions check the executable's path, then pass the blocking
 * work to a runner given by the caller. The notify-only path goes straight to the shared posting
 * step, with a session and without the path check. Exceptions from the centre become error texts
 * before they leave the blocking entry points.
 */
#include "native_notification/notification_post.h"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/workers.h"
namespace wendle {
namespace {

// The centre answers on a thread of its own; the caller waits for the one
// answer up to a deadline. A late answer finds nobody and is dropped. What
// the centre throws is carried back and rethrown to the waiting caller.
template <class T>
std::optional<T> await_answer(std::function<T()> work, std::chrono::milliseconds limit) {
  // Owned by both the caller and the worker, so a worker that finishes after the deadline still
  // has somewhere to write.
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    std::exception_ptr thrown;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  auto started = core::workers().start("notification-centre", [slot, work = std::move(work)]() mutable {
    std::optional<T> value;
    std::exception_ptr thrown;
    try {
      // The work runs before the lock is taken; holding the mutex here would keep the caller from
      // returning at its deadline.
      value.emplace(work());
    } catch (...) {
      thrown = std::current_exception();
    }
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
    slot->thrown = thrown;
    // Kept apart from the value because a throw also finishes the work, yet leaves the value
    // empty.
    slot->done = true;
    slot->cv.notify_all();
  });
  // No worker (the shell is shutting down): nobody answers in time.
  if (!started) return std::nullopt;
  std::unique_lock lock(slot->mutex);
  // An empty answer therefore means that no worker started or the limit passed, never that the
  // work failed.
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->done; })) return std::nullopt;
  if (slot->thrown) std::rethrow_exception(slot->thrown);
  return std::move(slot->value);
}

// What a failed step says. The centre's own words, unless the service's
// errors say what failed themselves (then they are passed on as they are).
struct FailureWords {
  // True when the centre's errors are already fit to show; false selects the fixed texts.
  bool own;
  std::string authorization_timed_out() const {
    return own ? "the notification server on the session bus did not answer in time"
               : "UNUserNotificationCenter authorization timed out";
  }
  std::string authorization_failed(const std::string& why) const {
    return own ? why : fmt::format("UNUserNotificationCenter authorization request failed: {}", why);
  }
  std::string denied() const {
    return own ? "the notification server refuses Tolvane's notifications"
               : "UNUserNotificationCenter authorization denied";
  }
  std::string request_timed_out() const {
    return own ? "the notification server did not take the notification in time"
               : "UNUserNotificationCenter notification request timed out";
  }
  std::string rejected(const std::string& why) const {
    // The fixed text leaves out the reason, unlike the one for a failed authorization.
    return own ? why : std::string("UNUserNotificationCenter rejected notification request");
  }
  std::string not_in_bundle() const {
    return own ? "notifications are shown only for the program started from its bundle (a path ending in "
                 ".app/Contents/MacOS/, as build/Tolvane.app/Contents/MacOS/keelwork-wendle)"
               : std::string(kReservedForBundles);
  }
  std::string list_timed_out() const {
    return own ? "the list of shown notifications was not ready in time"
               : "UNUserNotificationCenter getDeliveredNotifications timed out";
  }
};

// A missing centre counts as false, so the fixed texts are used and nothing is called on null.
FailureWords words_of(const NotificationCentre& centre) { return {centre && centre->errors_say_what_failed()}; }

}  // namespace

core::JsonValue notification_result_json(const NotificationResult& result) {
  core::JsonValue out = core::JsonValue::object();
  out["backend"] = result.backend;
  out["ok"] = result.ok;
  if (result.reason) out["reason"] = *result.reason;
  return out;
}

std::string write_notification_result_json(const NotificationResult& result) {
  // The output is one compact line. Bytes that are not valid UTF-8, as a reason might hold, are
  // replaced, where the default handler would throw.
  return notification_result_json(result).dump(-1, ' ', false, core::JsonValue::error_handler_t::replace);
}

bool is_running_from_app_bundle(std::string_view executable_path) {
  // Looks for the text anywhere in the path: /x/A.app/Contents/MacOS/a passes, /usr/bin/a does
  // not. The file system is not asked.
  return executable_path.find(".app/Contents/MacOS/") != std::string_view::npos;
}

std::optional<std::string> own_executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink adds no terminator and cuts a long path without an error. A result that fills the
    // buffer may be cut, so only a shorter one is accepted: 4096 bytes read into 4096 leads to
    // another try with 8192.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

std::string notification_request_identifier() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Made from the wall clock in nanoseconds, with 0 for a time before the epoch. It names this one
  // request and is separate from the logical id kept in the user information.
  return fmt::format("tolvane-notification-{}", ns < 0 ? 0 : ns);
}

core::Status post_user_notification(const NotificationCentre& centre, const std::string& title,
                                    const std::string& body, const std::optional<std::string>& id,
                                    const std::optional<std::string>& session, const NotificationWaits& waits) {
  // Without a centre nobody could answer, so this reads like an authorization that ran out of
  // time.
  if (!centre) return core::fail("UNUserNotificationCenter authorization timed out");
  const FailureWords words = words_of(centre);
  // Every post asks anew; nothing about authorization is kept.
  auto authorized = await_answer<core::Result<bool>>([centre] { return centre->request_authorization(); },
                                                     waits.authorization);
  // The answer has three layers, peeled in order: no answer in time, an error from the centre,
  // then a plain refusal. Each check makes the next dereference valid.
  if (!authorized) return core::fail(words.authorization_timed_out());
  if (!*authorized) return core::fail(words.authorization_failed(authorized->error().text()));
  if (!**authorized) return core::fail(words.denied());

  platform::Notification notification;
  notification.title = title;
  notification.body = body;
  // A session is stored only together with an id; given alone it is dropped, since click handling
  // ignores a notification without an id.
  if (id) {
    notification.user_info[std::string(kNotificationIdKey)] = *id;
    if (session) notification.user_info[std::string(kNotificationSessionKey)] = *session;
  }
  notification.identifier = notification_request_identifier();
  // The worker gets its own copy of the notification, because it may still be posting after this
  // function has timed out and returned.
  auto added = await_answer<core::Status>([centre, notification] { return centre->post(notification); },
                                          waits.add_request);
  if (!added) return core::fail(words.request_timed_out());
  if (!*added) return core::fail(words.rejected(added->error().text()));
  return core::ok();
}

core::Status post_notification_blocking(const NotificationCentre& centre, std::string_view executable_path,
                                        const std::string& title, const std::string& body,
                                        const std::optional<std::string>& id, const NotificationWaits& waits) {
  // Without a centre there is no notification service to use either.
  if (!is_running_from_app_bundle(executable_path) || !centre) return core::fail(words_of(centre).not_in_bundle());
  try {
    // This path carries no session, so a click on the notification yields an id alone.
    return post_user_notification(centre, title, body, id, std::nullopt, waits);
  } catch (...) {
    return core::fail(std::string(kNotificationExceptionError));
  }
}

core::Status remove_delivered_notifications(const NotificationCentre& centre, const std::string& id,
                                            const NotificationWaits& waits) {
  if (!centre) return core::fail("UNUserNotificationCenter getDeliveredNotifications timed out");
  using Listing = core::Result<std::vector<platform::DeliveredNotification>>;
  auto listed = await_answer<Listing>([centre] { return centre->delivered(); }, waits.delivered_list);
  if (!listed) return core::fail(words_of(centre).list_timed_out());
  // An error from the centre is passed on unchanged, without the fixed wording used for a
  // time-out.
  if (!*listed) return std::unexpected(std::move(listed->error()));
  std::vector<std::string> identifiers;
  // Several shown notifications can carry the same logical id, and all of them are collected.
  // Those posted without an id have no such key and are left alone.
  for (const auto& shown : **listed) {
    auto it = shown.user_info.find(std::string(kNotificationIdKey));
    if (it != shown.user_info.end() && it->second == id) identifiers.push_back(shown.identifier);
  }
  // Nothing shown under this id counts as success, so withdrawing twice is no error.
  if (identifiers.empty()) return core::ok();
  return centre->remove_delivered(identifiers);
}

core::Status retract_notification_blocking(const NotificationCentre& centre, std::string_view executable_path,
                                           const std::string& id, const NotificationWaits& waits) {
  if (!is_running_from_app_bundle(executable_path) || !centre) return core::fail(words_of(centre).not_in_bundle());
  // Posting may store an empty id, but an empty one here ends in success without asking the centre
  // for its list.
  if (id.empty()) return core::ok();
  try {
    return remove_delivered_notifications(centre, id, waits);
  } catch (...) {
    return core::fail(std::string(kNotificationExceptionError));
  }
}

namespace {

NotificationResult run_command(const NotificationCentre& centre, const std::optional<std::string>& executable_path,
                               const BlockingStatus& run_blocking, std::function<core::Status()> step) {
  // This check must come before the step runs: the steps dereference the path, which may be
  // absent.
  if (!executable_path || !is_running_from_app_bundle(*executable_path)) {
    return {std::string(kNotificationBackendLegacy), false, words_of(centre).not_in_bundle()};
  }
  auto outcome = run_blocking(std::move(step));
  // The outer result tells whether the runner could do the work at all, the inner one how the work
  // went. Both failures name the same backend and differ in the reason.
  if (!outcome) {
    return {std::string(kNotificationBackendUnc), false, fmt::format("notification worker failed: {}", outcome.error())};
  }
  if (!*outcome) return {std::string(kNotificationBackendUnc), false, outcome->error().text()};
  return {std::string(kNotificationBackendUnc), true, std::nullopt};
}

}  // namespace

NotificationResult post_system_notification(const NotificationCentre& centre,
                                            const std::optional<std::string>& executable_path,
                                            const std::string& title, const std::string& body,
                                            const std::optional<std::string>& id, const BlockingStatus& run_blocking,
                                            const NotificationWaits& waits) {
  // Captures by value, so the step does not depend on the caller's arguments if the runner moves
  // it to another thread.
  return run_command(centre, executable_path, run_blocking, [=] {
    return post_notification_blocking(centre, *executable_path, title, body, id, waits);
  });
}

NotificationResult retract_system_notification(const NotificationCentre& centre,
                                               const std::optional<std::string>& executable_path,
                                               const std::string& id, const BlockingStatus& run_blocking,
                                               const NotificationWaits& waits) {
  return run_command(centre, executable_path, run_blocking, [=] {
    return retract_notification_blocking(centre, *executable_path, id, waits);
  });
}

std::optional<NotifyOnlyRequest> parse_notify_only_args(std::span<const std::string> args) {
  // Nine is the leading flag plus four pairs of name and value.
  if (args.size() != 9 || args[0] != kNotifyOnlyFlag) return std::nullopt;
  std::optional<std::string> title, body, id, session;
  // Starts after the leading flag and goes by pairs: names at 1, 3, 5 and 7, values at 2, 4, 6 and
  // 8. The size check keeps i + 1 in range.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    const std::string& value = args[i + 1];
    std::optional<std::string>* slot = nullptr;
    if (flag == "--title") slot = &title;
    else if (flag == "--body") slot = &body;
    else if (flag == "--id") slot = &id;
    else if (flag == "--session") slot = &session;
    // An unknown name, a repeated one or an empty value refuses the whole line. The pairs may come
    // in any order.
    if (slot == nullptr || slot->has_value() || value.empty()) return std::nullopt;
    *slot = value;
  }
  if (!title || !body || !id || !session) return std::nullopt;
  return NotifyOnlyRequest{*title, *body, *id, *session};
}

std::string notify_only_exception_error() { return "notify-only-objective-c-exception"; }

core::Status post_notify_only_notification(const NotificationCentre& centre, const NotifyOnlyRequest& request,
                                           const NotificationWaits& waits) {
  // The path is not looked at here. Only what is thrown gets this path's own error text; ordinary
  // failures keep the words of the posting step.
  try {
    return post_user_notification(centre, request.title, request.body, request.id, request.session, waits);
  } catch (...) {
    return core::fail(notify_only_exception_error());
  }
}

}  // namespace wendle
