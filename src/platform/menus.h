#pragma once
// The application menu and the status-bar (tray) menus. Menus are described
// as data; items are addressed by their identifier afterwards. Every change
// to a live menu happens on the main thread: an implementation called from
// another thread carries the call over and waits for its result.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform {

// The platform's own menu items with their own behaviour and texts.
enum class StandardItem {
  About,
  Services,
  Hide,
  HideOthers,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  ToggleFullScreen,
  Minimize,
  Zoom,
  CloseWindow,
};

// The role a submenu plays for the platform (the edit and view menus it adds
// its own items to, the window list, the help search).
enum class SubmenuRole { Plain, Edit, View, Window, Help };

// The language of the texts the platform itself gives its standard items and
// the standard submenus' titles.
enum class MenuLanguage { English, Chinese };

struct AboutMetadata {
  std::string name;
  std::string version;
};

struct MenuEntry {
  enum class Kind { Item, Separator, Standard, Submenu };

  Kind kind = Kind::Item;
  // Item: reported by menu events and used to relabel it. Standard: optional,
  // only to relabel it later.
  std::string id;
  // Item and Submenu: the text. Standard: empty keeps the platform's text.
  std::string label;
  // Item: accelerator text such as "Cmd+Q"; empty for none.
  std::string accelerator;
  StandardItem standard = StandardItem::About;
  AboutMetadata about;  // Standard About only
  SubmenuRole role = SubmenuRole::Plain;
  std::vector<MenuEntry> children;  // Submenu only

  static MenuEntry item(std::string id, std::string label, std::string accelerator = {});
  static MenuEntry separator();
  static MenuEntry standard_item(StandardItem which, std::string id = {}, std::string label = {});
  static MenuEntry about_item(std::string id, std::string label, AboutMetadata about);
  static MenuEntry submenu(std::string title, std::vector<MenuEntry> children,
                           SubmenuRole role = SubmenuRole::Plain);
};

// A click on an ordinary item, by identifier.
using MenuEventHandler = std::function<void(const std::string& id)>;

struct TrayIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, 8-bit RGBA
};

struct TrayDescription {
  std::string id;
  std::optional<TrayIcon> icon;
  std::vector<MenuEntry> menu;
  // Called for clicks on this tray's items, besides the general menu handler.
  MenuEventHandler on_menu_event;
};

class Menus {
 public:
  virtual ~Menus() = default;

  // Every click on an ordinary item of any menu reaches this handler (the
  // shell turns it into a menu-item run event).
  virtual void set_menu_event_handler(MenuEventHandler handler) = 0;

  // Replaces the application menu; `menu` holds the submenus in order.
  virtual core::Status set_application_menu(std::vector<MenuEntry> menu) = 0;
  virtual bool has_application_menu() const = 0;

  virtual core::Status create_tray(TrayDescription tray) = 0;

  // Relabels an item (ordinary, or standard with an id) of the application
  // menu, or of the tray `tray_id`, in place. The text read back is the one
  // the menu shows.
  virtual core::Status set_item_label(std::string_view item_id, std::string_view label) = 0;
  virtual core::Status set_tray_item_label(std::string_view tray_id, std::string_view item_id,
                                           std::string_view label) = 0;
  virtual std::optional<std::string> item_label(std::string_view item_id) const = 0;
  virtual std::optional<std::string> tray_item_label(std::string_view tray_id,
                                                     std::string_view item_id) const = 0;

  // Where the platform draws its standard items itself (Linux), their texts
  // and the titles of the submenus with a standard role follow `language`,
  // in place; where the system draws them (macOS), they keep the system's
  // texts and this only records the choice. A standard item given its own
  // label keeps that label.
  virtual core::Status set_standard_language(MenuLanguage language) = 0;
};

// Every ordinary item has a non-empty identifier, identifiers are unique
// within the menu, and every accelerator parses.
core::Status validate_menu(const std::vector<MenuEntry>& menu);

// Depth-first lookup in a menu description.
const MenuEntry* find_menu_entry(const std::vector<MenuEntry>& menu, std::string_view id);
MenuEntry* find_menu_entry(std::vector<MenuEntry>& menu, std::string_view id);

}  // namespace platform
