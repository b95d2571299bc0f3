// Application icons: the search by name over application folders, the size
// rule, the data URL, and the Linux form on a desktop entry and icon that the
// install script guarantees (ImageMagick's "display-im6.q16").
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/crypto.h"
#include "core/env.h"
#include "native_app_icon/app_icon.h"
#include "platform/linux/app_icons_gtk.h"
#include "platform/sim/sim_app_icons.h"
#include "tests/support/temp_dir.h"

namespace wendle {
namespace {

namespace fs = std::filesystem;

// Width and height from a PNG file's header.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<std::uint8_t>& png) {
  // These are the eight fixed bytes that open a PNG file.
  static const std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The 24 bytes are 8 of signature, 4 of chunk length, 4 of chunk type, and 4 each for width and
  // height. The length test comes first because std::equal reads eight bytes from png without a
  // bound of its own.
  if (png.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin())) return std::nullopt;
  // The first chunk's type follows the signature and the chunk length, so it starts at 8 + 4 = 12.
  if (std::string(png.begin() + 12, png.begin() + 16) != "IHDR") return std::nullopt;
  // PNG stores integers with the high byte first: 00 00 02 00 reads as 512. Each byte is widened
  // to 32 unsigned bits before the shift, so a high byte of 0x80 or more does not land in the sign
  // bit of an int.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
           std::uint32_t(png[at + 3]);
  };
  // The second read covers bytes 20 to 23, the last ones the length test vouches for.
  return std::pair{be32(16), be32(20)};
}

// The helper returns a value, so it uses EXPECT, as ASSERT needs a void function. Bytes that fail
// to decode come back empty, and png_size then gives nullopt for them.
std::vector<std::uint8_t> decode_data_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  auto bytes = core::base64_decode(url.substr(prefix.size()));
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Values outside 16 to 512 move to the nearer bound, so 8 becomes 16 and 4096 becomes 512. A value
// inside is kept as it is, so 100 is not rounded to a common icon size.
TEST(AppIcon, SizeIsClampedAndDefaultsTo64) {
  EXPECT_EQ(clamp_icon_size(std::nullopt), 64.0);
  EXPECT_EQ(clamp_icon_size(8), 16.0);
  EXPECT_EQ(clamp_icon_size(16), 16.0);
  EXPECT_EQ(clamp_icon_size(100), 100.0);
  EXPECT_EQ(clamp_icon_size(4096), 512.0);
}

TEST(AppIcon, SearchByNameTakesTheFirstMatchOfTheFirstFolder) {
  testing_support::TempDir dir;
  const fs::path system = dir / "Applications";
  const fs::path user = dir / "home/Applications";
  for (const auto& f : {system, user, system / "Utilities"}) fs::create_directories(f);
  for (const fs::path& p : {system / "Safari.app", system / "Notes.APP", system / "Utilities/Terminal.app",
                            system / ".app", user / "Calculator.app", user / "Ümlaut Tool.app"})
    fs::create_directories(p);
  // A plain file with another extension, so that "readme" has a name to match and must still find
  // nothing.
  std::ofstream(system / "README.txt") << "x";
  // The order of this list is the search order, and the extension is given without its dot.
  const platform::ApplicationFolders folders{{system.string(), user.string()}, "app"};

  struct Case {
    std::string query;
    std::optional<fs::path> found;
  } cases[] = {
      {"safari", system / "Safari.app"},
      {"SAF", system / "Safari.app"},
      {"calc", user / "Calculator.app"},
      {"ümlaut", user / "Ümlaut Tool.app"},
      {"notes", std::nullopt},     // upper-case extension does not count
      {"terminal", std::nullopt},  // subfolders are not entered
      {"readme", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = find_application_by_name(folders, c.query);
    // Stopping here on a mismatch makes it sound to dereference c.found below: when found holds a
    // path, c.found does too.
    ASSERT_EQ(found.has_value(), c.found.has_value()) << found.value_or("");
    if (found) {
      EXPECT_EQ(*found, c.found->string());
    }
  }
  // A match in the first folder wins over one in the second.
  fs::create_directories(system / "Calculator Pro.app");
  // Both folders now hold a match. The longer "Calculator Pro" in the first beats the exact
  // "Calculator" in the second, so folder order outranks closeness of name. The folder is made
  // after the loop because "calc" there expects the user's copy.
  EXPECT_EQ(find_application_by_name(folders, "calculator"), (system / "Calculator Pro.app").string());
  // Missing folders are skipped.
  EXPECT_EQ(find_application_by_name({{(dir / "none").string(), user.string()}, "app"}, "calc"),
            (user / "Calculator.app").string());
}

TEST(AppIcon, IdentifierFirstThenNameAndTheAnswerShape) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "Applications/Mail.app");
  platform::sim::SimAppIcons icons;
  // The registered path differs from the Mail.app on disk, so app_path shows whether the
  // identifier or the name search answered.
  icons.register_identifier("com.apple.mail", "/System/Applications/Mail.app");
  icons.set_folders(platform::ApplicationFolders{{(dir / "Applications").string()}, "app"});
  // Four bytes are enough because the simulated icon is encoded without being parsed; they become
  // "iVBORw==" in the answer below.
  icons.set_icon({0x89, 'P', 'N', 'G'});

  auto by_id = resolve_app_icon_data_url(icons, "com.apple.mail", 32.0);
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ(app_icon_json(*by_id).dump(),
            R"({"dataUrl":"data:image/png;base64,iVBORw==","appPath":"/System/Applications/Mail.app"})");
  auto by_name = resolve_app_icon_data_url(icons, "MAIL", 512.0);
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_EQ(by_name->app_path, (dir / "Applications/Mail.app").string());
  EXPECT_EQ(icons.icon_requests().back(), (std::pair<std::string, int>{(dir / "Applications/Mail.app").string(), 512}));

  // Counted before the bad query, so the check after it shows that the query was refused before an
  // icon was requested.
  const auto requests = icons.icon_requests().size();
  // The explicit length of 16 keeps the NUL and the "x" after the 14 letters. Without it the
  // string would end at the NUL and be the registered identifier, which resolves.
  EXPECT_EQ(resolve_app_icon_data_url(icons, std::string("com.apple.mail\0x", 16), 64.0).error().text(),
            "App icon query must not contain a NUL byte");
  EXPECT_EQ(icons.icon_requests().size(), requests);
  auto unknown = resolve_app_icon_data_url(icons, "No Such App", 64.0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "App not found for query: No Such App");
  icons.set_folders(std::nullopt);  // HOME unusable: nothing searched
  EXPECT_EQ(resolve_app_icon_data_url(icons, "mail", 64.0).error().text(), "App not found for query: mail");
  // The folders are put back so that "mail" is found again and the error comes from the icon step,
  // not from the search.
  icons.set_folders(platform::ApplicationFolders{{(dir / "Applications").string()}, "app"});
  icons.set_icon({}, "PNG representation failed");
  EXPECT_EQ(resolve_app_icon_data_url(icons, "mail", 64.0).error().text(), "PNG representation failed");
}

// The real desktop entry and theme icon of ImageMagick's viewer.
TEST(AppIconLinux, KnownApplicationIconDecodesAtTheAskedSize) {
  auto icons = platform::linux_gtk::make_app_icons();
  for (double size : {16.0, 64.0, 100.0, 512.0}) {
    SCOPED_TRACE(size);
    // The first query is the entry's file name without ".desktop"; the second is only part of it
    // and in the other case. Both must lead to the same entry.
    for (const std::string query : {"display-im6.q16", "DISPLAY-IM6"}) {
      auto answer = resolve_app_icon_data_url(*icons, query, size);
      ASSERT_TRUE(answer) << query << ": " << answer.error();
      EXPECT_EQ(answer->app_path, "/usr/share/applications/display-im6.q16.desktop");
      const auto png = decode_data_url(answer->data_url);
      auto dims = png_size(png);
      ASSERT_TRUE(dims);
      // The dimensions below would also hold for a blank canvas, so the largest size is checked
      // for content as well.
      if (size == 512.0) {
        // An empty square of this size compresses to a few kilobytes.
        EXPECT_GT(png.size(), 20'000u) << "the icon was not drawn";
      }
      EXPECT_EQ(dims->first, static_cast<std::uint32_t>(size));
      EXPECT_EQ(dims->second, static_cast<std::uint32_t>(size));
    }
  }
  auto unknown = resolve_app_icon_data_url(*icons, "no-such-application-xyz", 64.0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "App not found for query: no-such-application-xyz");
}

// The user's own entries come after the system's and are found by name.
TEST(AppIconLinux, UserEntriesAreFoundByName) {
  testing_support::TempDir dir;
  const fs::path apps = dir / "data/applications";
  fs::create_directories(apps);
  std::ofstream(apps / "wendle-probe-viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Probe\nExec=true\nIcon=display-im6.q16\n";
  // Kept as an optional, so that a variable that was unset is later unset again, not left as an
  // empty string.
  const auto saved = core::env_get("XDG_DATA_HOME");
  // User entries are looked for in the "applications" folder under this path. The variable stays
  // set from before the icons object is made until the answer is in.
  core::env_set("XDG_DATA_HOME", (dir / "data").string());
  auto icons = platform::linux_gtk::make_app_icons();
  // The query matches part of the file name "wendle-probe-viewer"; the entry's Name is just
  // "Probe" and does not contain it.
  auto answer = resolve_app_icon_data_url(*icons, "Probe-Viewer", 48.0);
  // Restored before the ASSERT below, which leaves the test at once on failure and would otherwise
  // pass the changed variable on to later tests.
  if (saved) core::env_set("XDG_DATA_HOME", *saved);
  else core::env_unset("XDG_DATA_HOME");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->app_path, (apps / "wendle-probe-viewer.desktop").string());
  EXPECT_EQ(png_size(decode_data_url(answer->data_url)), (std::pair<std::uint32_t, std::uint32_t>{48, 48}));
}

// A named pipe or a device as a user's desktop entry, or as the icon file an
// entry names, gives a clear error at once: nothing waits on it, whether the
// entry is found by its id or by name.
TEST(AppIconLinux, APipeOrADeviceAsAnEntryOrItsIconIsAnErrorAtOnce) {
  testing_support::TempDir dir;
  const fs::path apps = dir / "data/applications";
  fs::create_directories(apps);
  // A plain blocking open of a pipe for reading waits for a writer, and none ever comes here, so a
  // lookup that simply opened the entry would hang.
  ASSERT_EQ(::mkfifo((apps / "wendle-probe-pipe.desktop").c_str(), 0600), 0);
  // Reading /dev/zero never reaches an end. It is placed behind a link, so the file type must be
  // judged by the target, while the expected error names the link.
  fs::create_symlink("/dev/zero", apps / "wendle-probe-zero.desktop");
  ASSERT_EQ(::mkfifo((dir / "icon.png").c_str(), 0600), 0);
  std::ofstream(apps / "wendle-probe-piped-icon.desktop")
      << "[Desktop Entry]\nType=Application\nName=Piped\nExec=true\nIcon=" << (dir / "icon.png").string() << "\n";
  fs::create_symlink("/dev/zero", dir / "zero.png");
  std::ofstream(apps / "wendle-probe-zero-icon.desktop")
      << "[Desktop Entry]\nType=Application\nName=Zeros\nExec=true\nIcon=" << (dir / "zero.png").string() << "\n";
  const auto saved = core::env_get("XDG_DATA_HOME");
  core::env_set("XDG_DATA_HOME", (dir / "data").string());
  auto icons = platform::linux_gtk::make_app_icons();
  const std::string entry_pipe = (apps / "wendle-probe-pipe.desktop").string() + " is a named pipe, not a regular file";
  const std::string entry_zero = (apps / "wendle-probe-zero.desktop").string() + " is a device, not a regular file";
  // A bad icon file is reported with both paths, the entry's first and then the icon's, while a
  // bad entry is reported by its own path alone.
  const std::string icon_pipe = "Icon of " + (apps / "wendle-probe-piped-icon.desktop").string() +
                                " could not be loaded: " + (dir / "icon.png").string() +
                                " is a named pipe, not a regular file";
  const std::string icon_zero = "Icon of " + (apps / "wendle-probe-zero-icon.desktop").string() +
                                " could not be loaded: " + (dir / "zero.png").string() + " is a device, not a regular file";
  // The pipe is asked for with and without ".desktop", and "probe-piped-icon" is only part of a
  // file name, so it can be found by name but not by id.
  const std::pair<std::string, std::string> cases[] = {
      {"wendle-probe-pipe", entry_pipe},        {"wendle-probe-pipe.desktop", entry_pipe},
      {"wendle-probe-zero", entry_zero},        {"probe-piped-icon", icon_pipe},
      {"wendle-probe-piped-icon", icon_pipe},   {"wendle-probe-zero-icon", icon_zero},
  };
  for (const auto& [query, error] : cases) {
    SCOPED_TRACE(query);
    auto answer = resolve_app_icon_data_url(*icons, query, 48.0);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), error);
  }
  // The entries beside them still answer.
  std::ofstream(apps / "wendle-probe-viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Probe\nExec=true\nIcon=display-im6.q16\n";
  // The same icons object must find an entry written after it was created and after the failed
  // lookups.
  auto viewer = resolve_app_icon_data_url(*icons, "wendle-probe-viewer", 48.0);
  if (saved) core::env_set("XDG_DATA_HOME", *saved);
  else core::env_unset("XDG_DATA_HOME");
  ASSERT_TRUE(viewer) << viewer.error();
  EXPECT_EQ(png_size(decode_data_url(viewer->data_url)), (std::pair<std::uint32_t, std::uint32_t>{48, 48}));
}

}  // namespace
}  // namespace wendle
