// Screenshots: the permission gate, the file and format rules, the folder
// confinement of page paths, and the screencapture program's arguments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "core/fd.h"
#include "core/program_paths.h"
#include "native_desktop/frontmost_macos.h"
#include "native_desktop/screenshot_capture.h"
#include "platform/sim/permission_probes_sim.h"
#include "platform/sim/sim_desktop_context.h"
#include "tests/native_desktop/stand_in.h"

namespace wendle::native_desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::IsolatedHome;
using testing_support::TempDir;

// The capture wrote `written`, a new file in a folder of its own beside
// `target`, which took the name once whole; nothing of it is left beside.
::testing::AssertionResult written_beside(const std::string& written, const fs::path& target) {
  const fs::path fresh(written);
  if (fresh.filename() != target.filename() || fresh.parent_path().parent_path() != target.parent_path() ||
      !fresh.parent_path().filename().string().starts_with(".new-")) {
    return ::testing::AssertionFailure() << written << " is not a new file beside " << target;
  }
  if (fs::exists(fresh.parent_path())) return ::testing::AssertionFailure() << fresh.parent_path() << " is left";
  return ::testing::AssertionSuccess();
}

struct Rig {
  IsolatedHome home;
  platform::sim::SimDesktopContext desktop;
  platform::sim::PermissionProbesSim permissions;
  ScreenRecordingRequestFlag flag;
  core::FakeClock clock{1'750'000'000'000};

  Rig() { permissions.screen_capture_access = true; }
  fs::path shots() const { return home.root() / "data" / "native-desktop" / "screenshots"; }
  core::Result<core::JsonValue> command(std::optional<std::string> path, std::optional<bool> silent = std::nullopt) {
    return desktop_capture_screenshot(desktop, permissions, {}, path, silent, flag, clock);
  }
  int count(std::string_view call) const {
    int n = 0;
    for (const auto& c : permissions.calls()) n += c == call;
    return n;
  }
};

TEST(Screenshots, DefaultFileIsASilentJpegInTheScreenshotsFolder) {
  Rig rig;
  auto answer = rig.command(std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  const fs::path expected = rig.shots() / "native_screenshot_1750000000000.jpg";
  EXPECT_EQ(answer->dump(), core::JsonValue({{"path", expected.string()},
                                             {"bytes", std::string("stand-in screenshot").size()},
                                             {"capturedAtMs", 1750000000000}})
                                .dump());
  const auto captures = rig.desktop.captures();
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_TRUE(written_beside(captures[0].path, expected));
  EXPECT_EQ(captures[0].format, platform::ImageFormat::jpeg);
  EXPECT_TRUE(captures[0].silent);
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Screenshots, PermissionDeniedAsksTheSystemOnce) {
  Rig rig;
  rig.permissions.screen_capture_access = false;
  auto first = rig.command(std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(),
            "Screen Recording permission not granted. A permission dialog should appear \u2014 please allow it and "
            "restart the app.");
  auto second = rig.command(std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "Screen Recording permission not granted. Enable in System Settings > Privacy > Screen Recording, then "
            "restart the app.");
  EXPECT_EQ(rig.count("preflight_screen_capture_access"), 2);
  EXPECT_EQ(rig.count("request_screen_capture_access"), 1);
  EXPECT_TRUE(rig.desktop.captures().empty());

  // Granted later: the next capture goes on, flag or no flag.
  rig.permissions.screen_capture_access = true;
  EXPECT_TRUE(rig.command(std::nullopt));
  EXPECT_EQ(rig.count("request_screen_capture_access"), 1);
}

TEST(Screenshots, RequestGrantedOnTheFirstAskCaptures) {
  Rig rig;
  rig.permissions.screen_capture_access = false;
  rig.permissions.requests_grant = true;
  EXPECT_TRUE(rig.command(std::nullopt));
  EXPECT_EQ(rig.desktop.captures().size(), 1u);
}

TEST(Screenshots, OutputPathConfinementTable) {
  Rig rig;
  ASSERT_TRUE(ensure_screenshot_dir());
  const fs::path outside = rig.home.root() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, rig.shots() / "escape");
  // Links that lead nowhere yet: writing through one would create its target.
  fs::create_symlink(outside / "k.png", rig.shots() / "dangling.png");
  fs::create_directory_symlink(outside / "later", rig.shots() / "dangling-dir");
  fs::create_symlink(rig.shots() / "a.png", rig.shots() / "to-a.png");
  // Names someone else put there: a pipe would hold the capture in open(),
  // and writing through a second link would replace a file outside.
  ASSERT_EQ(::mkfifo((rig.shots() / "pipe.png").c_str(), 0600), 0);
  const core::UniqueFd pipe_reader(::open((rig.shots() / "pipe.png").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  testing_support::write_file(outside / "kept.png", "kept");
  ::chmod((outside / "kept.png").c_str(), 0644);
  fs::create_hard_link(outside / "kept.png", rig.shots() / "linked.png");
  fs::create_directories(rig.shots() / "folder.png");
  const auto not_ours = [&](std::string name) {
    return "Screenshot was not written: " + (rig.shots() / name).string() + " is not a file of ours";
  };
  const std::string nul_error = "Screenshot output path must not contain a NUL byte";
  struct Case {
    std::string requested;
    std::optional<std::string> written;  // relative to the screenshots folder; none: refused
    platform::ImageFormat format = platform::ImageFormat::png;
    std::optional<std::string> error;  // none: the confinement text
  };
  const std::vector<Case> cases = {
      {"a.png", "a.png"},
      {"day/two/b.png", "day/two/b.png"},
      {(rig.shots() / "c.jpeg").string(), "c.jpeg", platform::ImageFormat::jpeg},
      {"d.JPG", "d.JPG"},
      {"-x.jpg", "-x.jpg", platform::ImageFormat::jpeg},
      {"sub/../e.jpg", "e.jpg", platform::ImageFormat::jpeg},
      {"../f.png", std::nullopt},
      {"sub/../../g.png", std::nullopt},
      {(outside / "h.png").string(), std::nullopt},
      {"/tmp/i.png", std::nullopt},
      {"escape/j.png", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"dangling.png", std::nullopt},
      {(rig.shots() / "dangling.png").string(), std::nullopt},
      {"dangling-dir/l.png", std::nullopt},
      {"to-a.png", "a.png"},
      {std::string("nul.png\0.jpg", 12), std::nullopt, platform::ImageFormat::png, nul_error},
      {std::string("sub/\0/../m.png", 14), std::nullopt, platform::ImageFormat::png, nul_error},
      {"pipe.png", std::nullopt, platform::ImageFormat::png, not_ours("pipe.png")},
      {"linked.png", std::nullopt, platform::ImageFormat::png, not_ours("linked.png")},
      {(rig.shots() / "linked.png").string(), std::nullopt, platform::ImageFormat::png, not_ours("linked.png")},
      {"folder.png", std::nullopt, platform::ImageFormat::png, not_ours("folder.png")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const auto before = rig.desktop.captures().size();
    auto answer = rig.command(c.requested, false);
    if (!c.written) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), c.error.value_or("Screenshot output path must be inside " + rig.shots().string() +
                                                 ": " + c.requested));
      EXPECT_EQ(rig.desktop.captures().size(), before);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    const fs::path expected = rig.shots() / *c.written;
    EXPECT_EQ((*answer)["path"], expected.string());
    const auto captures = rig.desktop.captures();
    ASSERT_EQ(captures.size(), before + 1);
    EXPECT_TRUE(written_beside(captures.back().path, expected));
    EXPECT_EQ(captures.back().path.front(), '/');
    EXPECT_EQ(captures.back().format, c.format);
    EXPECT_FALSE(captures.back().silent);
    EXPECT_EQ(testing_support::read_file(expected), "stand-in screenshot");
  }
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside), fs::directory_iterator()),
            std::vector<fs::path>{outside / "kept.png"});
  EXPECT_EQ(testing_support::read_file(outside / "kept.png"), "kept");
  struct stat kept {};
  ASSERT_EQ(::stat((outside / "kept.png").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 0777, 0644u);
  EXPECT_TRUE(fs::is_fifo(rig.shots() / "pipe.png"));
  EXPECT_FALSE(fs::exists(rig.shots() / "nul.png"));
}

TEST(Screenshots, ScreencaptureArgumentsAndMissingFile) {
  Rig rig;
  TempDir bin;
  const auto script = bin / "screencapture";
  // Writes the last argument (the path) unless told to write nothing.
  testing_support::write_file(script,
                              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$0.log\"\n"
                              "for last in \"$@\"; do :; done\n"
                              "case \"$last\" in *nothing*) exit 0;; *) printf 'IMG' > \"$last\";; esac\n");
  ::chmod(script.c_str(), 0755);
  core::ScopedProgramPath screencapture("screencapture", script.string());
  auto macos = make_macos_desktop_context();

  const fs::path nested = rig.shots() / "one" / "two" / "shot.png";
  auto loud = capture_screen_to_file(*macos, rig.permissions, nested, false, rig.flag, rig.clock);
  ASSERT_TRUE(loud) << loud.error();
  EXPECT_EQ(loud->bytes, 3u);
  const fs::path jpeg = rig.shots() / "shot.jpeg";
  ASSERT_TRUE(capture_screen_to_file(*macos, rig.permissions, jpeg, true, rig.flag, rig.clock));
  std::istringstream log(testing_support::read_file(bin / "screencapture.log"));
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  ASSERT_TRUE(line.starts_with("-t png ")) << line;
  EXPECT_TRUE(written_beside(line.substr(7), nested));
  ASSERT_TRUE(std::getline(log, line));
  ASSERT_TRUE(line.starts_with("-x -t jpg ")) << line;
  EXPECT_TRUE(written_beside(line.substr(10), jpeg));
  EXPECT_FALSE(std::getline(log, line)) << line;
  EXPECT_EQ(testing_support::read_file(nested), "IMG");

  auto none = capture_screen_to_file(*macos, rig.permissions, rig.shots() / "nothing.jpg", true, rig.flag, rig.clock);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Screenshot was not written: No such file or directory");

  testing_support::write_file(script, "#!/bin/sh\necho 'could not create image from display' >&2\nexit 1\n");
  auto failed = capture_screen_to_file(*macos, rig.permissions, rig.shots() / "x.png", true, rig.flag, rig.clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "could not create image from display");
}

TEST(Screenshots, UncreatableFolderIsReported) {
  Rig rig;
  TempDir dir;
  testing_support::write_file(dir / "file", "x");
  auto failed = capture_screen_to_file(rig.desktop, rig.permissions, dir / "file" / "sub" / "a.png", true, rig.flag);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Failed to create screenshot directory: Not a directory");
}

}  // namespace
}  // namespace wendle::native_desktop
