// The application-icon query as a page sends it, and the desktop entries the
// icon is read from, through the real Linux icons (GIO's desktop entries and
// GTK's icon theme) over a private data folder. The first byte picks the
// reader: the query text, or a desktop entry's text (its second byte the
// asked size).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "native_app_icon/app_icon.h"
#include "platform/linux/app_icons_gtk.h"

namespace {

namespace fs = std::filesystem;

struct DataFolder {
  fs::path root = fuzz::run_folder() / "icons";
  fs::path system = root / "share";
  fs::path user = root / "home" / "share";
  std::unique_ptr<platform::AppIcons> icons;

  DataFolder() {
    fs::create_directories(system / "applications");
    fs::create_directories(user / "applications");
    const auto entry = [](const fs::path& p, std::string_view name, std::string_view icon) {
      std::ofstream(p) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=true\nIcon=" << icon << "\n";
    };
    entry(system / "applications" / "org.example.Editor.desktop", "Editor", "text-editor");
    entry(system / "applications" / "Écrivain.desktop", "Écrivain", "application-x-executable");
    entry(user / "applications" / "notes.desktop", "Notes", "no-such-icon");
    std::ofstream(user / "applications" / "broken.desktop") << "not a desktop entry";
    // Read once, before GLib caches the folders.
    ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
    ::setenv("XDG_DATA_HOME", user.c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    icons = platform::linux_gtk::make_app_icons();
  }
};

DataFolder& folder() {
  static DataFolder f;
  return f;
}

bool inside(const std::string& path, const fs::path& dir) {
  return path.starts_with(dir.string() + "/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto& f = folder();
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 2) {
    case 0: {
      const std::string query(text);
      const auto answer = wendle::resolve_app_icon_data_url(*f.icons, query, wendle::clamp_icon_size(data[1] * 3u));
      if (answer) {
        FUZZ_CHECK(answer->data_url.starts_with("data:image/png;base64,"));
        FUZZ_CHECK(answer->app_path.ends_with(".desktop"));
        // Found by id or by name, always among the data folders' entries.
        FUZZ_CHECK(inside(answer->app_path, f.system / "applications") ||
                   inside(answer->app_path, f.user / "applications"));
      } else {
        FUZZ_CHECK(!answer.error().text().empty());
      }
      break;
    }
    case 1: {
      const fs::path entry = f.root / "fuzzed.desktop";
      std::ofstream(entry, std::ios::binary | std::ios::trunc) << text;
      const int pixels = static_cast<int>(wendle::clamp_icon_size(data[1] * 3u));
      const auto png = f.icons->icon_png(entry.string(), pixels);
      if (png) {
        FUZZ_CHECK(png->size() > 8 && (*png)[0] == 0x89 && (*png)[1] == 'P' && (*png)[2] == 'N' && (*png)[3] == 'G');
      } else {
        FUZZ_CHECK(!png.error().text().empty());
      }
      break;
    }
  }
  return 0;
}
