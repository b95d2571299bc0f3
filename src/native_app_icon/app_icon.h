#pragma once
// The icon of an installed application as a PNG data URL, with the path of
// the application it came from. The application is named by its identifier
// or by a piece of its name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "platform/app_icons.h"

namespace wendle {

inline constexpr std::uint32_t kDefaultIconSize = 64;

// Absent means 64; anything else is clamped to 16..512.
double clamp_icon_size(std::optional<std::uint32_t> size);

struct AppIconAnswer {
  std::string data_url;  // "data:image/png;base64,..."
  std::string app_path;
};

// {"dataUrl","appPath"}, in that order.
core::JsonValue app_icon_json(const AppIconAnswer& answer);

// The first entry of the folders whose extension is exactly `extension` and
// whose lower-cased stem equals or contains the lower-cased query, folders in
// order and each in its listing order; subfolders are not entered.
std::optional<std::string> find_application_by_name(const platform::ApplicationFolders& folders,
                                                    std::string_view query);

// The blocking body: identifier first, then the search by name; the icon at
// the size (points, one pixel each here).
core::Result<AppIconAnswer> resolve_app_icon_data_url(platform::AppIcons& icons, const std::string& query,
                                                      double size);

}  // namespace wendle
