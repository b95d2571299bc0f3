#include "platform/linux/permission_checks_linux.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/env.h"
#include "core/fd.h"
#include "platform/linux/session_bus.h"

namespace platform::linux_gtk {
namespace {

constexpr std::string_view kSoundServerAdvice =
    "Start PipeWire with pipewire-pulse, or PulseAudio (pulseaudio --start), then check again.";

// The PulseAudio protocol's socket, where echotap and the recorder connect:
// PULSE_SERVER's first entry when it names a local socket, else the user's
// runtime folder. None, with the text, for a server out of reach of a path.
struct SoundServer {
  std::optional<std::string> path;
  std::string named;  // PULSE_SERVER as given, when that decided
};

SoundServer sound_server() {
  SoundServer out;
  if (auto server = core::env_get_nonempty("PULSE_SERVER")) {
    out.named = *server;
    std::string first = server->substr(0, server->find(' '));
    if (first.starts_with("unix:")) first.erase(0, 5);
    if (first.starts_with('/')) out.path = first;
    return out;
  }
  std::string runtime = core::env_get_nonempty("XDG_RUNTIME_DIR").value_or(fmt::format("/run/user/{}", ::getuid()));
  if (!runtime.ends_with('/')) runtime += '/';
  out.path = runtime + "pulse/native";
  return out;
}

// 0 when something listens on the socket, else the errno of the attempt.
int connect_unix(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  // A full backlog still means a server is there.
  return errno == EAGAIN || errno == EINPROGRESS ? 0 : errno;
}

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
  const int error = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (error == 0) return std::nullopt;
  return fmt::format(
      "The X display {} does not answer. Start Tolvane inside a running X11 session, or set DISPLAY (and "
      "XAUTHORITY) to one that runs.",
      display);
}

std::string bus_error_text(GError* error) {
  if (!error) return "no answer";
  g_dbus_error_strip_remote_error(error);
  return error->message ? error->message : "no answer";
}

constexpr std::string_view kToolkitAccessibilityAdvice =
    "Turn it on with: gsettings set org.gnome.desktop.interface toolkit-accessibility true (or the desktop's "
    "accessibility settings), then restart the programs whose text you want read.";

}  // namespace

AccessibilityBusState accessibility_bus_state(std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GDBusConnection* bus = session_bus_configured() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  if (!bus) {
    const std::string why = error ? bus_error_text(error) : std::string("no session bus address is set");
    g_clear_error(&error);
    return {false, fmt::format("There is no session bus ({}), so the accessibility bus (org.a11y.Bus) cannot be "
                               "reached and an appshot gets no text. Start Tolvane inside a desktop session, or "
                               "under dbus-run-session.",
                               why)};
  }
  const auto call = [&](const char* interface, const char* method, GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", interface, method, args, type,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(timeout.count()), nullptr,
                                       &error);
  };
  GVariant* address = call("org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
  if (!address) {
    const std::string why = bus_error_text(error);
    g_clear_error(&error);
    g_object_unref(bus);
    return {false, fmt::format("The accessibility bus (org.a11y.Bus) does not answer on the session bus ({}), so "
                               "an appshot gets no text. Desktop sessions start it; elsewhere run "
                               "/usr/libexec/at-spi-bus-launcher (Debian package at-spi2-core), then turn toolkit "
                               "accessibility on. {}",
                               why, kToolkitAccessibilityAdvice)};
  }
  g_variant_unref(address);
  GVariant* enabled = call("org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"));
  g_object_unref(bus);
  bool on = false;
  if (enabled) {
    GVariant* value = nullptr;
    g_variant_get(enabled, "(v)", &value);
    on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(enabled);
  } else {
    g_clear_error(&error);
  }
  if (!on) {
    return {false, fmt::format("The accessibility bus answers, but toolkit accessibility is off, so programs give "
                               "it no text and an appshot gets none. {}",
                               kToolkitAccessibilityAdvice)};
  }
  return {true, std::nullopt};
}

namespace {

class LinuxPermissionChecks final : public DesktopPermissionChecks {
 public:
  explicit LinuxPermissionChecks(PermissionCheckOptions options) : options_(options) {}

  std::string platform_name() const override { return "linux"; }

  DesktopPermissionCheck microphone() override {
    const SoundServer server = sound_server();
    if (!server.path) {
      return {"unknown",
              fmt::format("PULSE_SERVER={} names a sound server that is not a local socket, so it was not checked. "
                          "Unset PULSE_SERVER to use this user's own server, then check again.",
                          server.named),
              "request_microphone_permission"};
    }
    const int error = connect_unix(*server.path);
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
                          *text.trouble),
              "open_accessibility_settings"};
    }
    return {"granted",
            fmt::format("The X display {} answers, and X11 gives every program on it the windows' titles and the "
                        "keyboard's events; the accessibility bus answers with toolkit accessibility on, for an "
                        "appshot's text.",
                        display),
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

std::unique_ptr<DesktopPermissionChecks> make_permission_checks(PermissionCheckOptions options) {
  return std::make_unique<LinuxPermissionChecks>(options);
}

}  // namespace platform::linux_gtk
