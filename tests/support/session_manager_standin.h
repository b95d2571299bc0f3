#pragma once
// A private session bus (a dbus-daemon of the test's own) and a stand-in for
// the desktop's session manager on it: it owns org.gnome.SessionManager,
// registers clients, hands out and takes back inhibitors, records every call
// and each client's answers, and asks its clients to end when the test says.
// It runs on a thread and main context of its own, so that the code under
// test may run its own loop, or be another process.
#include <gio/gio.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace testing_support {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    int out[2];
    // Both ends close on exec, so the daemon keeps only the copy that dup2 puts on descriptor 1,
    // where it is told to print its address.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    std::string line;
    // The address may arrive in pieces, so reading goes on until a newline. Each wait is limited
    // to 20 seconds; a timeout, an error or the end of the pipe leaves the loop without a newline,
    // and that becomes the exception below. The end of the pipe is seen only because the parent
    // has closed its own writing end.
    while (line.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon printed no address");
    address_ = line.substr(0, line.find('\n'));
  }
  // Waiting after the signal reaps the child, so no daemon or zombie is left for the next test.
  ~PrivateSessionBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same process a second time.
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class SessionManagerStandIn {
 public:
  // Waits for started_, which run() sets on success and failure alike. If the name is not owned,
  // run() returns without entering its loop, so the join ends. It has to come before the throw:
  // the destructor does not run for a half-built object, and destroying a joinable std::thread
  // ends the program.
  explicit SessionManagerStandIn(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return started_; });
    if (owned_) return;
    lock.unlock();
    thread_.join();
    throw std::runtime_error("the stand-in could not own its name: " + failure_);
  }
  // The thread has to be finished before the members go, because on_call reaches them through the
  // pointer it was registered with.
  ~SessionManagerStandIn() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  SessionManagerStandIn(const SessionManagerStandIn&) = delete;
  SessionManagerStandIn& operator=(const SessionManagerStandIn&) = delete;

  // "RegisterClient APP STARTUP", "UnregisterClient PATH",
  // "Inhibit APP XID REASON FLAGS", "Uninhibit COOKIE",
  // "EndSessionResponse PATH true|false REASON", in the order they came.
  std::vector<std::string> calls() const {
    // Returns a copy made under the lock, so the test can walk through it while further calls
    // arrive.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Those registered and not unregistered.
  std::vector<std::string> clients() const {
    std::lock_guard lock(mutex_);
    return clients_;
  }
  // The client registered under `app_id` (other programs of the session,
  // the accessibility bus among them, register too); empty when none is.
  std::string client_of(const std::string& app_id) const {
    std::lock_guard lock(mutex_);
    // clients_ and client_apps_ are parallel: the same index means the same client. If an id has
    // registered twice, the earlier registration is found.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (client_apps_[i] == app_id) return clients_[i];
    }
    return {};
  }
  // QueryEndSession, EndSession (each with flags 0), CancelEndSession or
  // Stop, to every registered client, or to `only` alone.
  void ask_clients(const std::string& member, const std::string& only = {}) {
    // clients() gives a copy, so the mutex is free while signals go out and a client that
    // unregisters meanwhile does not disturb the loop.
    for (const std::string& path : clients()) {
      if (!only.empty() && path != only) continue;
      // Made anew for each client, since emitting consumes the floating variant. The other two
      // signals are declared without an argument and get null.
      GVariant* parameters = member == "QueryEndSession" || member == "EndSession" ? g_variant_new("(u)", 0u)
                                                                                    : nullptr;
      g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), "org.gnome.SessionManager.ClientPrivate",
                                    member.c_str(), parameters, nullptr);
    }
    // Pushes the signals out before returning, so the test does not start waiting for answers to
    // messages that are still queued.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  // The order of the interfaces matters: the code takes the manager as interfaces[0] and the
  // client's private one as interfaces[1].
  static constexpr const char* kXml = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="u" direction="out"/></method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="QueryEndSession"><arg type="u"/></signal>
    <signal name="EndSession"><arg type="u"/></signal>
    <signal name="CancelEndSession"/>
    <signal name="Stop"/>
  </interface>
</node>)";

  void run() {
    context_ = g_main_context_new();
    // Has to precede the registration of objects: GDBus delivers method calls to the context that
    // was the thread's default when the object was registered.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    info_ = g_dbus_node_info_new_for_xml(kXml, &error);
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ != nullptr) {
      // The object is exported before the name is requested, so whoever sees the name finds the
      // object behind it.
      g_dbus_connection_register_object(bus_, "/org/gnome/SessionManager", info_->interfaces[0], &kVTable, this,
                                        nullptr, nullptr);
      // Owned synchronously: the test starts asking once the name is there.
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.gnome.SessionManager", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 20000,
          nullptr, &error);
      if (reply != nullptr) {
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        std::lock_guard lock(mutex_);
        owned_ = answer == 1;
      }
    }
    {
      std::lock_guard lock(mutex_);
      // The text is copied before the error is cleared. It stays empty when the bus answered, but
      // with something other than 1.
      if (error != nullptr) failure_ = error->message;
      // Set on every path, with or without a connection; otherwise the constructor would wait for
      // ever.
      started_ = true;
    }
    g_clear_error(&error);
    cv_.notify_all();
    // Read without the lock, which is fine here because no other thread writes owned_.
    if (owned_) g_main_loop_run(loop_);
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Serves the manager object and every client object. The method name picks the branch, and
  // `path` tells which client an EndSessionResponse comes from. Each branch answers the
  // invocation, since a caller waiting for its reply would otherwise hang until its timeout.
  static void on_call(GDBusConnection* bus, const gchar*, const gchar* path, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SessionManagerStandIn*>(data);
    const std::string name(method);
    std::lock_guard lock(self->mutex_);
    if (name == "RegisterClient") {
      const gchar *app = nullptr, *startup = nullptr;
      // "&s" lends pointers into `parameters` that must not be freed; whatever is kept is copied
      // into strings.
      g_variant_get(parameters, "(&s&s)", &app, &startup);
      // The counter only grows, so a path is not used again after its client has unregistered: the
      // first is Client1, the next Client2.
      const std::string client = fmt::format("/org/gnome/SessionManager/Client{}", ++self->registered_);
      // Exported before the reply carries the path back, so the client can call it at once.
      g_dbus_connection_register_object(bus, client.c_str(), self->info_->interfaces[1], &kVTable, self, nullptr,
                                        nullptr);
      self->calls_.push_back(fmt::format("RegisterClient {} {}", app, startup));
      self->clients_.push_back(client);
      self->client_apps_.push_back(app);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", client.c_str()));
    } else if (name == "UnregisterClient") {
      const gchar* client = nullptr;
      g_variant_get(parameters, "(&o)", &client);
      self->calls_.push_back(fmt::format("UnregisterClient {}", client));
      // Both lists lose the same index, which keeps them parallel. An unknown path changes
      // nothing, but is still recorded and answered.
      for (std::size_t i = 0; i < self->clients_.size(); ++i) {
        if (self->clients_[i] != client) continue;
        self->clients_.erase(self->clients_.begin() + static_cast<std::ptrdiff_t>(i));
        self->client_apps_.erase(self->client_apps_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Inhibit") {
      const gchar *app = nullptr, *reason = nullptr;
      guint32 xid = 0, flags = 0;
      g_variant_get(parameters, "(&su&su)", &app, &xid, &reason, &flags);
      self->calls_.push_back(fmt::format("Inhibit {} {} {} {}", app, xid, reason, flags));
      // Cookies start at 1, so 0 is not handed out. Uninhibit only records the number it is given
      // and does not compare it with these.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self->cookies_));
    } else if (name == "Uninhibit") {
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      self->calls_.push_back(fmt::format("Uninhibit {}", cookie));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EndSessionResponse") {
      gboolean ok = FALSE;
      const gchar* reason = nullptr;
      g_variant_get(parameters, "(b&s)", &ok, &reason);
      self->calls_.push_back(fmt::format("EndSessionResponse {} {} {}", path, ok ? "true" : "false", reason));
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // One table does for both interfaces; the property handlers are null because the XML declares no
  // properties.
  static constexpr GDBusInterfaceVTable kVTable{&SessionManagerStandIn::on_call, nullptr, nullptr, {}};

  std::string address_;
  std::thread thread_;
  // run() creates the context, the loop and the connection before it sets started_ under the
  // mutex, so the constructor's wait makes them visible to the test's thread.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Says only that the outcome is known; owned_ says whether it was a success.
  bool started_ = false;
  bool owned_ = false;
  std::string failure_;
  std::vector<std::string> calls_;
  std::vector<std::string> clients_;
  std::vector<std::string> client_apps_;
  guint32 cookies_ = 0;
  int registered_ = 0;
};

}  // namespace testing_support
