// The real program on a virtual display, driven by the stand-in server's
// driver page in window "main": the halo and the picture-in-picture window
// open as real windows, load their pages, follow the pointer, let clicks
// through, and go away as the commands say.
#include <algorithm>
#include <thread>

#include "tests/main/setup/driver_program.h"

// Last: Xlib defines macros (Status, Bool) that clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#undef Status

namespace {

using namespace driver_program;
using testing_support::read_file;

constexpr int kScreenW = 1280, kScreenH = 900;
// An 8 x 8 red PNG.
constexpr const char* kRedPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGO4o6aGFTEMLQkAF/tKAS/fz4YAAAAASUVORK5CYII=";

struct XWin {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  std::size_t stack = 0;  // bottom to top
};

// A window listed a moment ago may be gone when it is asked about (the
// helper programs' own short-lived windows): Xlib's default handler would
// end the test for it, and the window simply drops out of the list.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The top-level windows in stacking order (no window manager: the GTK
// windows are the root's own children).
std::vector<XWin> top_windows() {
  std::vector<XWin> out;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return out;
  XSetErrorHandler(ignore_x_error);
  Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, root, &root, &parent, &kids, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy, kids[i], &a) || a.c_class == InputOnly) continue;
      out.push_back(XWin{kids[i], a.x, a.y, a.width, a.height, a.map_state == IsViewable, i});
    }
    if (kids) XFree(kids);
  }
  XCloseDisplay(dpy);
  return out;
}

std::optional<XWin> window_sized(int width, int height) {
  for (const auto& w : top_windows()) {
    if (w.width == width && w.height == height) return w;
  }
  return std::nullopt;
}

std::optional<XWin> main_window() {
  std::optional<XWin> best;
  for (const auto& w : top_windows()) {
    if (!w.viewable || w.width == kScreenW || w.width == 320 || w.width < 400) continue;
    if (!best || w.width * w.height > best->width * best->height) best = w;
  }
  return best;
}

// Rectangles of the window's input shape: none means every click passes.
int input_rectangles(Window w) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return -1;
  int event_base = 0, error_base = 0, count = -1, ordering = 0;
  if (XShapeQueryExtension(dpy, &event_base, &error_base)) {
    XRectangle* rects = XShapeGetRectangles(dpy, w, ShapeInput, &count, &ordering);
    if (rects) XFree(rects);
  }
  XCloseDisplay(dpy);
  return count;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The screen's pixel at (x, y), read from a fresh screenshot.
std::optional<Rgb> pixel(const fs::path& shot, int x, int y) {
  auto text = run_text(fmt::format("convert {} -format '%[fx:int(255*p{{{},{}}}.r)] %[fx:int(255*p{{{},{}}}.g)] "
                                   "%[fx:int(255*p{{{},{}}}.b)]' info: 2>/dev/null",
                                   shot.string(), x, y, x, y, x, y));
  Rgb c;
  if (std::sscanf(text.c_str(), "%d %d %d", &c.r, &c.g, &c.b) != 3) return std::nullopt;
  return c;
}

bool screenshot(const fs::path& shot) {
  return std::system(("import -window root " + shot.string() + " 2>/dev/null").c_str()) == 0;
}

bool greenish(const Rgb& c) { return c.g > 50 && c.g > c.r + 25 && c.g > c.b; }

// The shell's web content processes (the kernel cuts the name to 15 bytes).
std::vector<pid_t> web_processes(pid_t shell) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == shell && stat.substr(open + 1, close - open - 1) == "WebKitWebProces") {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

void xdotool(const std::string& args) { (void)std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }

class HaloProgram : public DriverProgram {
 protected:
  void start() { start_program(); }

  std::vector<nlohmann::json> notes(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(driver_ / "notes.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == kind) out.push_back(j);
    }
    return out;
  }
};

TEST_F(HaloProgram, HaloAndPictureInPictureWindowsLiveAsRealOverlays) {
  start();
  // The driver page answers once it has loaded in window "main".
  auto version = command("get_app_version");
  ASSERT_EQ(version["ok"], true) << version.dump() << "\n" << log();
  ASSERT_TRUE(eventually([] { return main_window().has_value(); }, 20s)) << log();
  const XWin main = *main_window();

  // --- The halo: a hidden full-screen overlay until its page has loaded.
  ASSERT_EQ(command("agent_halo_show")["ok"], true);
  std::optional<XWin> halo;
  ASSERT_TRUE(eventually([&] {
    halo = window_sized(kScreenW, kScreenH);
    return halo && halo->viewable;
  })) << log();
  EXPECT_EQ(halo->x, 0);
  EXPECT_EQ(halo->y, 0);
  EXPECT_EQ(input_rectangles(halo->id), 0) << "an empty input shape";
  EXPECT_GT(halo->stack, main_window()->stack) << "above window main";

  // It follows the pointer: the disc is drawn where the pointer is.
  const fs::path shot = dir_ / "screen.png";
  auto disc_at = [&](int x, int y) {
    if (!screenshot(shot)) return false;
    auto c = pixel(shot, x, y);
    return c && greenish(*c);
  };
  xdotool("mousemove 400 300");
  ASSERT_TRUE(eventually([&] { return disc_at(400, 300); }, 20s)) << "no halo under the pointer";
  xdotool("mousemove 900 600");
  ASSERT_TRUE(eventually([&] { return disc_at(900, 600) && !disc_at(400, 300); }, 20s)) << "the halo stayed behind";

  ASSERT_EQ(command("agent_halo_mode", {{"mode", "idle"}})["ok"], true);
  auto bad_mode = command("agent_halo_mode", {{"mode", "Idle"}});
  EXPECT_EQ(bad_mode["error"], "unknown halo mode: Idle");

  // A click on the halo's area reaches window main below it.
  const int cx = main.x + main.width / 2, cy = main.y + main.height / 2;
  xdotool(fmt::format("mousemove {} {} click 1", cx, cy));
  ASSERT_TRUE(eventually([&] { return !notes("click").empty(); }, 20s)) << "the click did not reach main";

  // Hidden, not gone: the window stays for the run.
  ASSERT_EQ(command("agent_halo_hide")["ok"], true);
  ASSERT_TRUE(eventually([&] {
    auto w = window_sized(kScreenW, kScreenH);
    return w && !w->viewable;
  })) << "the halo window is kept, unmapped";
  ASSERT_EQ(command("agent_halo_show")["ok"], true);
  ASSERT_TRUE(eventually([&] { return window_sized(kScreenW, kScreenH)->viewable; }));
  ASSERT_EQ(command("agent_halo_hide")["ok"], true);
  ASSERT_TRUE(eventually([&] { return !window_sized(kScreenW, kScreenH)->viewable; }));

  // --- The picture-in-picture card near the top-right corner, over main.
  ASSERT_EQ(command("pip_show")["ok"], true);
  std::optional<XWin> pip;
  ASSERT_TRUE(eventually([&] {
    pip = window_sized(320, 220);
    return pip && pip->viewable;
  })) << log();
  EXPECT_EQ(pip->x, kScreenW - 320 - 16);
  EXPECT_EQ(pip->y, 28);
  EXPECT_GT(input_rectangles(pip->id), 0) << "the card takes the pointer";

  // Frames and controls sent before the card's page has loaded go nowhere;
  // the page in main sends them again, as it does with every new frame.
  const nlohmann::json scope{{"conversationId", "c1"}, {"runId", "r1"}, {"agentId", "a1"}, {"surfaceSessionId", "s1"}};
  const nlohmann::json controls{{"version", 1},
                                {"scope", scope},
                                {"surface", "computer"},
                                {"state", "running"},
                                {"availableControls", {"pause", "takeover", "stop"}}};
  const int mid_x = pip->x + 160, mid_y = pip->y + 110;
  ASSERT_TRUE(eventually([&] {
    if (command("pip_frame", {{"dataUrl", kRedPng}})["ok"] != true) return false;
    if (command("pip_controls", {{"controls", controls}})["ok"] != true) return false;
    std::this_thread::sleep_for(300ms);  // one frame's paint; the loop bounds the wait
    if (!screenshot(shot)) return false;
    auto c = pixel(shot, mid_x, mid_y);
    return c && c->r > 150 && c->g < 90 && c->b < 90;
  }, 30s)) << "the frame did not reach the page";
  if (auto keep = core::env_get_nonempty("WENDLE_KEEP_SCREENSHOT")) {
    fs::copy_file(shot, *keep, fs::copy_options::overwrite_existing);
  }

  // The card's own command reaches every page as an event; main may not
  // send it itself.
  auto from_main = command("pip_control", {{"payload", {{"version", 1}, {"scope", scope}, {"action", "stop"}}}});
  EXPECT_EQ(from_main["ok"], false);
  EXPECT_EQ(from_main["error"], "Command pip_control not allowed by ACL");
  // "Stop" sits at the right end of the control bar along the bottom.
  xdotool(fmt::format("mousemove {} {} click 1", pip->x + 320 - 34, pip->y + 220 - 17));
  ASSERT_TRUE(eventually([&] { return !notes("event").empty(); }, 20s)) << "no surface-pip-control event";
  auto event = notes("event").front();
  EXPECT_EQ(event["event"], "surface-pip-control");
  EXPECT_EQ(event["payload"], (nlohmann::json{{"version", 1}, {"scope", scope}, {"action", "stop"}}));

  // Hiding destroys the card.
  ASSERT_EQ(command("pip_hide")["ok"], true);
  ASSERT_TRUE(eventually([&] { return !window_sized(320, 220).has_value(); })) << "the card is destroyed";
  EXPECT_TRUE(window_sized(kScreenW, kScreenH).has_value()) << "the halo lives on";
  EXPECT_EQ(log().find("Failed to initialize agent halo"), std::string::npos) << log();
}

// A halo hidden for a while gives up its page's process but keeps its
// window; the next show loads the page again and draws the disc.
TEST_F(HaloProgram, AHaloHiddenForAWhileEndsItsWebProcessAndDrawsAgainWhenShown) {
  start();
  ASSERT_EQ(command("get_app_version")["ok"], true) << log();
  const pid_t shell = shell_->pid();
  ASSERT_TRUE(eventually([&] { return !web_processes(shell).empty(); })) << log();
  xdotool("mousemove 500 400");
  ASSERT_EQ(command("agent_halo_show")["ok"], true);
  ASSERT_TRUE(eventually([] {
    auto halo = window_sized(kScreenW, kScreenH);
    return halo && halo->viewable;
  })) << log();
  const auto shown = web_processes(shell);
  ASSERT_GE(shown.size(), 2u) << "window main's and the halo's";

  ASSERT_EQ(command("agent_halo_hide")["ok"], true);
  // Half a minute and a pass of the hidden halo's check.
  ASSERT_TRUE(eventually([&] { return web_processes(shell).size() < shown.size(); }, 90s))
      << "the hidden halo kept its web process\n" << log();
  auto kept = window_sized(kScreenW, kScreenH);
  ASSERT_TRUE(kept.has_value()) << "the window stays";
  EXPECT_FALSE(kept->viewable);

  ASSERT_EQ(command("agent_halo_show")["ok"], true);
  const fs::path shot = dir_ / "screen.png";
  ASSERT_TRUE(eventually([&] {
    auto halo = window_sized(kScreenW, kScreenH);
    if (!halo || !halo->viewable || halo->id != kept->id || !screenshot(shot)) return false;
    auto c = pixel(shot, 500, 400);
    return c && greenish(*c);
  }, 30s)) << "no halo drawn after the show\n" << log();
  EXPECT_EQ(web_processes(shell).size(), shown.size());
  EXPECT_EQ(log().find("Failed to initialize agent halo"), std::string::npos) << log();
}

// When a web process dies, its page is loaded again: window "main" answers
// again, and the overlays keep their windows.
TEST_F(HaloProgram, CrashedWebProcessLoadsItsPageAgain) {
  start();
  auto version = command("get_app_version");
  ASSERT_EQ(version["ok"], true) << version.dump() << "\n" << log();
  const pid_t shell = shell_->pid();
  // Window main's process, started and running; one still being launched
  // (WebKit starts one ahead for the next view) must not be killed, for the
  // shell cannot tell that from a broken launch.
  const auto mains = web_processes(shell);
  ASSERT_GE(mains.size(), 1u) << "window main's web process";

  ASSERT_EQ(command("agent_halo_show")["ok"], true);
  ASSERT_TRUE(eventually([] {
    auto halo = window_sized(kScreenW, kScreenH);
    return halo && halo->viewable;
  })) << log();
  ASSERT_EQ(command("pip_show")["ok"], true);
  ASSERT_TRUE(eventually([] {
    auto pip = window_sized(320, 220);
    return pip && pip->viewable;
  })) << log();

  // Window main's process dies: the page comes back and answers again.
  const auto before = mains;
  for (pid_t p : before) ::kill(p, SIGKILL);
  ASSERT_TRUE(eventually([&] { return log().find("ended (crashed); reloading") != std::string::npos; })) << log();
  auto again = command("get_app_version");
  EXPECT_EQ(again["ok"], true) << again.dump() << "\n" << log();
  const auto after = web_processes(shell);
  EXPECT_FALSE(after.empty());
  for (pid_t p : after) EXPECT_EQ(std::count(before.begin(), before.end(), p), 0) << "a new process";
  EXPECT_TRUE(window_sized(kScreenW, kScreenH).has_value()) << "the halo keeps its window";
  EXPECT_TRUE(window_sized(320, 220).has_value()) << "the card keeps its window";
}

}  // namespace
