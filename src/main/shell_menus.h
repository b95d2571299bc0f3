#pragma once
// The application menu, the status-bar menu "main-tray" and their
// relabelling when the page changes the shell language.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "main/shell_language.h"
#include "main/shell_runtime.h"
#include "platform/menus.h"

namespace wendle {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kShellLanguageDirUnavailable = "shell language data directory unavailable";

// Managed once the application menu is set: its description, for relabelling.
struct AppMenuState {
  std::vector<platform::MenuEntry> entries;
};
// Managed once the application menu is set: the ids of the four labelled
// standard items, in the order About, Services, Hide, Hide Others.
struct AppMenuStandardItems {
  std::vector<std::string> ids;
};
// Managed once the status-bar icon exists.
struct StatusBarMenuState {
  std::vector<platform::MenuEntry> entries;
};

std::vector<platform::MenuEntry> build_app_menu(const MenuLabels& labels, std::string_view product_name,
                                                std::string_view version);
std::vector<platform::MenuEntry> build_tray_menu(const MenuLabels& labels);
// The stored 32 x 32 black glyph on a transparent ground.
platform::TrayIcon tray_icon_image();

// Sets the text of every ordinary item with one of the seven relabelled ids,
// depth first; the first failure ends the walk.
using SetItemLabel = std::function<core::Status(std::string_view id, std::string_view label)>;
core::Status apply_menu_labels(const std::vector<platform::MenuEntry>& entries, const MenuLabels& labels,
                               const SetItemLabel& set_label);

// Setup steps; each prints its own failure and never stops the setup.
void setup_app_menu(const RuntimePtr& rt);
void setup_tray(const RuntimePtr& rt);

// The status-bar handler: the three page-event items.
void handle_tray_menu_event(const RuntimePtr& rt, std::string_view id);

core::Result<core::JsonValue> set_shell_language(const RuntimePtr& rt, std::string_view lang);

}  // namespace wendle
