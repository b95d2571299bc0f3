/*
 * Keeps one application menu and any number of trays in memory, changes their labels in place and
 * plays clicks on them. Both kinds of menu share the two helpers below, which search a menu by
 * item id. One mutex guards all the state; the click methods copy the handlers under it and call
 * them after unlocking, on the caller's thread.
 */
#include "platform/sim/sim_menus.h"

namespace platform::sim {
namespace {

// Writes into the menu it is given, so callers hold the mutex for the whole call.
core::Status relabel(std::vector<MenuEntry>& menu, std::string_view id, std::string_view label) {
  MenuEntry* entry = find_menu_entry(menu, id);
  if (!entry) return core::fail("Menu item {} not found", id);
  entry->label = std::string(label);
  return core::ok();
}

std::optional<std::string> label_of(const std::vector<MenuEntry>& menu, std::string_view id) {
  const MenuEntry* entry = find_menu_entry(menu, id);
  if (!entry) return std::nullopt;
  return entry->label;
}

}  // namespace

void SimMenus::set_menu_event_handler(MenuEventHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

core::Status SimMenus::set_application_menu(std::vector<MenuEntry> menu) {
  // Checked before the move, so a rejected menu leaves the former one in place.
  if (auto s = validate_menu(menu); !s) return s;
  std::lock_guard lock(mutex_);
  app_menu_ = std::move(menu);
  return core::ok();
}

bool SimMenus::has_application_menu() const {
  std::lock_guard lock(mutex_);
  return app_menu_.has_value();
}

core::Status SimMenus::create_tray(TrayDescription tray) {
  if (auto s = validate_menu(tray.menu); !s) return s;
  std::lock_guard lock(mutex_);
  // The scripted failure is used up by one call. It comes after the menu check, so a tray with an
  // invalid menu fails for its own reason and leaves the scripted failure for the next call.
  if (tray_failure_) {
    auto error = std::move(*tray_failure_);
    tray_failure_.reset();
    return core::fail(std::move(error));
  }
  if (tray.id.empty()) return core::fail("Tray icon needs an identifier");
  if (trays_.contains(tray.id)) return core::fail("Tray icon {} already exists", tray.id);
  // Four bytes a pixel: a 16 by 16 icon needs 16 * 16 * 4 = 1024 bytes. The cast on the first
  // factor carries the product out in size_t.
  if (tray.icon && tray.icon->rgba.size() != static_cast<std::size_t>(tray.icon->width) * tray.icon->height * 4)
    tray.icon.reset();  // an image that cannot be converted is left out
  // The key is copied from tray.id before the description is moved, as the map's pair builds its
  // first member first.
  trays_.emplace(tray.id, std::move(tray));
  return core::ok();
}

core::Status SimMenus::set_item_label(std::string_view item_id, std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!app_menu_) return core::fail("Menu item {} not found", item_id);
  return relabel(*app_menu_, item_id, label);
}

core::Status SimMenus::set_tray_item_label(std::string_view tray_id, std::string_view item_id,
                                           std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return core::fail("Tray icon {} not found", tray_id);
  return relabel(it->second.menu, item_id, label);
}

std::optional<std::string> SimMenus::item_label(std::string_view item_id) const {
  std::lock_guard lock(mutex_);
  if (!app_menu_) return std::nullopt;
  return label_of(*app_menu_, item_id);
}

std::optional<std::string> SimMenus::tray_item_label(std::string_view tray_id,
                                                     std::string_view item_id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return std::nullopt;
  return label_of(it->second.menu, item_id);
}

core::Status SimMenus::click(std::string_view item_id) {
  MenuEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    const MenuEntry* entry = app_menu_ ? find_menu_entry(*app_menu_, item_id) : nullptr;
    // An entry of another kind, though present, gives the same error as a missing one.
    if (!entry || entry->kind != MenuEntry::Kind::Item) return core::fail("Menu item {} not found", item_id);
    handler = handler_;
  }
  if (handler) handler(std::string(item_id));
  return core::ok();
}

core::Status SimMenus::click_tray_item(std::string_view tray_id, std::string_view item_id) {
  MenuEventHandler general;
  MenuEventHandler own;
  {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(tray_id);
    if (it == trays_.end()) return core::fail("Tray icon {} not found", tray_id);
    const MenuEntry* entry = find_menu_entry(it->second.menu, item_id);
    if (!entry || entry->kind != MenuEntry::Kind::Item) return core::fail("Menu item {} not found", item_id);
    // Both handlers are copied under one lock, so they belong to the same moment. The tray's own
    // handler runs first, then the general one; either may be empty.
    general = handler_;
    own = it->second.on_menu_event;
  }
  const std::string id(item_id);
  if (own) own(id);
  if (general) general(id);
  return core::ok();
}

std::vector<MenuEntry> SimMenus::application_menu() const {
  std::lock_guard lock(mutex_);
  // An unset menu and an empty one look alike here; has_application_menu tells them apart.
  return app_menu_.value_or(std::vector<MenuEntry>{});
}

std::optional<TrayDescription> SimMenus::tray(std::string_view tray_id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

void SimMenus::fail_next_tray(std::string error) {
  std::lock_guard lock(mutex_);
  // Only one failure is pending at a time: a second call before create_tray replaces the first
  // text.
  tray_failure_ = std::move(error);
}

core::Status SimMenus::set_standard_language(MenuLanguage language) {
  std::lock_guard lock(mutex_);
  // Only recorded: no label in the stored menus changes with it.
  standard_language_ = language;
  return core::ok();
}

std::optional<MenuLanguage> SimMenus::standard_language() const {
  std::lock_guard lock(mutex_);
  return standard_language_;
}

}  // namespace platform::sim
