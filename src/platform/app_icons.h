#pragma once
// Installed applications and their icons, for turning an application into a
// PNG. On macOS an application is a bundle found by bundle identifier or in
// the application folders; on Linux it is a desktop entry, found by its id or
// in the XDG application folders, with its icon from the icon theme.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace platform {

struct ApplicationFolders {
  std::vector<std::string> folders;  // searched in this order, without subfolders
  std::string extension;             // what marks an application entry, e.g. "app" or "desktop"
};

class AppIcons {
 public:
  virtual ~AppIcons() = default;
  // The path of the application registered under this identifier, or none.
  virtual std::optional<std::string> application_for_identifier(std::string_view identifier) = 0;
  // The folders to search by name; none when they cannot be worked out.
  virtual std::optional<ApplicationFolders> application_folders() = 0;
  // The application's icon as a PNG file, `pixels` wide and high. Callable
  // from any thread.
  virtual core::Result<std::vector<std::uint8_t>> icon_png(const std::string& app_path, int pixels) = 0;
};

// Opens the settings pane named by a "x-apple.systempreferences:" URL with
// the system's own means; the error is the text the page receives.
class SettingsPanes {
 public:
  virtual ~SettingsPanes() = default;
  virtual core::Status open_pane(std::string_view url) = 0;
};

}  // namespace platform
