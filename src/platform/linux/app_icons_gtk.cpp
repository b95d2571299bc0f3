#include "platform/linux/app_icons_gtk.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "core/env.h"
#include "core/file_read.h"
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

// Desktop entries and icon files are read through the one reader and handed
// to GLib and GdkPixbuf as bytes: their own opens by name would wait for ever
// on a named pipe put among the user's entries, and hold the pool thread.
constexpr std::size_t kDesktopEntryLimit = 1 << 20;
constexpr std::size_t kIconFileLimit = 32 << 20;

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// The entry at `path` as GIO reads it (Hidden, TryExec and the rest), or why
// there is none.
core::Result<Ref<GDesktopAppInfo>> read_desktop_entry(const std::string& path) {
  auto text = core::read_file(path, kDesktopEntryLimit);
  if (!text) return core::fail(text.error().text());
  GKeyFile* keys = g_key_file_new();
  GError* error = nullptr;
  const gboolean loaded = g_key_file_load_from_data(keys, text->data(), text->size(), G_KEY_FILE_NONE, &error);
  Ref<GDesktopAppInfo> info(loaded ? g_desktop_app_info_new_from_keyfile(keys) : nullptr);
  g_key_file_unref(keys);
  if (!loaded) return core::fail("No desktop entry at {}: {}", path, error_text(error));
  if (!info) return core::fail("No desktop entry at {}", path);
  return info;
}

// The icon file's picture, scaled to fit `pixels` as it is decoded (an SVG
// is drawn at that size).
core::Result<Ref<GdkPixbuf>> decode_icon_file(const std::string& file, int pixels) {
  auto bytes = core::read_file(file, kIconFileLimit);
  if (!bytes) return core::fail(bytes.error().text());
  Ref<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                     const int edge = *static_cast<int*>(data);
                     if (w <= 0 || h <= 0) return;
                     const double scale = std::min(static_cast<double>(edge) / w, static_cast<double>(edge) / h);
                     gdk_pixbuf_loader_set_size(l, std::max(1, static_cast<int>(std::lround(w * scale))),
                                                std::max(1, static_cast<int>(std::lround(h * scale))));
                   }),
                   &pixels);
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()),
                                               bytes->size(), &error);
  // Closed on every path: an open loader complains when it is let go.
  GError* closing = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &closing : nullptr);
  if (!written) return core::fail("{}: {}", file, error_text(error));
  if (!closed) return core::fail("{}: {}", file, error_text(closing));
  GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!picture) return core::fail("{}: no picture in it", file);
  return Ref<GdkPixbuf>(GDK_PIXBUF(g_object_ref(picture)));
}

std::vector<std::string> split_dirs(const std::string& dirs) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) out.push_back(dir + "/applications");
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

std::optional<std::string> user_applications_folder() {
  auto home = core::env_get("HOME");
  auto data_home = core::env_get("XDG_DATA_HOME");
  if (data_home && !data_home->empty()) return *data_home + "/applications";
  if (home && !home->empty()) return *home + "/.local/share/applications";
  return std::nullopt;
}

class GtkAppIcons final : public AppIcons {
 public:
  // As the desktop resolves an id: the user's folder first, then the
  // system's; "vendor-name.desktop" is also "vendor/name.desktop".
  std::optional<std::string> application_for_identifier(std::string_view identifier) override {
    if (identifier.empty() || identifier.find('/') != std::string_view::npos) return std::nullopt;
    std::string id(identifier);
    if (!id.ends_with(".desktop")) id += ".desktop";
    std::vector<std::string> folders;
    if (auto user = user_applications_folder()) folders.push_back(*user);
    for (auto& folder : split_dirs(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))) folders.push_back(folder);
    for (const auto& folder : folders) {
      std::vector<std::string> names{id};
      for (std::size_t dash = id.find('-'); dash != std::string::npos; dash = id.find('-', dash + 1)) {
        names.push_back(id.substr(0, dash) + "/" + id.substr(dash + 1));
      }
      for (const auto& name : names) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        // Found, whatever it is: an entry that cannot be read is the answer's
        // error, not a reason to take another application's.
        if (auto entry = read_desktop_entry(path); entry || !S_ISREG(st.st_mode)) return path;
      }
    }
    return std::nullopt;
  }

  std::optional<ApplicationFolders> application_folders() override {
    // The system's folders first, then the user's, as the desktop lists them.
    ApplicationFolders out{split_dirs(env_or("XDG_DATA_DIRS", "/usr/local/share:/usr/share")), "desktop"};
    if (auto user = user_applications_folder()) out.folders.push_back(*user);
    return out;
  }

  core::Result<std::vector<std::uint8_t>> icon_png(const std::string& app_path, int pixels) override {
    auto entry = read_desktop_entry(app_path);
    if (!entry) return std::unexpected(std::move(entry.error()));
    Ref<GDesktopAppInfo> info = std::move(*entry);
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
    Ref<GdkPixbuf> loaded;
    if (const char* file = gtk_icon_info_get_filename(found.get())) {
      auto decoded = decode_icon_file(file, pixels);
      if (!decoded) return core::fail("Icon of {} could not be loaded: {}", app_path, decoded.error());
      loaded = std::move(*decoded);
    } else {
      // One of the toolkit's own, in memory: no file to wait on.
      loaded.reset(gtk_icon_info_load_icon(found.get(), &error));
      if (!loaded) return core::fail("Icon of {} could not be loaded: {}", app_path, error_text(error));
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
      return core::fail("Icon of {} could not be encoded: {}", app_path, error_text(error));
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
