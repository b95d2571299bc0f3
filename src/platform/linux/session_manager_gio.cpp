#include "platform/linux/session_manager_gio.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/env.h"
#include "platform/linux/session_bus.h"

namespace platform::linux_gtk {

namespace {

constexpr const char* kManagerName = "org.gnome.SessionManager";
constexpr const char* kManagerPath = "/org/gnome/SessionManager";
constexpr const char* kManagerInterface = "org.gnome.SessionManager";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";
// The inhibitor holds a logout (which the session manager also applies to
// restart and power-off).
constexpr guint32 kInhibitLogout = 1;
constexpr int kCallTimeoutMs = 10000;
// The main thread waits for this one: the session manager, which is waiting
// for this client's answer, answers at once.
constexpr int kInhibitTimeoutMs = 3000;

// No session manager on the bus: the ordinary case outside a desktop session.
bool means_absent(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

// Main thread only, except the decider and what `registration()` and
// `client_path()` read.
struct SessionManagerHook::Session : std::enable_shared_from_this<Session> {
  explicit Session(SessionEndOptions o) : options(std::move(o)) {}
  ~Session() {
    if (bus == nullptr) return;
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_object_unref(bus);
  }

  SessionEndOptions options;
  mutable std::mutex mutex;
  TerminateDecider decider;
  SessionRegistration state = SessionRegistration::pending;
  std::string path;

  bool started = false;
  std::string startup_id;
  bool left = false;
  bool ended = false;
  GDBusConnection* bus = nullptr;
  // The session manager's unique bus name, once it registered this client.
  std::string manager;
  guint subscription = 0;
  // The session manager waits for one EndSessionResponse.
  bool awaiting_response = false;
  // The decider deferred its answer: one reply is still to come.
  bool deferred = false;
  std::optional<guint32> inhibit_cookie;

  std::weak_ptr<Session>* weak_copy() { return new std::weak_ptr<Session>(weak_from_this()); }
  static std::shared_ptr<Session> take(gpointer data) {
    auto* weak = static_cast<std::weak_ptr<Session>*>(data);
    auto strong = weak->lock();
    delete weak;
    return strong;
  }

  void set_state(SessionRegistration s, std::string client = {}) {
    std::lock_guard lock(mutex);
    state = s;
    path = std::move(client);
  }
  std::string client() const {
    std::lock_guard lock(mutex);
    return path;
  }

  void start() {
    // The desktop hands an autostarted application its client identity once;
    // the programs it starts must not take it for theirs.
    startup_id = core::env_get("DESKTOP_AUTOSTART_ID").value_or("");
    core::env_unset("DESKTOP_AUTOSTART_ID");
    if (!session_bus_configured()) {
      set_state(SessionRegistration::absent);
      return;
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Session::on_bus, weak_copy());
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    auto self = take(data);
    if (bus == nullptr) {
      g_clear_error(&error);
      if (self) self->set_state(SessionRegistration::absent);
      return;
    }
    if (!self || self->left) {
      g_object_unref(bus);
      return;
    }
    self->bus = bus;
    // Listening before registering: the bus takes this connection's requests
    // in order, so no question sent right after the registration is missed.
    // Only the connection that registered this client is heard.
    self->subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, kClientInterface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Session::on_signal,
        self->weak_copy(), [](gpointer weak) { delete static_cast<std::weak_ptr<Session>*>(weak); });
    // Sent as a message: its reply names the session manager's own
    // connection.
    GDBusMessage* message =
        g_dbus_message_new_method_call(kManagerName, kManagerPath, kManagerInterface, "RegisterClient");
    g_dbus_message_set_body(message, g_variant_new("(ss)", self->options.app_id.c_str(), self->startup_id.c_str()));
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
    g_dbus_connection_send_message_with_reply(bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                              nullptr, &Session::on_registered, self->weak_copy());
    g_object_unref(message);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusMessage* reply =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    auto self = take(data);
    std::string client, manager;
    if (reply != nullptr && !g_dbus_message_to_gerror(reply, &error)) {
      GVariant* body = g_dbus_message_get_body(reply);
      const gchar* sender = g_dbus_message_get_sender(reply);
      if (body != nullptr && sender != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) {
        const gchar* path = nullptr;
        g_variant_get(body, "(&o)", &path);
        client = path;
        manager = sender;
      } else {
        error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "the answer names no client");
      }
    }
    if (reply != nullptr) g_object_unref(reply);
    if (client.empty()) {
      if (error != nullptr && !means_absent(error)) {
        std::fprintf(stderr, "session manager: registration failed: %s\n", error->message);
      }
      g_clear_error(&error);
      if (self) {
        self->stop_listening();
        self->set_state(SessionRegistration::absent);
      }
      return;
    }
    if (!self) return;
    self->manager = manager;
    if (self->left) {
      self->unregister(client);
      return;
    }
    self->set_state(SessionRegistration::registered, client);
  }

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* object_path, const gchar*,
                        const gchar* member, GVariant*, gpointer data) {
    auto self = static_cast<std::weak_ptr<Session>*>(data)->lock();
    if (!self || self->left || self->manager.empty()) return;
    if (sender == nullptr || self->manager != sender || self->client() != object_path) return;
    const std::string_view name(member);
    if (name == "QueryEndSession") {
      self->query_end();
    } else if (name == "EndSession") {
      self->end_session(true);
    } else if (name == "Stop") {
      self->end_session(false);
    } else if (name == "CancelEndSession") {
      self->awaiting_response = false;
      self->uninhibit();
    }
  }

  // The desktop's terminate request: the decider answers now, or defers to
  // one reply later while an inhibitor holds the end and says why.
  void query_end() {
    awaiting_response = true;
    // A query while the last one's answer is still being decided gets that answer.
    if (deferred) {
      inhibit();
      return;
    }
    TerminateDecider decide;
    {
      std::lock_guard lock(mutex);
      decide = decider;
    }
    switch (decide ? decide() : TerminateReply::Now) {
      case TerminateReply::Now:
        respond(true);
        end_application();
        break;
      case TerminateReply::Cancel:
        respond(false);
        break;
      case TerminateReply::Later:
        deferred = true;
        inhibit();
        break;
    }
  }

  // The session ends whatever the application would answer: a pending
  // decision has nothing left to send. Here and below the inhibitor goes
  // before the answer that lets the end go on: the session manager weighs
  // the inhibitors once the last answer is in.
  void end_session(bool answer) {
    deferred = false;
    uninhibit();
    if (answer) {
      awaiting_response = true;
      respond(true);
    }
    end_application();
  }

  void answer_deferred(bool terminate) {
    if (!deferred) return;
    deferred = false;
    if (terminate) uninhibit();
    respond(terminate);
    if (terminate) end_application();
  }

  void respond(bool ok) {
    if (!awaiting_response || bus == nullptr) return;
    awaiting_response = false;
    const std::string reason = ok ? std::string() : options.app_name + " has tasks that are not finished";
    g_dbus_connection_call(bus, manager.c_str(), client().c_str(), kClientInterface, "EndSessionResponse",
                           g_variant_new("(bs)", ok, reason.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallTimeoutMs, nullptr, nullptr, nullptr);
  }

  // Asked and answered at once (as GtkApplication does): the answer that
  // lets the end go on may come right after, and must find the inhibitor
  // there to withdraw it.
  void inhibit() {
    if (inhibit_cookie) return;
    const std::string reason = options.app_name + " is checking whether its tasks may be stopped";
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(
        bus, manager.c_str(), kManagerPath, kManagerInterface, "Inhibit",
        g_variant_new("(susu)", options.app_id.c_str(), 0u, reason.c_str(), kInhibitLogout), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kInhibitTimeoutMs, nullptr, &error);
    if (answer == nullptr) {
      std::fprintf(stderr, "session manager: the end of the session cannot be held: %s\n", error->message);
      g_clear_error(&error);
      return;
    }
    guint32 cookie = 0;
    g_variant_get(answer, "(u)", &cookie);
    g_variant_unref(answer);
    inhibit_cookie = cookie;
  }

  void uninhibit() {
    if (!inhibit_cookie) return;
    g_dbus_connection_call(bus, manager.c_str(), kManagerPath, kManagerInterface, "Uninhibit",
                           g_variant_new("(u)", *inhibit_cookie), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallTimeoutMs, nullptr, nullptr, nullptr);
    inhibit_cookie.reset();
  }

  void end_application() {
    if (ended) return;
    ended = true;
    if (options.terminate) options.terminate();
  }

  void unregister(const std::string& client_path) {
    g_dbus_connection_call(bus, manager.c_str(), kManagerPath, kManagerInterface, "UnregisterClient",
                           g_variant_new("(o)", client_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallTimeoutMs, nullptr, nullptr, nullptr);
    // Out before the process ends, whatever runs the loop afterwards.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  void stop_listening() {
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
    subscription = 0;
  }

  void leave() {
    if (left) return;
    left = true;
    if (bus == nullptr) return;
    stop_listening();
    uninhibit();
    if (const std::string client_path = client(); !client_path.empty()) unregister(client_path);
  }
};

SessionManagerHook::SessionManagerHook(SessionEndOptions options)
    : session_(std::make_shared<Session>(std::move(options))) {}

SessionManagerHook::~SessionManagerHook() {
  if (linux_gtk::on_main_thread()) session_->leave();
}

core::Result<TerminateHookInstall> SessionManagerHook::install(TerminateDecider decider) {
  bool replaced = false;
  {
    std::lock_guard lock(session_->mutex);
    replaced = static_cast<bool>(session_->decider);
    session_->decider = std::move(decider);
  }
  if (!session_->started) {
    session_->started = true;
    session_->start();
  }
  return replaced ? TerminateHookInstall::Replaced : TerminateHookInstall::Installed;
}

core::Status SessionManagerHook::reply(bool terminate) {
  session_->answer_deferred(terminate);
  return core::ok();
}

void SessionManagerHook::release_native() { session_->leave(); }

SessionRegistration SessionManagerHook::registration() const {
  std::lock_guard lock(session_->mutex);
  return session_->state;
}

std::string SessionManagerHook::client_path() const { return session_->client(); }

}  // namespace platform::linux_gtk
