#pragma once
// Simulated menus: keeps the descriptions, relabels them and delivers clicks
// that a test asks for.
#include <map>
#include <mutex>

#include "platform/menus.h"

namespace platform::sim {

class SimMenus final : public Menus {
 public:
  void set_menu_event_handler(MenuEventHandler handler) override;
  core::Status set_application_menu(std::vector<MenuEntry> menu) override;
  bool has_application_menu() const override;
  core::Status create_tray(TrayDescription tray) override;
  core::Status set_item_label(std::string_view item_id, std::string_view label) override;
  core::Status set_tray_item_label(std::string_view tray_id, std::string_view item_id,
                                   std::string_view label) override;
  std::optional<std::string> item_label(std::string_view item_id) const override;
  std::optional<std::string> tray_item_label(std::string_view tray_id,
                                             std::string_view item_id) const override;
  core::Status set_standard_language(MenuLanguage language) override;

  // Scripting: clicks an ordinary item as the user would.
  core::Status click(std::string_view item_id);
  core::Status click_tray_item(std::string_view tray_id, std::string_view item_id);
  std::vector<MenuEntry> application_menu() const;
  std::optional<TrayDescription> tray(std::string_view tray_id) const;
  // Makes the next create_tray fail with `error`.
  void fail_next_tray(std::string error);
  // The last language given; none before the first.
  std::optional<MenuLanguage> standard_language() const;

 private:
  mutable std::mutex mutex_;
  MenuEventHandler handler_;
  std::optional<std::vector<MenuEntry>> app_menu_;
  std::map<std::string, TrayDescription, std::less<>> trays_;
  std::optional<std::string> tray_failure_;
  std::optional<MenuLanguage> standard_language_;
};

}  // namespace platform::sim
