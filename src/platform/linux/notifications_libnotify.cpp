/*
 * Shows desktop notifications through libnotify and keeps a map, by identifier, of those still
 * being followed. Posting and removing are carried to the main thread, while a click or close
 * comes back as a GLib callback that looks up the same map. Whoever takes an entry out of the map
 * also takes over the one object reference it held, so these paths cannot drop it twice. Where
 * both mutexes are needed, the library's is locked before the state's. A request for authorization
 * asks the session bus itself, and so can say why nothing would be shown.
 */
#include "platform/linux/notifications_libnotify.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <atomic>
#include <optional>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/application.h"
#include "platform/linux/session_bus.h"

namespace platform::linux_gtk {
namespace {

// libnotify keeps process-wide state without locks of its own.
std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

// The text is copied before the error that owns it is freed. The caller's pointer is null
// afterwards and can be reused, and a call that failed without setting an error still yields a
// text.
std::string take_error(GError** error) {
  std::string text = *error && (*error)->message ? (*error)->message : "unknown error";
  g_clear_error(error);
  return text;
}

constexpr std::string_view kStartAServer =
    "Start one (the desktop's own, or dunst, mako or xfce4-notifyd) in this session.";

// Why no notification can be shown, or nothing when the server answers: no
// session bus, nothing on it that serves notifications, or the server's own
// error. Asked directly, as libnotify keeps no reason.
std::optional<std::string> server_trouble() {
  if (!session_bus_configured()) {
    return fmt::format("no session bus (DBUS_SESSION_BUS_ADDRESS is unset and there is no bus in XDG_RUNTIME_DIR), "
                       "so no notification server can be reached. Start Tolvane inside a desktop session, or "
                       "under dbus-run-session, with a notification server. {}",
                       kStartAServer);
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = take_error(&error);
    return fmt::format("the session bus does not answer ({}), so no notification server can be reached", why);
  }
  // The call has no flag against auto-starting, so a server that is installed but not yet running
  // may be started by the bus here. The calling thread waits up to 5000 ms for the reply, whose
  // four strings are not read: any well-formed answer counts as a working server.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (answer) {
    g_variant_unref(answer);
    return std::nullopt;
  }
  const bool nobody = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  // Drops the D-Bus error name that GDBus puts in front of a remote message, leaving only the
  // server's own words.
  if (error) g_dbus_error_strip_remote_error(error);
  std::string why = take_error(&error);
  if (nobody) {
    return fmt::format("no notification server on the session bus: nothing owns or can start "
                       "org.freedesktop.Notifications. {}",
                       kStartAServer);
  }
  return fmt::format("the notification server on the session bus failed: {}", why);
}

struct Shown {
  // The reference the map entry owns; it must be dropped once by whoever removes the entry.
  NotifyNotification* notification = nullptr;
  UserInfo user_info;
};

// Held by shared_ptr from the centre and from every callback's data, so a click or close that
// arrives after the centre is gone still finds a live mutex and map. The mutex guards both the map
// and the click handler.
struct State {
  std::mutex mutex;
  std::map<std::string, Shown> shown;  // by identifier
  NotificationClickHandler click;

  // Takes a notification out of the shown list; the caller unrefs it.
  NotifyNotification* take(const std::string& identifier, UserInfo* info = nullptr) {
    // Finding and erasing under one lock means that of two racing callers only one gets the
    // pointer and the other gets null.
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

// Finds nothing when a click, a removal or the release took the entry first, and then leaves the
// reference alone.
void on_closed(NotifyNotification*, gpointer data) {
  auto* d = static_cast<CallbackData*>(data);
  if (NotifyNotification* n = d->state->take(d->identifier)) g_object_unref(n);
}

void on_default_action(NotifyNotification*, char*, gpointer data) {
  auto* d = static_cast<CallbackData*>(data);
  UserInfo info;
  // Taking the entry first makes a notification report one click at most, and a close that follows
  // finds nothing to do.
  NotifyNotification* n = d->state->take(d->identifier, &info);
  if (!n) return;
  NotificationClickHandler handler;
  {
    // The handler is copied and then called with the mutex free, because it may itself call
    // delivered() or set_click_handler(), which lock the same non-recursive mutex.
    std::lock_guard lock(d->state->mutex);
    handler = d->state->click;
  }
  if (handler) handler(info);
  g_object_unref(n);
}

// Whether the service reads the body as markup; asked until it answers, and
// taken as yes while it does not.
bool server_reads_markup() {
  static std::optional<bool> known;  // main thread
  if (known) return *known;
  GList* caps = notify_get_server_caps();
  // Not stored in `known`, so the next post asks again.
  if (!caps) return true;
  bool found = false;
  for (GList* l = caps; l; l = l->next)
    if (std::string_view(static_cast<const char*>(l->data)) == "body-markup") found = true;
  g_list_free_full(caps, g_free);
  known = found;
  return found;
}

// A body is plain text: a service that reads markup must not follow links or
// load images written into it.
std::string body_text(const std::string& body) {
  if (!server_reads_markup()) return body;
  char* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

class LibnotifyNotifications final : public LibnotifyCentre {
 public:
  LibnotifyNotifications(std::string app_name, MainThread main)
      : main_(std::move(main)), state_(std::make_shared<State>()) {
    std::lock_guard lock(library_mutex());
    if (!notify_is_initted()) notify_init(app_name.c_str());
  }

  ~LibnotifyNotifications() override {
    {
      // State may outlive this object through the callback data, so the handler is cleared to keep
      // late clicks from reaching its owner.
      std::lock_guard lock(state_->mutex);
      state_->click = nullptr;
    }
    if (!released_.load()) (void)main_.run([this] { release_native(); });
  }

  // The notifications stay on screen; this process just stops following them.
  void release_native() override {
    // The exchange lets one caller through, so an explicit release followed by the destructor
    // drops the references once.
    if (released_.exchange(true)) return;
    std::map<std::string, Shown> shown;
    {
      std::lock_guard lock(state_->mutex);
      // Emptying the map first makes later callbacks find no entry, and the references are then
      // dropped outside the lock.
      shown.swap(state_->shown);
    }
    for (auto& [id, s] : shown) g_object_unref(s.notification);
  }

  core::Result<bool> request_authorization() override {
    // Runs on the calling thread, not through main_, so the caller itself waits for the bus.
    if (auto trouble = server_trouble()) return core::fail(std::move(*trouble));
    // The desktop's service shows what it is sent; there is nothing to grant.
    return true;
  }

  bool errors_say_what_failed() const override { return true; }

  core::Status post(const Notification& notification) override {
    if (notification.identifier.empty()) return core::fail("Notification needs an identifier");
    core::Status result;
    // The lambda writes to a local by reference, so `result` means something only if the call
    // really ran; otherwise the failure to run is returned.
    auto ran = main_.run([&] { result = post_on_main(notification); });
    if (!ran) return ran;
    return result;
  }

  core::Status post_on_main(const Notification& notification) {
    // Checked on the main thread, where the release also runs, so a post that was queued behind
    // the release is refused instead of adding an entry nobody would drop.
    if (released_.load()) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
    std::lock_guard lock(library_mutex());
    NotifyNotification* n =
        notify_notification_new(notification.title.c_str(), body_text(notification.body).c_str(), nullptr);
    // "default" is the action a server invokes when the notification itself is clicked. This and
    // the signal below each get their own CallbackData, since each deletes its own when the
    // notification lets go of it.
    notify_notification_add_action(n, "default", "Open", &on_default_action,
                                   new CallbackData{state_, notification.identifier},
                                   [](gpointer d) { delete static_cast<CallbackData*>(d); });
    g_signal_connect_data(n, "closed", G_CALLBACK(on_closed), new CallbackData{state_, notification.identifier},
                          [](gpointer d, GClosure*) { delete static_cast<CallbackData*>(d); }, GConnectFlags(0));
    {
      // Entered before it is shown, so that an early click or close finds its entry. With "a"
      // already in the map, a second post of "a" leaves the first entry untouched, and the new
      // object is dropped without being shown.
      std::lock_guard state_lock(state_->mutex);
      auto [it, inserted] = state_->shown.emplace(notification.identifier, Shown{n, notification.user_info});
      if (!inserted) {
        g_object_unref(n);
        return core::fail("Notification {} is already shown", notification.identifier);
      }
    }
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) {
      // The entry goes again so that the identifier can be posted anew; a null here means a
      // callback already took it.
      if (NotifyNotification* taken = state_->take(notification.identifier)) g_object_unref(taken);
      return core::fail("the notification server did not show the notification: {}", take_error(&error));
    }
    return core::ok();
  }

  core::Result<std::vector<DeliveredNotification>> delivered() override {
    std::lock_guard lock(state_->mutex);
    std::vector<DeliveredNotification> out;
    // Comes out in the map's order, sorted by identifier, not in the order of posting.
    for (const auto& [id, shown] : state_->shown) out.push_back(DeliveredNotification{id, shown.user_info});
    return out;
  }

  core::Status remove_delivered(const std::vector<std::string>& identifiers) override {
    core::Status result;
    auto ran = main_.run([&] { result = remove_on_main(identifiers); });
    if (!ran) return ran;
    return result;
  }

  // Unknown identifiers are skipped and a failure does not stop the loop. If "b" of "a", "b", "c"
  // fails to close, "c" is still closed, all three leave the map, and the error of "b" is
  // returned.
  core::Status remove_on_main(const std::vector<std::string>& identifiers) {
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
    if (!first_error.empty()) {
      return core::fail("the notification server did not take the notification away: {}", first_error);
    }
    return core::ok();
  }

  void set_click_handler(NotificationClickHandler handler) override {
    std::lock_guard lock(state_->mutex);
    state_->click = std::move(handler);
  }

 private:
  MainThread main_;
  std::shared_ptr<State> state_;
  std::atomic<bool> released_{false};
};

}  // namespace

std::unique_ptr<LibnotifyCentre> make_notifications(std::string app_name, MainThread main) {
  return std::make_unique<LibnotifyNotifications>(std::move(app_name), std::move(main));
}

}  // namespace platform::linux_gtk
