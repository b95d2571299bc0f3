#include "platform/linux/desktop_context_x11.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/linux/x11_idle.h"
#include "platform/linux/x11_image.h"
#include "platform/linux/x11_window_props.h"

namespace platform::linux_gtk {
namespace {

constexpr int kLogindTimeoutMs = 1000;

struct XcbDisplay {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;

  XcbDisplay() = default;
  XcbDisplay(const XcbDisplay&) = delete;
  XcbDisplay& operator=(const XcbDisplay&) = delete;
  ~XcbDisplay() {
    if (c) xcb_disconnect(c);
  }

  static core::Result<std::unique_ptr<XcbDisplay>> open() {
    auto display = std::make_unique<XcbDisplay>();
    int screen_number = 0;
    display->c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(display->c)) return core::fail("Cannot connect to the X display");
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(display->c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return core::fail("Cannot connect to the X display");
    display->screen = it.data;
    return display;
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string process_name(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

struct DesktopEntry {
  std::string id;    // without ".desktop"
  std::string name;  // the entry's display name
};

std::optional<DesktopEntry> desktop_entry_for(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (candidate.empty() || candidate.find('/') != std::string::npos) continue;
    const std::string id = candidate + ".desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) continue;
    DesktopEntry entry;
    entry.id = candidate;
    if (const char* name = g_app_info_get_display_name(G_APP_INFO(info))) entry.name = name;
    g_object_unref(info);
    if (!entry.name.empty()) return entry;
  }
  return std::nullopt;
}

// Unknown without a system bus or a login session of ours.
std::optional<bool> logind_locked_hint() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kLogindTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<bool> locked;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) locked = g_variant_get_boolean(value) != FALSE;
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

core::Status capture_root(const std::string& path, ImageFormat format) {
  auto display = XcbDisplay::open();
  WENDLE_TRY(display);
  const xcb_screen_t* screen = (*display)->screen;
  auto written = write_x11_image((*display)->c, screen, screen->root, screen->root_depth, screen->root_visual, 0, 0,
                                 screen->width_in_pixels, screen->height_in_pixels, path,
                                 format == ImageFormat::jpeg ? "jpeg" : "png");
  if (!written) return core::fail("Failed to capture the screen: {}", written.error());
  return core::ok();
}

struct BrowserTitleRule {
  std::string_view wm_class;  // lower case
  std::array<std::string_view, 3> suffixes;
};

constexpr std::array<BrowserTitleRule, 9> kBrowsers = {{
    {"firefox", {" \xE2\x80\x94 Mozilla Firefox", " - Mozilla Firefox", " \xE2\x80\x94 Firefox"}},
    {"firefox-esr", {" \xE2\x80\x94 Mozilla Firefox", " - Mozilla Firefox", " \xE2\x80\x94 Firefox"}},
    {"google-chrome", {" - Google Chrome", "", ""}},
    {"chromium", {" - Chromium", "", ""}},
    {"chromium-browser", {" - Chromium", "", ""}},
    {"brave-browser", {" - Brave", "", ""}},
    {"microsoft-edge", {" - Microsoft\xE2\x80\x8B Edge", " - Microsoft Edge", ""}},
    {"vivaldi-stable", {" - Vivaldi", "", ""}},
    {"epiphany", {"", "", ""}},
}};

class X11DesktopContext final : public DesktopContext {
 public:
  explicit X11DesktopContext(X11DesktopContextOptions options) : options_(std::move(options)) {}

  std::string platform_name() const override { return "linux"; }

  core::Result<FrontWindow> front_window() override {
    auto display = XcbDisplay::open();
    WENDLE_TRY(display);
    xcb_connection_t* c = (*display)->c;
    const xcb_window_t window = frontmost_client_window(c, (*display)->screen->root);
    if (window == XCB_NONE) return core::fail("Could not resolve frontmost application from the X display.");

    FrontWindow front;
    front.window_id = window;
    front.window_title = read_window_title(c, window);
    const auto wm_class = read_wm_class(c, window);
    const std::uint32_t pid = window_process(c, window);
    const std::string process = pid > 0 ? process_name(pid) : std::string();

    std::vector<std::string> candidates;
    if (wm_class) {
      candidates = {wm_class->class_name, lower(wm_class->class_name), wm_class->instance, lower(wm_class->instance)};
    }
    candidates.push_back(process);
    if (auto entry = desktop_entry_for(candidates)) {
      front.app_name = entry->name;
      front.bundle_id = entry->id;
    } else {
      if (wm_class && !wm_class->class_name.empty()) front.bundle_id = wm_class->class_name;
      front.app_name = !process.empty()                          ? process
                       : wm_class && !wm_class->class_name.empty() ? wm_class->class_name
                       : wm_class                                  ? wm_class->instance
                                                                   : std::string();
    }
    // The shell's own window: its process is "keelwork-wendle", its name
    // the product's.
    if (pid > 0 && pid == static_cast<std::uint32_t>(::getpid()) && !options_.own_name.empty()) {
      front.app_name = options_.own_name;
    }
    if (front.app_name.empty()) return core::fail("Could not resolve frontmost application from the X display.");
    if (wm_class) front.window_class = wm_class->class_name;
    return front;
  }

  BrowserTab browser_tab(const FrontWindow& front) override {
    BrowserTab tab;
    if (!front.window_title) return tab;
    tab.title = browser_page_title(front.window_class, *front.window_title);
    return tab;
  }

  std::optional<std::string> document_path() override { return std::nullopt; }

  SessionInfo session(const FrontWindow&) override {
    SessionInfo info;
    info.idle_seconds = x_idle_seconds();
    const std::optional<bool> locked = options_.ask_logind ? logind_locked_hint() : std::nullopt;
    if (!info.idle_seconds && !locked) return info;
    info.state = session_state_from(locked.value_or(false), info.idle_seconds);
    return info;
  }

  PowerInfo power() override { return read_power_supply(options_.power_supply_dir); }

  core::Status capture_screen(const std::string& path, ImageFormat format, bool) override {
    return capture_root(path, format);
  }

 private:
  X11DesktopContextOptions options_;
};

}  // namespace

bool is_known_browser(std::string_view wm_class) {
  const std::string name = lower(wm_class);
  for (const auto& rule : kBrowsers) {
    if (rule.wm_class == name) return true;
  }
  return name.starts_with("org.gnome.epiphany");
}

std::optional<std::string> browser_page_title(std::string_view wm_class, std::string_view window_title) {
  if (!is_known_browser(wm_class)) return std::nullopt;
  const std::string name = lower(wm_class);
  std::string_view title = window_title;
  for (const auto& rule : kBrowsers) {
    if (rule.wm_class != name) continue;
    for (std::string_view suffix : rule.suffixes) {
      if (!suffix.empty() && title.ends_with(suffix)) {
        title.remove_suffix(suffix.size());
        break;
      }
    }
  }
  // A window titled with the browser's own name alone shows no page.
  for (std::string_view bare : {"Mozilla Firefox", "Google Chrome", "Chromium", "Brave", "Microsoft Edge", "Vivaldi"}) {
    if (title == bare) return std::nullopt;
  }
  if (title.empty()) return std::nullopt;
  return std::string(title);
}

std::unique_ptr<DesktopContext> make_x11_desktop_context(X11DesktopContextOptions options) {
  return std::make_unique<X11DesktopContext>(std::move(options));
}

}  // namespace platform::linux_gtk
