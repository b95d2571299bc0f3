#include "native_app_icon/app_icon.h"

#include <dirent.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>

#include "core/crypto.h"

namespace wendle {
namespace {

// Unicode lower case, one code point at a time; bytes that are not UTF-8
// stay as they are.
std::u32string lower_utf32(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC0 && c < 0xE0) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c < 0xF0) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c < 0xF8) len = 4, cp = c & 0x07;
    bool valid = len == 1 ? c < 0x80 : i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid) {
      out.push_back(0xDC00 | c);  // kept apart from every real character
      ++i;
      continue;
    }
    out.push_back(utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp);
    i += len;
  }
  return out;
}

}  // namespace

double clamp_icon_size(std::optional<std::uint32_t> size) {
  if (!size) return kDefaultIconSize;
  return static_cast<double>(std::clamp<std::uint32_t>(*size, 16, 512));
}

core::JsonValue app_icon_json(const AppIconAnswer& answer) {
  core::JsonValue out = core::JsonValue::object();
  out["dataUrl"] = answer.data_url;
  out["appPath"] = answer.app_path;
  return out;
}

std::optional<std::string> find_application_by_name(const platform::ApplicationFolders& folders,
                                                    std::string_view query) {
  const std::u32string wanted = lower_utf32(query);
  for (const std::string& folder : folders.folders) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;
    std::optional<std::string> found;
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      const auto dot = name.rfind('.');
      if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != folders.extension) continue;
      const std::u32string stem = lower_utf32(name.substr(0, dot));
      if (stem == wanted || stem.find(wanted) != std::u32string::npos) {
        found = folder + "/" + std::string(name);
        break;
      }
    }
    ::closedir(dir);
    if (found) return found;
  }
  return std::nullopt;
}

core::Result<AppIconAnswer> resolve_app_icon_data_url(platform::AppIcons& icons, const std::string& query,
                                                      double size) {
  // The desktop's lookups end a name at a NUL: another application than asked.
  if (query.find('\0') != std::string::npos) return core::fail("App icon query must not contain a NUL byte");
  std::optional<std::string> path = icons.application_for_identifier(query);
  if (!path) {
    if (auto folders = icons.application_folders()) path = find_application_by_name(*folders, query);
  }
  if (!path) return core::fail("App not found for query: {}", query);
  if (path->empty()) return core::fail("URL has no path");
  auto png = icons.icon_png(*path, static_cast<int>(std::lround(size)));
  WENDLE_TRY(png);
  return AppIconAnswer{"data:image/png;base64," + core::base64_encode(std::span<const std::uint8_t>(*png)), *path};
}

}  // namespace wendle
