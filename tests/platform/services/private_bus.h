#pragma once
// A session bus of the test's own, with nothing on it that the bus could
// start (no service folders), and stand-in services that the test puts on it:
// each owns a name on a connection of its own and answers every method call
// it is sent.
#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "core/process.h"
#include "tests/support/eventually.h"

namespace testing_support {

class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) : socket_(dir / "bus") {
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before the daemon reads it.
    std::ofstream(dir / "bus.conf") << "<busconfig><type>session</type><listen>unix:path=" << socket_.string()
                                    << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                    << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                    << "<allow own=\"*\"/></policy></busconfig>\n";
    core::SpawnOptions o;
    o.program = "dbus-daemon";
    o.args = {"--nofork", "--config-file=" + (dir / "bus.conf").string()};
    o.stdout_mode = core::OutputMode::Null;
    auto child = core::spawn(o);
    // A failed spawn shows only later, when ready() finds no socket.
    if (child) daemon_ = std::move(*child);
  }
  ~PrivateBus() {
    if (daemon_.pid() > 0) {
      (void)daemon_.send_signal(SIGTERM);
      (void)daemon_.wait();
    }
  }
  bool ready() {
    return eventually([&] { return std::filesystem::exists(socket_); }, std::chrono::seconds(20));
  }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  std::filesystem::path socket_;
  core::Child daemon_;
};

// Answers a method call: a value (its reference is taken), or nothing with
// `error` set to the D-Bus error name and its message.
using StandinMethod = std::function<GVariant*(const std::string& interface, const std::string& method,
                                              GVariant* args, std::string& error_name, std::string& message)>;

class StandinService {
 public:
  StandinService(const std::string& address, const std::string& name, StandinMethod answer)
      : answer_(std::move(answer)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> up;
    auto owned = up.get_future();
    // The loop runs even when serve() fails, so the destructor can end the thread the same way in
    // both cases.
    thread_ = std::thread([this, address, name, up = std::move(up)]() mutable {
      g_main_context_push_thread_default(context_);
      up.set_value(serve(address, name));
      g_main_loop_run(loop_);
      // Null only if connecting failed; after a refused name the connection is still open and is
      // closed here.
      if (connection_) {
        g_dbus_connection_remove_filter(connection_, filter_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
      g_main_context_pop_thread_default(context_);
    });
    ready_ = owned.get();
  }
  ~StandinService() {
    // Quitting goes through the context because a direct quit that came before g_main_loop_run
    // would be lost. The comma expression yields G_SOURCE_REMOVE, so the source runs once.
    g_main_context_invoke(
        context_, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE; },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ready() const { return ready_; }

 private:
  bool serve(const std::string& address, const std::string& name) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return false;
    // Installed before the name is requested, so a call sent as soon as the name is owned already
    // finds the filter.
    filter_ = g_dbus_connection_add_filter(connection_, &StandinService::on_message, this, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!owned) return false;
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    return reply == 1;  // the primary owner
  }

  // Every method call addressed to this connection is answered here, so no
  // object or interface needs describing.
  static GDBusMessage* on_message(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                  gpointer self) {
    // Returning the message passes it on. Replies must get through, or the RequestName call in
    // serve() would wait out its 5000 ms.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* sender = g_dbus_message_get_sender(message);
    if (sender && std::string(sender) == "org.freedesktop.DBus") return message;
    auto* service = static_cast<StandinService*>(self);
    std::string error_name, text;
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    // GDBus runs filters on its own worker thread, so state that the answer function shares with
    // the test needs synchronising. The body is null for a call without arguments.
    GVariant* value = service->answer_(interface ? interface : "", member ? member : "",
                                       g_dbus_message_get_body(message), error_name, text);
    // Null selects the error, which needs a valid error name. A method without results therefore
    // returns an empty tuple, "()", not null.
    GDBusMessage* reply = value ? g_dbus_message_new_method_reply(message)
                                : g_dbus_message_new_method_error_literal(message, error_name.c_str(), text.c_str());
    // A body must be a tuple: one string goes as "(s)", not "s". A floating value is sunk here.
    if (value) g_dbus_message_set_body(reply, value);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    // The filter owns the message it was given; returning null after releasing it stops further
    // handling.
    g_object_unref(message);
    return nullptr;
  }

  StandinMethod answer_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::thread thread_;
  bool ready_ = false;
};

}  // namespace testing_support
