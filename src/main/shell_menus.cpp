/*
 * Builds the application menu and the tray, hands them to the platform's menu service, and
 * relabels them when the language changes. Setup keeps the entries it has shown in the runtime's
 * states, and set_shell_language reads them back, so only a menu that was set up is relabelled.
 * Item ids tie the parts together: the builders assign them, label_for turns them into texts, and
 * the tray handler turns some into page events.
 */
#include "main/shell_menus.h"

#include <iostream>

#include "main/main_window.h"
#include "webserver_supervise/resolve.h"

namespace wendle {

using platform::MenuEntry;
using platform::StandardItem;

namespace {

// These four items are not covered by label_for. Setup stores their ids in a fixed order, and
// set_shell_language pairs that order with its texts.
constexpr std::string_view kAboutId = "about";
constexpr std::string_view kServicesId = "services";
constexpr std::string_view kHideId = "hide";
constexpr std::string_view kHideOthersId = "hide_others";

// Null means that the id has no text here, and the caller leaves the item alone. A new translated
// item needs a line here, or it keeps the language it was built in. The pointer leads into
// `labels` and is valid only as long as that object.
const std::string* label_for(const MenuLabels& labels, std::string_view id) {
  if (id == "open_settings") return &labels.settings;
  if (id == "reload_window") return &labels.reload;
  if (id == "quit_app") return &labels.quit;
  if (id == "full_quit") return &labels.quit_completely;
  if (id == "quick_ask") return &labels.quick_ask;
  if (id == "new_chat") return &labels.new_chat;
  if (id == "paste_context") return &labels.paste_as_context;
  return nullptr;
}

}  // namespace

// The ids of the plain items must match those in label_for. Submenu titles are the same in both
// languages, and apply_menu_labels does not rename them.
std::vector<MenuEntry> build_app_menu(const MenuLabels& labels, std::string_view product_name,
                                      std::string_view version) {
  std::string product(product_name);
  std::vector<MenuEntry> menu;
  menu.push_back(MenuEntry::submenu(
      product, {
                   MenuEntry::about_item(std::string(kAboutId), labels.about, {product, std::string(version)}),
                   MenuEntry::separator(),
                   MenuEntry::item("open_settings", labels.settings, "Cmd+,"),
                   MenuEntry::separator(),
                   MenuEntry::standard_item(StandardItem::Services, std::string(kServicesId), labels.services),
                   MenuEntry::separator(),
                   MenuEntry::standard_item(StandardItem::Hide, std::string(kHideId), labels.hide),
                   MenuEntry::standard_item(StandardItem::HideOthers, std::string(kHideOthersId), labels.hide_others),
                   MenuEntry::separator(),
                   MenuEntry::item("quit_app", labels.quit, "Cmd+Q"),
                   MenuEntry::item("full_quit", labels.quit_completely),
               }));
  menu.push_back(MenuEntry::submenu(
      "Edit", {MenuEntry::standard_item(StandardItem::Undo), MenuEntry::standard_item(StandardItem::Redo),
               MenuEntry::separator(), MenuEntry::standard_item(StandardItem::Cut),
               MenuEntry::standard_item(StandardItem::Copy), MenuEntry::standard_item(StandardItem::Paste),
               MenuEntry::standard_item(StandardItem::SelectAll)},
      platform::SubmenuRole::Edit));
  menu.push_back(MenuEntry::submenu("View", {MenuEntry::item("reload_window", labels.reload, "Cmd+R"),
                                             MenuEntry::separator(),
                                             MenuEntry::standard_item(StandardItem::ToggleFullScreen)},
                                            platform::SubmenuRole::View));
  menu.push_back(MenuEntry::submenu(
      "Window",
      {MenuEntry::standard_item(StandardItem::Minimize), MenuEntry::standard_item(StandardItem::Zoom),
       MenuEntry::separator(), MenuEntry::standard_item(StandardItem::CloseWindow)},
      platform::SubmenuRole::Window));
  menu.push_back(MenuEntry::submenu("Help", {}, platform::SubmenuRole::Help));
  return menu;
}

// The two quit ids are the same as in the application menu, which lets label_for serve both menus.
std::vector<MenuEntry> build_tray_menu(const MenuLabels& labels) {
  return {MenuEntry::item("quick_ask", labels.quick_ask), MenuEntry::item("new_chat", labels.new_chat),
          MenuEntry::item("paste_context", labels.paste_as_context), MenuEntry::separator(),
          MenuEntry::item("quit_app", labels.quit), MenuEntry::item("full_quit", labels.quit_completely)};
}

platform::TrayIcon tray_icon_image() {
  // A ring with a dot in its middle.
  platform::TrayIcon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Pixel indexes run from 0 to 31, so the middle lies at 15.5 and the drawing is symmetric.
      double dx = x - 15.5, dy = y - 15.5;
      double r2 = dx * dx + dy * dy;
      // Squared distances are compared, which saves a root. The pixel at x 27, y 15 has 11.5² +
      // 0.5² = 132.5, between 110.25 and 196, and belongs to the ring; x 20, y 15 has 20.5, just
      // over the dot's 20.25, and stays clear.
      bool ink = (r2 <= 14.0 * 14.0 && r2 >= 10.5 * 10.5) || r2 <= 4.5 * 4.5;
      // Only the alpha byte, the fourth of each pixel, is set, so the ink is opaque black on a
      // transparent ground. For x 1, y 2 the index is (2 * 32 + 1) * 4 + 3 = 263.
      if (ink) icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4 + 3)] = 255;
    }
  }
  return icon;
}

// Walks the entries depth first and passes over kinds other than submenus and plain items. The
// setter is a parameter because the application menu and the tray are relabelled through different
// calls. The first failure ends the walk; labels set before it stay changed.
core::Status apply_menu_labels(const std::vector<MenuEntry>& entries, const MenuLabels& labels,
                               const SetItemLabel& set_label) {
  for (const auto& entry : entries) {
    if (entry.kind == MenuEntry::Kind::Submenu) {
      if (auto applied = apply_menu_labels(entry.children, labels, set_label); !applied) return applied;
    } else if (entry.kind == MenuEntry::Kind::Item) {
      if (const std::string* label = label_for(labels, entry.id)) {
        if (auto set = set_label(entry.id, *label); !set) return set;
      }
    }
  }
  return core::ok();
}

namespace {

platform::MenuLanguage menu_language(bool english) {
  return english ? platform::MenuLanguage::English : platform::MenuLanguage::Chinese;
}

core::Status try_setup_app_menu(const RuntimePtr& rt) {
  auto menus = rt->services.menus;
  if (!menus) return core::fail("menus are not available on this platform");
  const bool english = read_shell_language_is_english(resolve_data_dir());
  auto entries = build_app_menu(build_app_menu_labels(english, rt->identity.product_name), rt->identity.product_name,
                                rt->identity.app_version);
  // The platform's own texts (the Linux form's Edit and Window items) are in
  // the same language as the shell's labels beside them.
  if (auto set = menus->set_standard_language(menu_language(english)); !set) return set;
  // The entries are shown first and moved into the state only afterwards, so a failure here leaves
  // no state behind.
  if (auto set = menus->set_application_menu(entries); !set) return set;
  // Kept only for a menu that exists, so that relabelling never trips over
  // items that were never shown.
  rt->states->manage(std::make_shared<AppMenuStandardItems>(AppMenuStandardItems{
      {std::string(kAboutId), std::string(kServicesId), std::string(kHideId), std::string(kHideOthersId)}}));
  rt->states->manage(std::make_shared<AppMenuState>(AppMenuState{std::move(entries)}));
  return core::ok();
}

core::Status try_setup_tray(const RuntimePtr& rt) {
  auto menus = rt->services.menus;
  if (!menus) return core::fail("menus are not available on this platform");
  auto entries = build_tray_menu(
      build_app_menu_labels(read_shell_language_is_english(resolve_data_dir()), rt->identity.product_name));
  platform::TrayDescription tray;
  tray.id = std::string(kTrayId);
  tray.icon = tray_icon_image();
  // Copied rather than moved, since the same entries go into StatusBarMenuState after `tray` has
  // been given away.
  tray.menu = entries;
  // The runtime holds the menu service, so a strong pointer in the tray's callback could keep the
  // runtime alive through its own service. Once the runtime is gone, a click does nothing.
  std::weak_ptr<ShellRuntime> weak = rt;
  tray.on_menu_event = [weak](const std::string& id) {
    if (auto strong = weak.lock()) handle_tray_menu_event(strong, id);
  };
  if (auto created = menus->create_tray(std::move(tray)); !created) return created;
  // Kept only for an icon that exists: relabelling a menu that never showed
  // would fail every language change.
  rt->states->manage(std::make_shared<StatusBarMenuState>(StatusBarMenuState{std::move(entries)}));
  return core::ok();
}

}  // namespace

// A failure ends here as a line on standard error; the caller learns nothing of it and carries on
// without the menu.
void setup_app_menu(const RuntimePtr& rt) {
  if (auto done = try_setup_app_menu(rt); !done) std::cerr << "Failed to setup app menu: " << done.error() << '\n';
}

void setup_tray(const RuntimePtr& rt) {
  if (auto done = try_setup_tray(rt); !done) std::cerr << "Failed to setup tray: " << done.error() << '\n';
}

// Ids without a page event, the two quit items among them, return before the window is touched.
void handle_tray_menu_event(const RuntimePtr& rt, std::string_view id) {
  std::string_view event;
  if (id == "quick_ask") {
    event = "memo:activate";
  } else if (id == "new_chat") {
    event = "memo:new_chat";
  } else if (id == "paste_context") {
    event = "memo:paste_context";
  } else {
    return;
  }
  // The window is brought up before the event goes out. The result of the emit is dropped, so a
  // failed delivery is silent.
  show_main_window(*rt->app);
  (void)rt->app->emit(event, nullptr);
}

// Anything but exactly "en" selects Chinese. The menus are relabelled first and the file is
// written last, so a failed relabelling leaves the stored language as it was, though labels
// already changed are not put back.
core::Result<core::JsonValue> set_shell_language(const RuntimePtr& rt, std::string_view lang) {
  bool english = lang == "en";
  MenuLabels labels = build_app_menu_labels(english, rt->identity.product_name);
  auto menus = rt->services.menus;
  // Both the platform's menu and the stored entries are needed; if either is absent, this step is
  // skipped without an error.
  if (menus && menus->has_application_menu()) {
    if (auto app_menu = rt->states->get<AppMenuState>()) {
      auto applied = apply_menu_labels(app_menu->entries, labels, [&](std::string_view id, std::string_view text) {
        return menus->set_item_label(id, text);
      });
      if (!applied) return core::fail(applied.error());
    }
  }
  if (auto standard = rt->states->get<AppMenuStandardItems>(); standard && menus) {
    // This order must match the ids stored by try_setup_app_menu: index 2 is "hide" there and the
    // hide text here. The limit of 4 in the loop keeps a longer id list from reading past these
    // texts.
    const std::string* texts[] = {&labels.about, &labels.services, &labels.hide, &labels.hide_others};
    for (std::size_t i = 0; i < standard->ids.size() && i < 4; ++i) {
      if (auto set = menus->set_item_label(standard->ids[i], *texts[i]); !set) return core::fail(set.error());
    }
    if (auto set = menus->set_standard_language(menu_language(english)); !set) return core::fail(set.error());
  }
  if (auto tray = rt->states->get<StatusBarMenuState>(); tray && menus) {
    auto applied = apply_menu_labels(tray->entries, labels, [&](std::string_view id, std::string_view text) {
      // Tray items are addressed by tray id and item id together, because "quit_app" and
      // "full_quit" also exist in the application menu.
      return menus->set_tray_item_label(kTrayId, id, text);
    });
    if (!applied) return core::fail(applied.error());
  }
  // A missing data folder is an error here, whereas reading the language takes it as Chinese.
  auto data_dir = resolve_data_dir();
  if (!data_dir) return core::fail(std::string(kShellLanguageDirUnavailable));
  if (auto written = write_shell_language(*data_dir, english); !written) return core::fail(written.error());
  return core::JsonValue(nullptr);
}

}  // namespace wendle
