/*
 * Finds out whether this session lets the program record sound, read the screen, read other
 * programs' text and show notifications, by contacting the service behind each and turning the
 * outcome into a status, advice and an optional action name. The text check is the involved one:
 * it finds the accessibility bus's address, joins that bus, lists its applications and asks them
 * for their trees. BoundedCalls drives those asynchronous calls and Asked gathers their results.
 * Each step needs the one before it, so a failure ends the chain with its own message.
 */
#include "platform/linux/permission_checks_linux.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/env.h"
#include "platform/linux/session_bus.h"
#include "platform/sound_server.h"

namespace platform::linux_gtk {
namespace {

const std::string kSoundServerAdvice = std::string(kStartSoundServerAdvice) + ", then check again.";

// Why no X display can be read, or none when one answers; `display` is the
// name checked.
std::optional<std::string> display_trouble(std::string& display) {
  display = core::env_get_nonempty("DISPLAY").value_or("");
  if (display.empty()) {
    if (auto wayland = core::env_get_nonempty("WAYLAND_DISPLAY")) {
      return fmt::format(
          "DISPLAY is unset in this Wayland session ({}), so there is no X display to read. Log in to an X11 (Xorg) "
          "session, or start Tolvane with DISPLAY set to the session's XWayland display.",
          *wayland);
    }
    return std::string(
        "DISPLAY is unset, so there is no X display to read. Start Tolvane inside an X11 session (or a virtual one "
        "such as Xvfb).");
  }
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  // xcb_connect never returns null: a failed connection is still an object that carries an error
  // code and has to go to xcb_disconnect. The code is read first because disconnecting frees the
  // object.
  const int error = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (error == 0) return std::nullopt;
  return fmt::format(
      "The X display {} does not answer. Start Tolvane inside a running X11 session, or set DISPLAY (and "
      "XAUTHORITY) to one that runs.",
      display);
}

// Leaves the error for the caller to free; error_text is the variant that frees it. Stripping
// edits the message in place and removes the GDBus.Error prefix with the remote error's name, so
// that the rest reads well inside a sentence.
std::string bus_error_text(GError* error) {
  if (!error) return "no answer";
  g_dbus_error_strip_remote_error(error);
  return error->message ? error->message : "no answer";
}

// Asynchronous GDBus calls run on a main context of this thread's own until
// one deadline: the accessibility bus is a second connection, and an
// application on it answers from its own main loop, which may be busy or
// hung. Nothing here waits past the deadline, and the caller's thread (a
// worker, never the main loop) is the only one that waits.
class BoundedCalls {
 public:
  // GIO picks the thread-default context at the time of a call, so calls begun on this thread from
  // here on deliver their callbacks to context_. The object has to be destroyed on the thread that
  // made it, since push and pop act on the calling thread.
  explicit BoundedCalls(std::chrono::milliseconds limit)
      : context_(g_main_context_new()), cancel_(g_cancellable_new()),
        deadline_(std::chrono::steady_clock::now() + limit) {
    g_main_context_push_thread_default(context_);
  }
  // The drain comes before the pop and the unrefs because callbacks still need context_ to run.
  // Cancelling alone is not enough: GIO reports a cancelled call through its callback, which
  // arrives only when the context is iterated.
  ~BoundedCalls() {
    // Every call still out ends as cancelled, so that no callback outlives us.
    g_cancellable_cancel(cancel_);
    while (pending_ > 0) g_main_context_iteration(context_, TRUE);
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancel_);
    g_main_context_unref(context_);
  }
  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;

  GCancellable* cancellable() const { return cancel_; }
  // What is left of the limit, for a call's own time-out (at least 1 ms).
  gint remaining_ms() const {
    // The cast drops fractions, so 0.4 ms left would give 0, and a passed deadline can give a
    // negative count; GDBus reads -1 as its own, longer default time-out. The floor of 1 prevents
    // both.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return static_cast<gint>(std::max<std::int64_t>(1, left.count()));
  }
  // Brings the deadline nearer: once one application has answered, the
  // others get only a little longer.
  void shorten_to(std::chrono::milliseconds limit) {
    // The minimum keeps the deadline from ever moving out. With 2000 ms in all and a limit of 150
    // ms, an answer at 300 ms sets the end to 450 ms, while one at 1900 ms leaves it at 2000 ms.
    deadline_ = std::min(deadline_, std::chrono::steady_clock::now() + limit);
  }
  // Goes with each asynchronous call, and finished with its callback. The destructor waits for the
  // two to balance, so a callback that skipped finished would hang it.
  void started() { ++pending_; }
  void finished() { --pending_; }
  // Runs the context until `done` holds or the deadline passes; false then.
  template <class Done>
  bool run_until(Done done) {
    while (!done()) {
      const gint left = remaining_ms();
      if (std::chrono::steady_clock::now() >= deadline_) return false;
      // A blocking iteration sleeps until some source is ready, which a silent service never
      // brings about, so the timer wakes it at the deadline. It is made anew each round because
      // another source may end an iteration early.
      GSource* timer = g_timeout_source_new(static_cast<guint>(left));
      g_source_set_callback(timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return true;
  }

 private:
  GMainContext* context_;
  GCancellable* cancel_;
  std::chrono::steady_clock::time_point deadline_;
  int pending_ = 0;
};

// What the calls' callbacks fill in. It outlives the BoundedCalls that
// drains them, and owns the accessibility bus connection.
struct Asked {
  BoundedCalls* calls = nullptr;
  // Set once the attempt has ended, whether or not it worked: a null connection beside it means
  // failure, with the reason in connect_error. listed and listing pair up the same way.
  bool connected = false;
  GDBusConnection* connection = nullptr;
  std::string connect_error;
  bool listed = false;
  GVariant* listing = nullptr;
  std::string list_error;
  int answered = 0;
  int finished = 0;
  std::string first_error;
  Asked() = default;
  Asked(const Asked&) = delete;
  Asked& operator=(const Asked&) = delete;
  ~Asked() {
    if (listing) g_variant_unref(listing);
    if (connection) {
      // This connection was opened for one question and is shared with nobody, so it is closed and
      // not just released, unlike the one from g_bus_get_sync.
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }
};

constexpr const char* kAccessibleRoot = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessibleInterface = "org.a11y.atspi.Accessible";
// The applications that answer after the first one get this much longer.
constexpr std::chrono::milliseconds kAfterFirstAnswer{150};

std::string error_text(GError* error) {
  std::string text = bus_error_text(error);
  g_clear_error(&error);
  return text;
}

// The accessibility bus's address: AT_SPI_BUS_ADDRESS where the session
// names one, else the launcher's answer on the session bus (not started for
// the question). Or why there is none.
struct BusAddress {
  std::string address;
  std::optional<std::string> trouble;
};

BusAddress accessibility_bus_address(std::chrono::milliseconds timeout) {
  if (auto named = core::env_get_nonempty("AT_SPI_BUS_ADDRESS")) return {*named, std::nullopt};
  GError* error = nullptr;
  // With no bus configured the call is skipped and error stays null, which is how the message
  // below tells that case from a failed connection.
  GDBusConnection* bus = session_bus_configured() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  if (!bus) {
    const std::string why = error ? error_text(error) : std::string("no session bus address is set");
    return {{},
            fmt::format("There is no session bus ({}), so the accessibility bus (org.a11y.Bus) cannot be reached "
                        "and an appshot gets no text. Start Tolvane inside a desktop session, or under "
                        "dbus-run-session.",
                        why)};
  }
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                 nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                 static_cast<gint>(timeout.count()), nullptr, &error);
  g_object_unref(bus);
  if (!answer) {
    return {{},
            fmt::format("The accessibility bus (org.a11y.Bus) does not answer on the session bus ({}), so an "
                        "appshot gets no text. Desktop sessions start it, and so does the first GTK program of "
                        "the session; elsewhere run /usr/libexec/at-spi-bus-launcher (Debian package "
                        "at-spi2-core), then restart the programs whose text you want read.",
                        error_text(error))};
  }
  const gchar* address = nullptr;
  // The & in the format lends a pointer into answer, so the address is copied into out before
  // answer is released.
  g_variant_get(answer, "(&s)", &address);
  BusAddress out{address ? address : "", std::nullopt};
  g_variant_unref(answer);
  if (out.address.empty()) {
    out.trouble = "The accessibility bus (org.a11y.Bus) answers on the session bus without an address, so an "
                  "appshot gets no text. Restart the desktop session's accessibility bus (at-spi-bus-launcher).";
  }
  return out;
}

}  // namespace

// What the address lookup used is taken off the limit before the other steps begin: with 1000 ms
// and a lookup of 300 ms, joining, listing and asking share 700 ms. Each failing stage returns
// false with its own advice; true needs the tree of one application, not of all.
AccessibilityBusState accessibility_bus_state(std::chrono::milliseconds timeout) {
  const auto started = std::chrono::steady_clock::now();
  const BusAddress bus = accessibility_bus_address(timeout);
  if (bus.trouble) return {false, *bus.trouble};
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // This has to be declared before calls. Locals are destroyed in reverse order, so on every
  // return calls drains its callbacks first, while the record they write to still exists.
  Asked asked;
  BoundedCalls calls(std::max(std::chrono::milliseconds(1), timeout - spent));
  asked.calls = &calls;

  calls.started();
  g_dbus_connection_new_for_address(
      bus.address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, calls.cancellable(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<Asked*>(data);
        GError* error = nullptr;
        a->connection = g_dbus_connection_new_for_address_finish(result, &error);
        if (!a->connection) a->connect_error = error_text(error);
        a->connected = true;
        a->calls->finished();
      },
      &asked);
  // Two failures meet here: no callback in time, where connected is still false, and a callback
  // that brought an error. The message picks its reason by connected.
  if (!calls.run_until([&] { return asked.connected; }) || !asked.connection) {
    return {false, fmt::format("The accessibility bus at {} cannot be joined ({}), so an appshot gets no text. "
                               "Restart the desktop session's accessibility bus (at-spi-bus-launcher).",
                               bus.address, asked.connected ? asked.connect_error : std::string("no answer in time"))};
  }

  // The registry lists the applications that joined the bus.
  calls.started();
  g_dbus_connection_call(
      asked.connection, "org.a11y.atspi.Registry", kAccessibleRoot, kAccessibleInterface, "GetChildren", nullptr,
      G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, calls.remaining_ms(), calls.cancellable(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* a = static_cast<Asked*>(data);
        GError* error = nullptr;
        a->listing = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!a->listing) a->list_error = error_text(error);
        a->listed = true;
        a->calls->finished();
      },
      &asked);
  if (!calls.run_until([&] { return asked.listed; }) || !asked.listing) {
    return {false, fmt::format("The accessibility bus answers, but its registry (org.a11y.atspi.Registry) does not "
                               "list the applications on it ({}), so an appshot gets no text. Restart the desktop "
                               "session's accessibility bus (at-spi-bus-launcher and at-spi2-registryd).",
                               asked.listed ? asked.list_error : std::string("no answer in time"))};
  }
  std::vector<std::pair<std::string, std::string>> apps;
  {
    GVariantIter* children = nullptr;
    g_variant_get(asked.listing, "(a(so))", &children);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(children, "(&s&o)", &name, &path)) apps.emplace_back(name, path);
    g_variant_iter_free(children);
  }
  if (apps.empty()) {
    return {false, std::string("The accessibility bus answers, but no application has joined it, so there is no "
                               "text to read and an appshot gets none. GTK 3 programs join it as they start; "
                               "restart the programs whose text you want read (a program started with "
                               "NO_AT_BRIDGE=1 never joins).")};
  }

  // Each application is asked for the top of its tree; one answer is enough.
  for (const auto& [name, path] : apps) {
    // The calls all go out before the wait below, so they run side by side and a hung application
    // does not delay the others' answers. NO_AUTO_START keeps the question from launching a
    // program.
    calls.started();
    g_dbus_connection_call(
        asked.connection, name.c_str(), path.c_str(), kAccessibleInterface, "GetChildren", nullptr,
        G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NO_AUTO_START, calls.remaining_ms(), calls.cancellable(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* a = static_cast<Asked*>(data);
          GError* error = nullptr;
          if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
            g_variant_unref(reply);
            if (a->answered++ == 0) a->calls->shorten_to(kAfterFirstAnswer);
          } else if (a->first_error.empty() && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) &&
                     !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            // One that ran out of time is said as such below.
            a->first_error = error_text(error);
          } else {
            g_clear_error(&error);
          }
          ++a->finished;
          a->calls->finished();
        },
        &asked);
  }
  const int on_bus = static_cast<int>(apps.size());
  // The result is ignored because running out of time is no failure once somebody has answered. If
  // one of three applications answers and two hang, the shortened deadline ends the wait and the
  // outcome is true with 1 of 3. Calls still open are cancelled when calls is destroyed.
  calls.run_until([&] { return asked.finished == on_bus; });
  if (asked.answered == 0) {
    return {false, fmt::format("The accessibility bus answers, but none of the {} applications on it gives its "
                               "tree ({}), so an appshot gets no text. Restart the programs whose text you want "
                               "read.",
                               on_bus, asked.first_error.empty() ? std::string("no answer in time") : asked.first_error)};
  }
  return {true, fmt::format("the accessibility bus answers, and {} of the {} applications on it gave their trees",
                            asked.answered, on_bus)};
}

namespace {

// The methods share only options_ and can be called in any order. Each returns a status, a text
// for the user and, unless granted, an action name. The bus checks block their thread, so they
// belong on a worker.
class LinuxPermissionChecks final : public DesktopPermissionChecks {
 public:
  explicit LinuxPermissionChecks(PermissionCheckOptions options) : options_(options) {}

  std::string platform_name() const override { return "linux"; }

  // Only connects to the socket and records nothing. A refusal for lack of rights is denied; a
  // missing, stopped or non-local server gives unknown, since that says nothing about the user's
  // rights.
  DesktopPermissionCheck microphone() override {
    const SoundServerSocket server = sound_server_socket();
    if (!server.path) {
      return {"unknown",
              fmt::format("PULSE_SERVER={} names a sound server that is not a local socket, so it was not checked. "
                          "Unset PULSE_SERVER to use this user's own server, then check again.",
                          server.named),
              "request_microphone_permission"};
    }
    const int error = connect_sound_server(*server.path);
    if (error == 0) {
      return {"granted",
              fmt::format("The sound server at {} takes this user's connections; voice capture and the recorder "
                          "record from its default source.",
                          *server.path),
              std::nullopt};
    }
    if (error == EACCES || error == EPERM) {
      return {"denied",
              fmt::format("The sound server at {} refuses this user ({}). Run Tolvane as the user whose session "
                          "runs the sound server, or give this user access to that socket.",
                          *server.path, std::strerror(error)),
              "open_microphone_settings"};
    }
    // A local socket's file outlives the process that bound it, and connecting to it then gives
    // ECONNREFUSED. A path with no file gives ENOENT and takes the last return.
    if (error == ECONNREFUSED) {
      return {"unknown",
              fmt::format("No sound server runs at {}: the socket is left from one that stopped. {}", *server.path,
                          kSoundServerAdvice),
              "request_microphone_permission"};
    }
    return {"unknown",
            fmt::format("No sound server was found for this user: nothing listens at {} ({}). {}", *server.path,
                        std::strerror(error), kSoundServerAdvice),
            "request_microphone_permission"};
  }

  DesktopPermissionCheck screen_capture() override {
    std::string display;
    if (auto trouble = display_trouble(display)) {
      return {"denied", "Screens are read from the X display. " + *trouble, "open_screen_capture_settings"};
    }
    return {"granted",
            fmt::format("The X display {} answers, and X11 lets every program on it read the screen: there is "
                        "nothing to grant.",
                        display),
            std::nullopt};
  }

  // Granted needs both sources: the X display for titles and keys, and the accessibility bus for
  // text. The display goes first, so when it does not answer the bus is not asked and its wait is
  // spared.
  DesktopPermissionCheck accessibility() override {
    std::string display;
    if (auto trouble = display_trouble(display)) {
      return {"denied", "Window titles and the appshot hotkey are read from the X display. " + *trouble,
              "open_accessibility_settings"};
    }
    const AccessibilityBusState text = accessibility_bus_state(options_.bus_timeout);
    if (!text.readable) {
      return {"denied",
              fmt::format("The X display {} gives the windows' titles and the keyboard's events. {}", display,
                          text.detail),
              "open_accessibility_settings"};
    }
    return {"granted",
            fmt::format("The X display {} answers, and X11 gives every program on it the windows' titles and the "
                        "keyboard's events; {}, for an appshot's text.",
                        display, text.detail),
            std::nullopt};
  }

  DesktopPermissionCheck notifications() override {
    GError* error = nullptr;
    GDBusConnection* bus = session_bus_configured() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
    if (!bus) {
      const std::string why = error ? bus_error_text(error) : std::string("no session bus address is set");
      g_clear_error(&error);
      return {"denied",
              fmt::format("There is no session bus ({}), so no notification can be shown. Start Tolvane inside a "
                          "desktop session, or under dbus-run-session.",
                          why),
              "open_notifications_settings"};
    }
    // Asking for the server's name proves that one answers without showing a notification. As
    // NO_AUTO_START is not set, the bus may start a server installed as an activatable service.
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<gint>(options_.bus_timeout.count()), nullptr, &error);
    g_object_unref(bus);
    if (!answer) {
      const std::string why = bus_error_text(error);
      g_clear_error(&error);
      return {"denied",
              fmt::format("No notification server answers on the session bus ({}). Start one (the desktop's own, "
                          "or dunst, mako or xfce4-notifyd), then check again.",
                          why),
              "open_notifications_settings"};
    }
    const gchar* name = nullptr;
    const gchar* vendor = nullptr;
    const gchar* version = nullptr;
    const gchar* spec = nullptr;
    // The format has to cover all four strings of the reply, though only name and version are
    // used. They are lent by answer, so check, which copies them into its text, is built before
    // the unref.
    g_variant_get(answer, "(&s&s&s&s)", &name, &vendor, &version, &spec);
    DesktopPermissionCheck check{
        "granted",
        fmt::format("The notification server {} {} answers on the session bus; whether it shows Tolvane's "
                    "notifications is set in its own settings.",
                    name, version),
        std::nullopt};
    g_variant_unref(answer);
    return check;
  }

 private:
  PermissionCheckOptions options_;
};

}  // namespace

// Contacts no service yet; that happens when a check is called. The caller owns the result.
std::unique_ptr<DesktopPermissionChecks> make_permission_checks(PermissionCheckOptions options) {
  return std::make_unique<LinuxPermissionChecks>(options);
}

}  // namespace platform::linux_gtk
