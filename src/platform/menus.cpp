#include "platform/menus.h"

#include <set>
#include <utility>

#include "platform/accelerator.h"

namespace platform {

MenuEntry MenuEntry::item(std::string id, std::string label, std::string accelerator) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.label = std::move(label);
  e.accelerator = std::move(accelerator);
  return e;
}

MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

MenuEntry MenuEntry::standard_item(StandardItem which, std::string id, std::string label) {
  MenuEntry e;
  e.kind = Kind::Standard;
  e.standard = which;
  e.id = std::move(id);
  e.label = std::move(label);
  return e;
}

MenuEntry MenuEntry::about_item(std::string id, std::string label, AboutMetadata about) {
  MenuEntry e = standard_item(StandardItem::About, std::move(id), std::move(label));
  e.about = std::move(about);
  return e;
}

MenuEntry MenuEntry::submenu(std::string title, std::vector<MenuEntry> children, SubmenuRole role) {
  MenuEntry e;
  e.kind = Kind::Submenu;
  e.label = std::move(title);
  e.children = std::move(children);
  e.role = role;
  return e;
}

namespace {

core::Status validate_entries(const std::vector<MenuEntry>& menu, std::set<std::string>& ids) {
  for (const auto& entry : menu) {
    switch (entry.kind) {
      case MenuEntry::Kind::Submenu:
        if (auto s = validate_entries(entry.children, ids); !s) return s;
        break;
      case MenuEntry::Kind::Item:
        if (entry.id.empty()) return core::fail("Menu item \"{}\" has no identifier", entry.label);
        if (!entry.accelerator.empty()) {
          if (auto acc = parse_accelerator(entry.accelerator); !acc) return core::fail(acc.error());
        }
        [[fallthrough]];
      case MenuEntry::Kind::Standard:
        if (!entry.id.empty() && !ids.insert(entry.id).second)
          return core::fail("Menu item identifier \"{}\" is used twice", entry.id);
        break;
      case MenuEntry::Kind::Separator:
        break;
    }
  }
  return core::ok();
}

}  // namespace

core::Status validate_menu(const std::vector<MenuEntry>& menu) {
  std::set<std::string> ids;
  return validate_entries(menu, ids);
}

MenuEntry* find_menu_entry(std::vector<MenuEntry>& menu, std::string_view id) {
  if (id.empty()) return nullptr;
  for (auto& entry : menu) {
    if (entry.kind == MenuEntry::Kind::Submenu) {
      if (auto* found = find_menu_entry(entry.children, id)) return found;
    } else if ((entry.kind == MenuEntry::Kind::Item || entry.kind == MenuEntry::Kind::Standard) &&
               entry.id == id) {
      return &entry;
    }
  }
  return nullptr;
}

const MenuEntry* find_menu_entry(const std::vector<MenuEntry>& menu, std::string_view id) {
  return find_menu_entry(const_cast<std::vector<MenuEntry>&>(menu), id);
}

}  // namespace platform
