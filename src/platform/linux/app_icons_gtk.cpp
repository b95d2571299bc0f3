#include "platform/linux/app_icons_gtk.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "core/env.h"
#include "platform/linux/opener_xdg.h"

namespace platform::linux_gtk {
namespace {

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

std::string env_or(const char* name, std::string fallback) {
  auto value = core::env_get(name);
  return value && !value->empty() ? *value : std::move(fallback);
}

// The icon theme of the desktop's interface settings, where the schema is
// installed (looking it up first: GSettings aborts on an unknown schema).
std::optional<std::string> desktop_icon_theme() {
  constexpr const char* kSchema = "org.gnome.desktop.interface";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return std::nullopt;
  const bool has_key = g_settings_schema_has_key(schema, "icon-theme");
  g_settings_schema_unref(schema);
  if (!has_key) return std::nullopt;
  Ref<GSettings> settings(g_settings_new(kSchema));
  gchar* name = g_settings_get_string(settings.get(), "icon-theme");
  std::optional<std::string> out;
  if (name && *name) out = name;
  g_free(name);
  return out;
}

class GtkAppIcons final : public AppIcons {
 public:
  std::optional<std::string> application_for_identifier(std::string_view identifier) override {
    if (identifier.empty() || identifier.find('/') != std::string_view::npos) return std::nullopt;
    std::string id(identifier);
    if (!id.ends_with(".desktop")) id += ".desktop";
    Ref<GDesktopAppInfo> info(g_desktop_app_info_new(id.c_str()));
    if (!info) return std::nullopt;
    const char* file = g_desktop_app_info_get_filename(info.get());
    if (!file) return std::nullopt;
    return std::string(file);
  }

  std::optional<ApplicationFolders> application_folders() override {
    // The system's folders first, then the user's, as the desktop lists them.
    ApplicationFolders out{{}, "desktop"};
    std::string dirs = env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    std::size_t start = 0;
    while (start <= dirs.size()) {
      const std::size_t colon = dirs.find(':', start);
      std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty()) out.folders.push_back(dir + "/applications");
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    auto home = core::env_get("HOME");
    auto data_home = core::env_get("XDG_DATA_HOME");
    if (data_home && !data_home->empty()) out.folders.push_back(*data_home + "/applications");
    else if (home && !home->empty()) out.folders.push_back(*home + "/.local/share/applications");
    return out;
  }

  core::Result<std::vector<std::uint8_t>> icon_png(const std::string& app_path, int pixels) override {
    Ref<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(app_path.c_str()));
    if (!info) return core::fail("No desktop entry at {}", app_path);
    GIcon* icon = g_app_info_get_icon(G_APP_INFO(info.get()));  // owned by the entry
    Ref<GIcon> fallback;
    if (!icon) {
      fallback.reset(g_themed_icon_new("application-x-executable"));
      icon = fallback.get();
    }
    // A theme of its own for this thread: the default one belongs to the
    // main thread. It follows the desktop's theme where one is configured;
    // hicolor, where applications put their icons, is always searched too.
    Ref<GtkIconTheme> theme(gtk_icon_theme_new());
    if (auto name = desktop_icon_theme()) gtk_icon_theme_set_custom_theme(theme.get(), name->c_str());
    Ref<GtkIconInfo> found(gtk_icon_theme_lookup_by_gicon(theme.get(), icon, pixels, GTK_ICON_LOOKUP_FORCE_SIZE));
    if (!found) return core::fail("No icon in the icon theme for {}", app_path);
    GError* error = nullptr;
    Ref<GdkPixbuf> loaded(gtk_icon_info_load_icon(found.get(), &error));
    if (!loaded) {
      std::string text = error && error->message ? error->message : "unknown error";
      g_clear_error(&error);
      return core::fail("Icon of {} could not be loaded: {}", app_path, text);
    }
    // A square of exactly the asked size, the icon centred in it.
    Ref<GdkPixbuf> square(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, pixels, pixels));
    if (!square) return core::fail("Icon of {} could not be drawn", app_path);
    gdk_pixbuf_fill(square.get(), 0);
    const int w = gdk_pixbuf_get_width(loaded.get());
    const int h = gdk_pixbuf_get_height(loaded.get());
    const double scale = std::min(static_cast<double>(pixels) / w, static_cast<double>(pixels) / h);
    const int dw = std::max(1, static_cast<int>(std::lround(w * scale)));
    const int dh = std::max(1, static_cast<int>(std::lround(h * scale)));
    const int x = (pixels - dw) / 2;
    const int y = (pixels - dh) / 2;
    gdk_pixbuf_composite(loaded.get(), square.get(), x, y, dw, dh, x, y, scale, scale, GDK_INTERP_BILINEAR, 255);
    gchar* buffer = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(square.get(), &buffer, &size, "png", &error, nullptr)) {
      std::string text = error && error->message ? error->message : "unknown error";
      g_clear_error(&error);
      return core::fail("Icon of {} could not be encoded: {}", app_path, text);
    }
    std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return out;
  }
};

bool on_path(const std::string& program) {
  std::string dirs = env_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

struct Panel {
  std::string_view pane;     // the pane of the URL, after the last '?' or ':'
  std::string_view program;  // the desktop's settings program
  std::string_view argument; // its panel
};

// The desktops' own panels for the panes the page links to. GNOME first,
// then KDE Plasma.
constexpr Panel kPanels[] = {
    {"Privacy_Microphone", "gnome-control-center", "microphone"},
    {"Privacy_Automation", "gnome-control-center", "privacy"},
    {"Privacy_ListenEvent", "gnome-control-center", "privacy"},
    {"Privacy_ScreenCapture", "gnome-control-center", "privacy"},
    {"Privacy_Accessibility", "gnome-control-center", "universal-access"},
    {"com.apple.Notifications-Settings.extension", "gnome-control-center", "notifications"},
    {"Privacy_Microphone", "systemsettings", "kcm_pulseaudio"},
    {"Privacy_Accessibility", "systemsettings", "kcm_access"},
    {"com.apple.Notifications-Settings.extension", "systemsettings", "kcm_notifications"},
};

class DesktopSettingsPanes final : public SettingsPanes {
 public:
  core::Status open_pane(std::string_view url) override {
    std::string_view pane = url;
    if (auto q = pane.rfind('?'); q != std::string_view::npos) pane.remove_prefix(q + 1);
    else if (auto c = pane.rfind(':'); c != std::string_view::npos) pane.remove_prefix(c + 1);
    for (const Panel& panel : kPanels) {
      if (panel.pane != pane || !on_path(std::string(panel.program))) continue;
      // The settings program keeps running: it is started detached.
      auto opener = make_opener(std::string(panel.program));
      core::Status opened = opener->open(panel.argument);
      if (!opened) return core::fail("Failed to open system settings: {}", opened.error());
      return core::ok();
    }
    return core::fail("Failed to open system settings: no settings panel for {} on this desktop", pane);
  }

};

}  // namespace

std::unique_ptr<AppIcons> make_app_icons() { return std::make_unique<GtkAppIcons>(); }
std::unique_ptr<SettingsPanes> make_settings_panes() { return std::make_unique<DesktopSettingsPanes>(); }

}  // namespace platform::linux_gtk
