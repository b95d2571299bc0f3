/*
 * Builds GTK menus from MenuEntry trees and shows them as window menu bars and tray menus.
 * build_into turns entries into widgets and files them by id, so that later label changes can find
 * them. The stored application menu is the source for each bar, and fill rebuilds a bar from it in
 * place. A tray is created first and shown later, once the session bus has said whether a
 * status-notifier host runs. GTK state is touched on the main thread only, and release_native
 * gives it up once, when the loop ends or the object dies.
 */
#include "platform/linux/menus_gtk.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro would hide core::Status below.
#undef Status
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "core/file_replace.h"
#include "core/lazy_library.h"
#include "platform/accelerator.h"
#include "platform/application.h"
#include "platform/linux/keysyms.h"
#include "platform/linux/tray_glyph.h"

namespace platform::linux_gtk {
namespace {

// The tray's picture for a host that takes icons by file name: written
// whole beside whatever was there, never through it.
bool save_png(GdkPixbuf* pixbuf, const std::string& path) {
  gchar* buffer = nullptr;
  gsize size = 0;
  // The PNG is made in memory first, so a failed encoding leaves the file at `path` untouched.
  // GLib allocated the buffer, which is why it goes back through g_free.
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) return false;
  const bool saved = core::replace_file(path, std::string_view(buffer, size), 0600).has_value();
  g_free(buffer);
  return saved;
}

// Shared by the menus object and each item's ActivateData, so a handler set later also serves
// menus that are already built, and an item that outlives the menus object still has a valid slot.
struct HandlerSlot {
  std::mutex mutex;
  MenuEventHandler handler;
  MenuEventHandler get() {
    // Returns a copy, so the caller invokes the handler with the mutex free and the handler may
    // replace itself through set_menu_event_handler.
    std::lock_guard lock(mutex);
    return handler;
  }
};

// An item that can be relabelled. Standard items that this platform leaves
// out keep their text without a widget.
struct ItemRecord {
  // Not owned: the widget belongs to the menu it was appended to, and the record has to go when
  // that menu is rebuilt.
  GtkWidget* widget = nullptr;
  std::string label;
};
using Items = std::map<std::string, ItemRecord, std::less<>>;

// One per item widget, freed by the closure's destroy notification when the signal connection goes
// away.
struct ActivateData {
  std::shared_ptr<HandlerSlot> general;
  MenuEventHandler own;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ActivateData*>(data);
  // The menu's own handler comes first, then the general one. Application menu items pass no own
  // handler, so they reach only the general one.
  if (d->own) d->own(d->id);
  if (auto general = d->general->get()) general(d->id);
}

GtkWindow* active_window() {
  // GTK hands over the list but not the windows in it, so only the list is freed. The result is
  // null when none of this process's windows is active, and callers must allow for that.
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = windows; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_is_active(w)) {
      found = w;
      break;
    }
  }
  g_list_free(windows);
  return found;
}

// Sends the command to the focused widget of the active window. A web view takes all six as
// editing commands; another widget gets cut, copy and paste as keybinding signals, and undo, redo
// and select-all do nothing there.
void edit_command(StandardItem which) {
  GtkWindow* window = active_window();
  GtkWidget* focus = window ? gtk_window_get_focus(window) : nullptr;
  if (!focus) return;
  if (WEBKIT_IS_WEB_VIEW(focus)) {
    const char* command = nullptr;
    switch (which) {
      case StandardItem::Undo: command = WEBKIT_EDITING_COMMAND_UNDO; break;
      case StandardItem::Redo: command = WEBKIT_EDITING_COMMAND_REDO; break;
      case StandardItem::Cut: command = WEBKIT_EDITING_COMMAND_CUT; break;
      case StandardItem::Copy: command = WEBKIT_EDITING_COMMAND_COPY; break;
      case StandardItem::Paste: command = WEBKIT_EDITING_COMMAND_PASTE; break;
      case StandardItem::SelectAll: command = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
      default: return;
    }
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
    return;
  }
  const char* signal = nullptr;
  switch (which) {
    case StandardItem::Cut: signal = "cut-clipboard"; break;
    case StandardItem::Copy: signal = "copy-clipboard"; break;
    case StandardItem::Paste: signal = "paste-clipboard"; break;
    default: return;
  }
  // Only some widget types define these signals (text entries do, buttons do not), and emitting an
  // unknown name makes GLib warn. The lookup turns that case into a silent no-op.
  if (g_signal_lookup(signal, G_OBJECT_TYPE(focus)) != 0) g_signal_emit_by_name(focus, signal);
}

struct StandardData {
  StandardItem which;
  AboutMetadata about;
};

void on_standard_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<StandardData*>(data);
  GtkWindow* window = active_window();
  switch (d->which) {
    case StandardItem::About: {
      // The logo is the application's icon at the largest size up to 128
      // pixels; without one GTK shows its missing-image placeholder.
      GdkPixbuf* logo = nullptr;
      GList* icons = gtk_window_get_default_icon_list();
      // Up to 128 pixels the larger width wins; above it the smaller one does, and any width
      // within the limit beats any above it. With icons of 256, 48, 128 and 512 pixels the choice
      // moves from 256 to 48 to 128, and 512 is refused.
      const auto better = [](int candidate, int best) {
        if (candidate <= 128) return best > 128 || candidate > best;
        return best > 128 && candidate < best;
      };
      for (GList* l = icons; l; l = l->next) {
        auto* candidate = GDK_PIXBUF(l->data);
        if (!logo || better(gdk_pixbuf_get_width(candidate), gdk_pixbuf_get_width(logo))) logo = candidate;
      }
      gtk_show_about_dialog(window, "program-name", d->about.name.c_str(), "version", d->about.version.c_str(),
                            "logo", logo, nullptr);
      g_list_free(icons);
      break;
    }
    // Minimises each visible ordinary window. The type test leaves out popup windows, such as
    // those that carry open menus, which GTK also lists as toplevels.
    case StandardItem::Hide: {
      GList* windows = gtk_window_list_toplevels();
      for (GList* l = windows; l; l = l->next)
        if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL)
          gtk_window_iconify(GTK_WINDOW(l->data));
      g_list_free(windows);
      break;
    }
    case StandardItem::ToggleFullScreen:
      if (window) {
        // The current state is read from the GdkWindow, which exists only once the window is
        // realised; without one the window is asked to go full screen.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))
          gtk_window_unfullscreen(window);
        else
          gtk_window_fullscreen(window);
      }
      break;
    case StandardItem::Minimize:
      if (window) gtk_window_iconify(window);
      break;
    case StandardItem::Zoom:
      if (window) {
        if (gtk_window_is_maximized(window))
          gtk_window_unmaximize(window);
        else
          gtk_window_maximize(window);
      }
      break;
    case StandardItem::CloseWindow:
      if (window) gtk_window_close(window);
      break;
    // About and the window commands are handled above; the editing items land here, and
    // edit_command ignores whatever it does not know.
    default:
      edit_command(d->which);
      break;
  }
}

// This platform's own text for a standard item, in the shell's language;
// none when GTK has no such item. "Zoom" is the window's maximise, and is
// named so.
std::optional<std::string> standard_text(StandardItem which, MenuLanguage language) {
  // Chinese is the answer for every language value other than English.
  const bool en = language == MenuLanguage::English;
  switch (which) {
    case StandardItem::About: return en ? "About" : "关于";
    case StandardItem::Services: return std::nullopt;
    case StandardItem::Hide: return en ? "Hide" : "隐藏";
    case StandardItem::HideOthers: return std::nullopt;
    case StandardItem::Undo: return en ? "Undo" : "撤销";
    case StandardItem::Redo: return en ? "Redo" : "重做";
    case StandardItem::Cut: return en ? "Cut" : "剪切";
    case StandardItem::Copy: return en ? "Copy" : "复制";
    case StandardItem::Paste: return en ? "Paste" : "粘贴";
    case StandardItem::SelectAll: return en ? "Select All" : "全选";
    case StandardItem::ToggleFullScreen: return en ? "Toggle Full Screen" : "切换全屏";
    case StandardItem::Minimize: return en ? "Minimize" : "最小化";
    case StandardItem::Zoom: return en ? "Maximize" : "最大化";
    case StandardItem::CloseWindow: return en ? "Close Window" : "关闭窗口";
  }
  return std::nullopt;
}

// The title of a submenu with a standard role; none keeps the given title.
std::optional<std::string> standard_title(SubmenuRole role, MenuLanguage language) {
  const bool en = language == MenuLanguage::English;
  switch (role) {
    case SubmenuRole::Plain: return std::nullopt;
    case SubmenuRole::Edit: return en ? "Edit" : "编辑";
    case SubmenuRole::View: return en ? "View" : "查看";
    case SubmenuRole::Window: return en ? "Window" : "窗口";
    case SubmenuRole::Help: return en ? "Help" : "帮助";
  }
  return std::nullopt;
}

// A widget whose text is this platform's own, so that a change of language
// relabels it.
struct PlatformText {
  // Borrowed from the bar's menu tree. fill clears these records in the same pass that destroys
  // the widgets, so set_standard_language never meets a dead pointer.
  GtkWidget* widget = nullptr;
  std::optional<StandardItem> item;  // else a submenu title
  SubmenuRole role = SubmenuRole::Plain;
};
using PlatformTexts = std::vector<PlatformText>;

std::string platform_text(const PlatformText& t, MenuLanguage language) {
  return (t.item ? standard_text(*t.item, language) : standard_title(t.role, language)).value_or("");
}

GtkWidget* new_label_item(const std::string& text) {
  GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
  // An underscore in a label is shown as typed instead of marking the next letter as a mnemonic.
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), FALSE);
  return item;
}

// A shortcut that cannot be parsed, or whose key GDK does not know, leaves the item without one
// and reports nothing. Tray menus pass no group and so return at once.
void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const std::string& text) {
  if (!accel || text.empty()) return;
  auto parsed = parse_accelerator(text);
  if (!parsed) return;
  const std::string sym = keysym_name(parsed->key);
  const guint keyval = sym.empty() ? 0 : gdk_keyval_from_name(sym.c_str());
  if (keyval == 0 || keyval == GDK_KEY_VoidSymbol) return;
  unsigned mods = 0;
  if (parsed->modifiers & kModShift) mods |= GDK_SHIFT_MASK;
  // Inside the application the Command key stands for the platform's primary
  // modifier, which is Control here.
  if (parsed->modifiers & (kModControl | kModSuper)) mods |= GDK_CONTROL_MASK;
  if (parsed->modifiers & kModAlt) mods |= GDK_MOD1_MASK;
  // Pressing the shortcut emits the same "activate" signal as a click, so both take the same
  // handler path. The visible flag makes GTK print the shortcut beside the label.
  gtk_widget_add_accelerator(item, "activate", accel, keyval, GdkModifierType(mods), GTK_ACCEL_VISIBLE);
}

// `texts`, when given, collects the widgets that show this platform's own
// texts in `language`.
void build_into(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, Items& items, GtkAccelGroup* accel,
                const std::shared_ptr<HandlerSlot>& general, const MenuEventHandler& own, MenuLanguage language,
                PlatformTexts* texts) {
  // Recurses into submenus with the same `items` map, so an id is found whatever its depth in the
  // tree.
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
        break;
      case MenuEntry::Kind::Submenu: {
        // An empty submenu (the help menu, whose search GTK lacks) opens onto nothing.
        if (entry.children.empty()) break;
        const auto title = standard_title(entry.role, language);
        GtkWidget* item = new_label_item(title.value_or(entry.label));
        // Only titles supplied by standard_title are collected. A Plain submenu keeps its given
        // label, and a change of language must not touch that.
        if (title && texts) texts->push_back({item, std::nullopt, entry.role});
        GtkWidget* sub = gtk_menu_new();
        if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        build_into(GTK_MENU_SHELL(sub), entry.children, items, accel, general, own, language, texts);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        gtk_menu_shell_append(shell, item);
        break;
      }
      case MenuEntry::Kind::Item: {
        GtkWidget* item = new_label_item(entry.label);
        add_accelerator(item, accel, entry.accelerator);
        g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                              new ActivateData{general, own, entry.id},
                              [](gpointer d, GClosure*) { delete static_cast<ActivateData*>(d); }, GConnectFlags(0));
        gtk_menu_shell_append(shell, item);
        items[entry.id] = ItemRecord{item, entry.label};
        break;
      }
      case MenuEntry::Kind::Standard: {
        const auto text = standard_text(entry.standard, language);
        // A label given with the entry wins over the platform's text. For an item this platform
        // lacks and that has no label, the recorded text is empty.
        const std::string label = entry.label.empty() ? text.value_or("") : entry.label;
        if (!text) {
          // Filed without a widget, so relabelling or reading the item by its id still succeeds
          // although nothing is shown.
          if (!entry.id.empty()) items[entry.id] = ItemRecord{nullptr, label};
          break;
        }
        GtkWidget* item = new_label_item(label);
        // An entry with its own label stays out of the list, otherwise set_standard_language would
        // overwrite that label with the platform's text.
        if (entry.label.empty() && texts) texts->push_back({item, entry.standard});
        g_signal_connect_data(item, "activate", G_CALLBACK(on_standard_activate),
                              new StandardData{entry.standard, entry.about},
                              [](gpointer d, GClosure*) { delete static_cast<StandardData*>(d); }, GConnectFlags(0));
        gtk_menu_shell_append(shell, item);
        if (!entry.id.empty()) items[entry.id] = ItemRecord{item, label};
        break;
      }
    }
  }
}

// The stored text is updated whether or not there is a widget, since label_of falls back on it for
// items that are not shown. An unknown id is an error and changes nothing.
core::Status relabel(Items& items, std::string_view id, std::string_view label) {
  auto it = items.find(id);
  if (it == items.end()) return core::fail("Menu item {} not found", id);
  it->second.label = std::string(label);
  if (it->second.widget) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second.widget), it->second.label.c_str());
  return core::ok();
}

std::optional<std::string> label_of(const Items& items, std::string_view id) {
  auto it = items.find(id);
  if (it == items.end()) return std::nullopt;
  if (it->second.widget) {
    // The widget is asked, not the record, because set_standard_language changes widget labels
    // without updating the records.
    const char* shown = gtk_menu_item_get_label(GTK_MENU_ITEM(it->second.widget));
    return std::string(shown ? shown : "");
  }
  return it->second.label;
}

// The menu bar sits on the window's own background, which the shell may
// colour (window "main" is near-black) while the theme's menu-bar labels
// stay in the theme's colour. The bar takes the window's colour and a label
// colour that reads on it, whatever the theme.
void style_bar_for_window(GtkWidget* bar, GtkWidget* window) {
  GdkRGBA* bg = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL, "background-color", &bg,
                        nullptr);
  if (!bg) return;
  const GdkRGBA c = *bg;
  gdk_rgba_free(bg);
  if (c.alpha < 1.0) return;  // a transparent or translucent window: the theme's bar is kept
  // Undoes the sRGB transfer curve, since the luminance weights below apply to linear light. A
  // grey of 0.5 per channel becomes about 0.214, which is not under 0.18 and so gets dark text; a
  // grey of 0.44 becomes about 0.163 and gets light text.
  const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  const double luminance = 0.2126 * channel(c.red) + 0.7152 * channel(c.green) + 0.0722 * channel(c.blue);
  const bool dark = luminance < 0.18;
  // The clamp keeps each channel to two hex digits, so the six digits and the terminator fit `hex`
  // exactly. A channel of 0.5 gives 127.5, rounded to 128 and printed as 80.
  const auto byte = [](double v) { return static_cast<unsigned>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  char hex[7];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x", byte(c.red), byte(c.green), byte(c.blue));
  const std::string cls = std::string("wendle-bar-") + hex;
  // The class name is derived from the colour, so bars of one colour share a single style sheet.
  // The set remembers which were added, and a second window of that colour only adds the class to
  // its bar.
  static std::set<std::string> installed;
  if (installed.insert(cls).second) {
    const char* text = dark ? "#f4f4f5" : "#18181b";
    const char* hover = dark ? "rgba(255,255,255,0.12)" : "rgba(0,0,0,0.08)";
    // The selectors name the class, so the rules reach only bars given this colour and leave other
    // menu bars to the theme.
    const std::string sel = "menubar." + cls;
    const std::string css =
        sel + " { background-color: #" + hex + "; background-image: none; box-shadow: none; border-color: #" + hex +
        "; }\n" + sel + " > menuitem, " + sel + " > menuitem:hover, " + sel + " > menuitem:active { color: " + text +
        "; }\n" + sel + " > menuitem > label { color: inherit; }\n" + sel + " > menuitem:hover { background-color: " +
        hover + "; }\n";
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr)) {
      gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(provider),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // The screen took its own reference when the provider was added, so the style stays in force
    // after this one is dropped.
    g_object_unref(provider);
  }
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), cls.c_str());
}

GdkPixbuf* pixbuf_of(const TrayIcon& icon) {
  // The data must be exactly four bytes a pixel: a 32 by 32 icon needs 4096. The sides are widened
  // before multiplying so that large ones do not overflow int. Anything else gives null, which
  // callers treat as having no picture.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return nullptr;
  // g_bytes_new copies the pixels and the pixbuf keeps its own reference to that copy, so the
  // result does not depend on the TrayIcon staying alive.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// With a null event GTK takes the one being handled, so this has to be called from inside the
// icon's signal handler, which is how show_tray connects it.
void popup_tray_menu(GtkWidget* menu) { gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr); }

// Whether an X11 system tray (XEmbed) takes status icons on this screen.
bool x11_system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // A system tray announces itself by owning a selection named after the screen: for screen 0 that
  // is _NET_SYSTEM_TRAY_S0. No owner means no tray. On a display that is not X11 the question is
  // never asked.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  return XGetSelectionOwner(xdisplay, XInternAtom(xdisplay, name.c_str(), False)) != None;
}

// Without a host the icon stays invisible; the user hears of it once.
void say_no_tray_host_once() {
  static std::atomic<bool> said{false};
  // exchange returns the previous value, so only the first caller gets past this line, even if two
  // threads arrive together.
  if (said.exchange(true)) return;
  std::fprintf(stderr,
               "[tray] this desktop has no tray host (no StatusNotifierWatcher on the session bus, no system "
               "tray on the display): the tray icon and its menu are not shown; on GNOME install the "
               "AppIndicator extension (gnome-shell-extension-appindicator)\n");
}

// libayatana-appindicator and the four libraries it brings are opened when
// the first tray is shown through a status-notifier host, not at every start.
struct AppIndicatorLibrary {
  using Create = AppIndicator*(const gchar*, const gchar*, AppIndicatorCategory);
  using SetIconFull = void(AppIndicator*, const gchar*, const gchar*);
  using SetMenu = void(AppIndicator*, GtkMenu*);
  using SetStatus = void(AppIndicator*, AppIndicatorStatus);
  Create* create;
  SetIconFull* set_icon_full;
  SetMenu* set_menu;
  SetStatus* set_status;
};
// The functions are looked up by name at run time, where a wrong signature would go unnoticed;
// here the types are compared with the library's header. decltype does not evaluate its operand,
// so this needs no linking against the library.
static_assert(std::is_same_v<AppIndicatorLibrary::Create*, decltype(&app_indicator_new)> &&
              std::is_same_v<AppIndicatorLibrary::SetIconFull*, decltype(&app_indicator_set_icon_full)> &&
              std::is_same_v<AppIndicatorLibrary::SetMenu*, decltype(&app_indicator_set_menu)> &&
              std::is_same_v<AppIndicatorLibrary::SetStatus*, decltype(&app_indicator_set_status)>);

// nullptr when the library cannot be opened: the tray is then a status icon.
const AppIndicatorLibrary* appindicator_library() {
  static core::LazyLibrary library("libayatana-appindicator3.so.1");
  // Evaluated once per process, failure included, so a missing library is reported once and not
  // searched for again. The static library object above must stay alive as long as these pointers
  // are used.
  static const std::optional<AppIndicatorLibrary> loaded = []() -> std::optional<AppIndicatorLibrary> {
    AppIndicatorLibrary f{library.function<AppIndicatorLibrary::Create>("app_indicator_new"),
                          library.function<AppIndicatorLibrary::SetIconFull>("app_indicator_set_icon_full"),
                          library.function<AppIndicatorLibrary::SetMenu>("app_indicator_set_menu"),
                          library.function<AppIndicatorLibrary::SetStatus>("app_indicator_set_status")};
    // All four or nothing: show_tray calls them without checking each one.
    if (f.create && f.set_icon_full && f.set_menu && f.set_status) return f;
    std::fprintf(stderr, "[tray] %s; the tray is a status icon\n", library.error().value_or("").c_str());
    return std::nullopt;
  }();
  return loaded ? &*loaded : nullptr;
}

// Holds references to GTK objects as plain pointers without a destructor; release_native gives
// them back. Until show_tray has run, `kind` is empty and both icon pointers are null; afterwards
// exactly one of the two is the tray's icon.
struct Tray {
  std::string kind;
  GtkWidget* menu = nullptr;
  Items items;
  AppIndicator* indicator = nullptr;
  GObject* status_icon = nullptr;
  GdkPixbuf* pixbuf = nullptr;  // kept until the kind is known
};

// How long the desktop may take to say whether a status-notifier host runs.
constexpr guint kHostProbeLimitMs = 1000;

// Most public methods may be called from other threads, because they hand their work to the main
// thread and wait. create_menu_bar, accel_group and attach_to_window do not: they touch GTK
// directly and must be called on the main thread.
class GtkMenusImpl final : public GtkMenus {
 public:
  GtkMenusImpl(MainThread main, std::string icon_dir)
      : main_(std::move(main)), icon_dir_(std::move(icon_dir)), general_(std::make_shared<HandlerSlot>()) {}

  ~GtkMenusImpl() override {
    // On the main thread this runs at once, even when the application is
    // already gone.
    if (!released_.load()) (void)main_.run([this] { release_native(); });
  }

  void release_native() override {
    // The exchange lets only the first call through, whether it comes from the loop's end or from
    // the destructor.
    if (released_.exchange(true)) return;
    // The hook carries a plain pointer to this object, so it has to go before the object does;
    // otherwise the next widget shown would call into freed memory.
    if (show_hook_) g_signal_remove_emission_hook(g_signal_lookup("show", GTK_TYPE_WIDGET), show_hook_);
    show_hook_ = 0;
    wants_ = nullptr;
    // The bars themselves belong to their windows and may live on. Only the "destroy" handlers are
    // cut, since they would otherwise reach this object after its end.
    for (auto& bar : bars_) g_signal_handlers_disconnect_by_data(bar->widget, this);
    bars_.clear();
    for (HostProbe* probe : probes_) {
      // A probe cannot be deleted here because GIO still holds it as callback data. Clearing
      // `menus` tells finish_probe to free the probe and do nothing else, and cancelling brings
      // that callback forward.
      probe->menus = nullptr;
      g_cancellable_cancel(probe->cancel);
    }
    probes_.clear();
    for (auto& [id, tray] : trays_) {
      // The icons are released before the menu, which they use and which the status icon's
      // handlers receive as their argument.
      if (tray.indicator) g_object_unref(tray.indicator);
      if (tray.status_icon) g_object_unref(tray.status_icon);
      if (tray.pixbuf) g_object_unref(tray.pixbuf);
      if (tray.menu) {
        gtk_widget_destroy(tray.menu);
        g_object_unref(tray.menu);
      }
    }
    trays_.clear();
    if (accel_) g_object_unref(accel_);
    accel_ = nullptr;
  }

  // Needs only the slot's mutex, not the main thread, and takes effect for items that already
  // exist.
  void set_menu_event_handler(MenuEventHandler handler) override {
    std::lock_guard lock(general_->mutex);
    general_->handler = std::move(handler);
  }

  core::Status set_application_menu(std::vector<MenuEntry> menu) override {
    // Checked before anything is touched, so a rejected menu leaves the current one in place.
    if (auto s = validate_menu(menu); !s) return s;
    return on_main([&]() -> core::Status {
      app_menu_ = std::move(menu);
      for (auto& bar : bars_) fill(*bar);
      // Windows shown while there was no menu were passed over by attach_to_window; they get their
      // bar now. Those that already have one are skipped.
      attach_shown_windows();
      return core::ok();
    });
  }

  bool has_application_menu() const override {
    // Stays false when the main thread cannot be reached, so false does not prove that no menu is
    // set.
    bool has = false;
    (void)main_.run([&] { has = app_menu_.has_value(); });
    return has;
  }

  core::Status create_tray(TrayDescription tray) override {
    if (auto s = validate_menu(tray.menu); !s) return s;
    if (tray.id.empty()) return core::fail("Tray icon needs an identifier");
    return on_main([&]() -> core::Status {
      // Tested on the main thread, where release_native runs too: a tray added after the release
      // would have nobody to free it.
      if (released_.load()) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
      if (trays_.contains(tray.id)) return core::fail("Tray icon {} already exists", tray.id);
      Tray t;
      t.menu = gtk_menu_new();
      // A new menu has a floating reference and no parent to claim it. Sinking it makes the tray
      // the owner until release_native.
      g_object_ref_sink(t.menu);
      // No accelerator group and no text list: tray items get no shortcuts, and
      // set_standard_language leaves their texts as they were built.
      build_into(GTK_MENU_SHELL(t.menu), tray.menu, t.items, nullptr, general_, tray.on_menu_event, language_,
                 nullptr);
      gtk_widget_show_all(t.menu);
      t.pixbuf = tray.icon ? pixbuf_of(panel_readable_glyph(*tray.icon)) : nullptr;
      auto& placed = trays_.emplace(tray.id, std::move(t)).first->second;
      // A status-notifier host shows AppIndicators; without one they stay
      // invisible. Without a session address GDBus would start a bus of its
      // own. The bus is asked without blocking the main thread.
      const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (!address || !*address) {
        show_tray(tray.id, placed, false);
      } else {
        // Success is returned before the bus has answered. Until then the tray exists, its id is
        // taken and its items can be relabelled, but no icon is shown and tray_kind gives an empty
        // string.
        ask_for_host(tray.id);
      }
      return core::ok();
    });
  }

  core::Status set_item_label(std::string_view item_id, std::string_view label) override {
    return on_main([&]() -> core::Status {
      MenuEntry* entry = app_menu_ ? find_menu_entry(*app_menu_, item_id) : nullptr;
      if (!entry) return core::fail("Menu item {} not found", item_id);
      // The stored menu changes as well as the widgets, so bars built later from it carry the new
      // label.
      entry->label = std::string(label);
      for (auto& bar : bars_)
        if (auto s = relabel(bar->items, item_id, label); !s) return s;
      return core::ok();
    });
  }

  core::Status set_tray_item_label(std::string_view tray_id, std::string_view item_id,
                                   std::string_view label) override {
    return on_main([&]() -> core::Status {
      auto it = trays_.find(std::string(tray_id));
      if (it == trays_.end()) return core::fail("Tray icon {} not found", tray_id);
      return relabel(it->second.items, item_id, label);
    });
  }

  std::optional<std::string> item_label(std::string_view item_id) const override {
    std::optional<std::string> out;
    (void)main_.run([&] {
      // set_item_label relabels every bar alike, so the first can speak for all. Without a bar the
      // stored menu answers, where a standard item with no label of its own reads as empty.
      if (!bars_.empty()) {
        out = label_of(bars_.front()->items, item_id);
      } else if (app_menu_) {
        if (const MenuEntry* entry = find_menu_entry(*app_menu_, item_id)) out = entry->label;
      }
    });
    return out;
  }

  std::optional<std::string> tray_item_label(std::string_view tray_id, std::string_view item_id) const override {
    std::optional<std::string> out;
    (void)main_.run([&] {
      auto it = trays_.find(std::string(tray_id));
      if (it != trays_.end()) out = label_of(it->second.items, item_id);
    });
    return out;
  }

  core::Status set_standard_language(MenuLanguage language) override {
    return on_main([&]() -> core::Status {
      // Kept for later builds; the existing bars are relabelled below through the texts they
      // collected.
      language_ = language;
      // In place: a menu that is open stays open.
      for (auto& bar : bars_)
        for (const auto& t : bar->texts) gtk_menu_item_set_label(GTK_MENU_ITEM(t.widget), platform_text(t, language).c_str());
      return core::ok();
    });
  }

  GtkWidget* create_menu_bar() override {
    // Null until an application menu is set. The returned bar has no parent yet: the caller places
    // it, and its record here lasts until GTK destroys the widget.
    if (!app_menu_) return nullptr;
    auto bar = std::make_unique<Bar>();
    bar->widget = gtk_menu_bar_new();
    fill(*bar);
    g_signal_connect(bar->widget, "destroy", G_CALLBACK(&GtkMenusImpl::on_bar_destroyed), this);
    bars_.push_back(std::move(bar));
    return bars_.back()->widget;
  }

  GtkAccelGroup* accel_group() override {
    // Made on first use and shared by every bar and window. The reference held here lasts until
    // release_native, while windows hold their own.
    if (!accel_) accel_ = gtk_accel_group_new();
    return accel_;
  }

  void attach_to_window(GtkWindow* window) override {
    // The key on the window marks it as done, so repeated shows and repeated calls do not wrap the
    // content twice.
    if (!app_menu_ || g_object_get_data(G_OBJECT(window), kBoxKey)) return;
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(window))) {
      // Removing the child drops the window's reference, which may be the last. This one keeps the
      // content alive until the box has taken it.
      g_object_ref(content);
      gtk_container_remove(GTK_CONTAINER(window), content);
      // The content fills the space left over, while the bar keeps its natural height at the top.
      gtk_box_pack_end(GTK_BOX(box), content, TRUE, TRUE, 0);
      g_object_unref(content);
    }
    GtkWidget* bar = create_menu_bar();
    style_bar_for_window(bar, GTK_WIDGET(window));
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // Only the box is shown: fill has already shown the bar, and the content keeps the visibility
    // it had.
    gtk_widget_show(box);
    g_object_set_data(G_OBJECT(window), kBoxKey, box);
    gtk_window_add_accel_group(window, accel_group());
  }

  void attach_when_shown(std::function<bool(GtkWindow*)> wants) override {
    (void)main_.run([&] {
      if (released_.load()) return;
      wants_ = std::move(wants);
      // Installed once; a later call only replaces the predicate, which the hook reads at each
      // show.
      if (!show_hook_) {
        show_hook_ = g_signal_add_emission_hook(
            g_signal_lookup("show", GTK_TYPE_WIDGET), 0,
            [](GSignalInvocationHint*, guint n, const GValue* values, gpointer self) -> gboolean {
              // The hook sees the "show" of every widget in the process, so anything that is not a
              // window is ignored here.
              if (n > 0) {
                GObject* widget = static_cast<GObject*>(g_value_get_object(&values[0]));
                if (GTK_IS_WINDOW(widget)) static_cast<GtkMenusImpl*>(self)->consider(GTK_WINDOW(widget));
              }
              // TRUE keeps the hook installed; FALSE would remove it after the first widget shown.
              return TRUE;
            },
            this, nullptr);
      }
      // The hook only sees windows shown from now on, so those already visible are gone through
      // here.
      attach_shown_windows();
    });
  }

  std::string tray_kind(std::string_view tray_id) const override {
    std::string kind;
    (void)main_.run([&] {
      auto it = trays_.find(std::string(tray_id));
      if (it != trays_.end()) kind = it->second.kind;
    });
    return kind;
  }

 private:
  static constexpr const char* kBoxKey = "wendle-menu-box";

  // `items` and `texts` point into the widget tree under `widget`, so the three are rebuilt
  // together in fill and dropped together when the bar is destroyed.
  struct Bar {
    GtkWidget* widget = nullptr;
    Items items;
    PlatformTexts texts;
  };

  void fill(Bar& bar) {
    // GTK returns a fresh list here, so destroying the children while walking it does not disturb
    // the loop.
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar.widget));
    for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free(children);
    bar.items.clear();
    bar.texts.clear();
    if (app_menu_) {
      build_into(GTK_MENU_SHELL(bar.widget), *app_menu_, bar.items, accel_group(), general_, nullptr, language_,
                 &bar.texts);
    }
    gtk_widget_show_all(bar.widget);
  }

  static void on_bar_destroyed(GtkWidget* widget, gpointer self) {
    // Destroying a window destroys its bar as well. Dropping the record here keeps later
    // relabelling and refilling away from the dead widget.
    auto& bars = static_cast<GtkMenusImpl*>(self)->bars_;
    std::erase_if(bars, [&](const std::unique_ptr<Bar>& b) { return b->widget == widget; });
  }

  void consider(GtkWindow* window) {
    if (wants_ && wants_(window)) attach_to_window(window);
  }

  void attach_shown_windows() {
    if (!wants_) return;
    // The list is a snapshot, so the changes attach_to_window makes to a window do not upset the
    // walk.
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next)
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) consider(GTK_WINDOW(l->data));
    g_list_free(windows);
  }

  // One question to the session bus for one tray; freed by its last callback.
  struct HostProbe {
    GtkMenusImpl* menus;  // null once the menus released their objects
    std::string tray_id;
    GCancellable* cancel = g_cancellable_new();
    guint timer = 0;
    ~HostProbe() {
      // The source may still be waiting when the answer comes early; left in place, it would fire
      // with a deleted probe.
      if (timer) g_source_remove(timer);
      g_object_unref(cancel);
    }
  };

  void ask_for_host(const std::string& tray_id) {
    auto* probe = new HostProbe{this, tray_id};
    probes_.push_back(probe);
    // One timer covers both steps, connecting and asking. If the connection takes 700 ms, the
    // question has 300 ms left before the cancel, although the call's own limit is 1000 ms. The
    // cancelled step still calls back, with an error, and that leads to the status icon.
    probe->timer = g_timeout_add(kHostProbeLimitMs, [](gpointer data) -> gboolean {
      auto* p = static_cast<HostProbe*>(data);
      // The source ends by returning G_SOURCE_REMOVE, so its id is cleared first; the probe's
      // destructor would otherwise remove a source that no longer exists.
      p->timer = 0;
      g_cancellable_cancel(p->cancel);
      return G_SOURCE_REMOVE;
    }, probe);
    g_bus_get(G_BUS_TYPE_SESSION, probe->cancel, &GtkMenusImpl::on_bus, probe);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<HostProbe*>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) {
      finish_probe(probe, false);
      return;
    }
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                           G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kHostProbeLimitMs),
                           probe->cancel, &GtkMenusImpl::on_host_answer, probe);
    // The pending call keeps the connection alive by itself, so the reference from
    // g_bus_get_finish can go at once.
    g_object_unref(bus);
  }

  static void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    // Stays false when the call failed, timed out or was cancelled, so no answer counts as no
    // host.
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    finish_probe(static_cast<HostProbe*>(data), owned != FALSE);
  }

  static void finish_probe(HostProbe* probe, bool host) {
    // Each probe ends here exactly once, from on_bus or on_host_answer, and is deleted whether or
    // not the menus still exist. The tray is looked up by id instead of being held by pointer
    // across the wait.
    if (GtkMenusImpl* self = probe->menus) {
      std::erase(self->probes_, probe);
      if (auto it = self->trays_.find(probe->tray_id); it != self->trays_.end())
        self->show_tray(probe->tray_id, it->second, host);
    }
    delete probe;
  }

  void show_tray(const std::string& id, Tray& t, bool appindicator) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const AppIndicatorLibrary* indicators = appindicator ? appindicator_library() : nullptr;
    // The test is on the library and not on `appindicator`: a host may be running while the
    // library cannot be opened, and the tray then becomes a status icon.
    if (indicators) {
      t.kind = "appindicator";
      t.indicator = indicators->create(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (t.pixbuf && !icon_dir_.empty()) {
        // Named after the tray, so two trays never share a picture: the id "main" gives
        // main-tray.png in the icon directory. If writing fails, the indicator is still shown,
        // with no picture set.
        const std::string path = icon_dir_ + "/" + id + "-tray.png";
        if (save_png(t.pixbuf, path)) indicators->set_icon_full(t.indicator, path.c_str(), id.c_str());
      }
      indicators->set_menu(t.indicator, GTK_MENU(t.menu));
      // A new indicator starts out passive, that is, hidden. It is made active last, when its
      // picture and menu are in place.
      indicators->set_status(t.indicator, APP_INDICATOR_STATUS_ACTIVE);
    } else {
      t.kind = "status-icon";
      GtkStatusIcon* icon = t.pixbuf ? gtk_status_icon_new_from_pixbuf(t.pixbuf) : gtk_status_icon_new();
      // The menu opens on either button, as a status-bar menu does.
      g_signal_connect_swapped(icon, "activate", G_CALLBACK(popup_tray_menu), t.menu);
      g_signal_connect_swapped(icon, "popup-menu", G_CALLBACK(popup_tray_menu), t.menu);
      gtk_status_icon_set_visible(icon, TRUE);
      t.status_icon = G_OBJECT(icon);
      // The status icon is created either way; this only decides whether the user is told that
      // nothing will show it.
      if (!x11_system_tray_present()) say_no_tray_host_once();
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (t.pixbuf) g_object_unref(t.pixbuf);
    // Cleared so that release_native does not give the same reference back a second time.
    t.pixbuf = nullptr;
  }

  template <class F>
  core::Status on_main(F&& f) {
    // Captured by reference, which holds because run waits for a task it has started and never
    // starts one after giving up. When run itself fails, its error is returned and this value is
    // ignored.
    core::Status result;
    auto ran = main_.run([&] { result = f(); });
    if (!ran) return ran;
    return result;
  }

  MainThread main_;
  std::string icon_dir_;
  std::shared_ptr<HandlerSlot> general_;
  // Main thread only from here on.
  std::optional<std::vector<MenuEntry>> app_menu_;
  MenuLanguage language_ = MenuLanguage::English;
  std::vector<std::unique_ptr<Bar>> bars_;
  GtkAccelGroup* accel_ = nullptr;
  std::map<std::string, Tray> trays_;
  std::function<bool(GtkWindow*)> wants_;
  gulong show_hook_ = 0;
  // Probes still waiting for a callback. They free themselves in finish_probe; the list exists so
  // that release_native can detach them.
  std::vector<HostProbe*> probes_;
  std::atomic<bool> released_{false};
};

}  // namespace

std::unique_ptr<GtkMenus> make_menus(MainThread main, std::string icon_dir) {
  return std::make_unique<GtkMenusImpl>(std::move(main), std::move(icon_dir));
}

}  // namespace platform::linux_gtk
