// The X11 form of the desktop context on a virtual display: test windows of
// our own, focused the way a user or a window manager would focus them.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/runner.h"
#include "native_desktop/frontmost_context.h"
#include "native_desktop/screenshot_capture.h"
#include "platform/linux/desktop_context_x11.h"
#include "platform/linux/desktop_services.h"
#include "tests/support/temp_dir.h"

namespace wendle::native_desktop {
namespace {

namespace fs = std::filesystem;

class Display {
 public:
  Display() {
    int screen_number = 0;
    c_ = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("no X display");
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    screen_ = it.data;
  }
  ~Display() { xcb_disconnect(c_); }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  }

  // A mapped top-level window filled with `pixel`, named and classed.
  xcb_window_t window(std::string_view title, std::string_view instance, std::string_view cls, std::uint32_t pixel,
                      std::int16_t x = 100, std::int16_t y = 100) {
    const xcb_window_t w = xcb_generate_id(c_);
    const std::uint32_t values[] = {pixel};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, x, y, 200, 150, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    set(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "legacy name");
    set(w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), title);
    std::string wm_class = std::string(instance) + '\0' + std::string(cls) + '\0';
    set(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c_, w);
    xcb_flush(c_);
    wait_viewable(w);
    return w;
  }

  void set(xcb_window_t w, xcb_atom_t name, xcb_atom_t type, std::string_view value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, name, type, 8, static_cast<std::uint32_t>(value.size()),
                        value.data());
    xcb_flush(c_);
  }

  void set_active(xcb_window_t w) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                        &w);
    xcb_aux_sync();
  }

  void wait_viewable(xcb_window_t w) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
      const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(attrs);
      if (viewable) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("window never became viewable");
  }

  // A bare window: no title, class or pid; mapped unless asked otherwise.
  xcb_window_t raw_window(xcb_window_t parent, std::uint16_t window_class, bool map, std::int16_t x = 600,
                          std::int16_t y = 100) {
    const xcb_window_t w = xcb_generate_id(c_);
    xcb_create_window(c_, window_class == XCB_WINDOW_CLASS_INPUT_ONLY ? 0 : XCB_COPY_FROM_PARENT, w,
                      parent ? parent : screen_->root, x, y, 150, 100, 0, window_class, screen_->root_visual, 0,
                      nullptr);
    if (map) {
      xcb_map_window(c_, w);
      xcb_flush(c_);
      if (window_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) wait_viewable(w);
    }
    xcb_aux_sync();
    return w;
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    xcb_aux_sync();
  }
  void set_root_window(const char* name, xcb_window_t value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, atom(name), XCB_ATOM_WINDOW, 32, 1, &value);
    xcb_aux_sync();
  }
  void name_itself_wm_check(xcb_window_t w) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 32, 1, &w);
    xcb_aux_sync();
  }
  void forget_root(const char* name) {
    xcb_delete_property(c_, screen_->root, atom(name));
    xcb_aux_sync();
  }
  void focus_pointer_root() {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
    xcb_aux_sync();
  }

  int width() const { return screen_->width_in_pixels; }
  int height() const { return screen_->height_in_pixels; }

 private:
  void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

void focus_with_xdotool(xcb_window_t w) {
  auto run = core::run_command_with_timeout("xdotool", {"windowfocus", "--sync", std::to_string(w)}, 30);
  ASSERT_TRUE(run) << run.error();
}

std::unique_ptr<platform::DesktopContext> linux_form(const fs::path& power_dir) {
  platform::linux_gtk::X11DesktopContextOptions options;
  options.power_supply_dir = power_dir;
  options.ask_logind = false;
  return platform::linux_gtk::make_x11_desktop_context(options);
}

std::string own_process_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The workspace's tasks for the main thread, run where they are posted.
platform::linux_gtk::MainThread inline_main_thread() {
  platform::linux_gtk::MainThread main;
  main.is_current = [] { return true; };
  main.post = [](std::function<void()> task) {
    task();
    return core::ok();
  };
  return main;
}

fs::path temp_root() {
  const char* tmp = std::getenv("WENDLE_TEST_TMP");
  return tmp ? fs::path(tmp) : fs::temp_directory_path();
}

TEST(DesktopX11, FocusedWindowWithoutWindowManager) {
  testing_support::write_file(fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / "wendle-probe.desktop",
                              "[Desktop Entry]\nType=Application\nName=Wendle Probe\nExec=true\n");
  const fs::path power = temp_root() / "power";
  testing_support::write_file(power / "AC" / "type", "Mains\n");
  testing_support::write_file(power / "AC" / "online", "1\n");
  Display display;
  const xcb_window_t listed = display.window("Quarterly report \xE2\x80\x94 Draft", "wendle-probe", "Wendle-probe", 0x0000ff);
  const xcb_window_t plain = display.window("Scratch", "scratch", "Scratchpad", 0x00ff00, 400, 300);

  focus_with_xdotool(listed);
  auto desktop = linux_form(power);
  auto context = gather_frontmost_context(*desktop, true);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->platform, "linux");
  EXPECT_EQ(context->appName, "Wendle Probe");
  EXPECT_EQ(context->bundleId, "wendle-probe");
  EXPECT_EQ(context->windowTitle, "Quarterly report \xE2\x80\x94 Draft");
  EXPECT_EQ(context->browserUrl, std::nullopt);
  EXPECT_EQ(context->documentPath, std::nullopt);
  EXPECT_EQ(context->sessionState, "active");
  ASSERT_TRUE(context->idleSeconds);
  EXPECT_LT(*context->idleSeconds, 3600u);
  EXPECT_EQ(context->powerSource, "ac");
  EXPECT_EQ(context->onAcPower, true);

  focus_with_xdotool(plain);
  auto second = gather_frontmost_context(*desktop, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->windowTitle, "Scratch");
  EXPECT_EQ(second->appName, own_process_name());  // no desktop entry: the process's name
  EXPECT_EQ(second->bundleId, "Scratchpad");

  // The shell's own windows go by the name its menus give it, entry or not.
  platform::linux_gtk::X11DesktopContextOptions own;
  own.power_supply_dir = power;
  own.ask_logind = false;
  own.own_name = "Tolvane";
  auto shell = platform::linux_gtk::make_x11_desktop_context(own);
  for (const xcb_window_t w : {plain, listed}) {
    focus_with_xdotool(w);
    auto shown = gather_frontmost_context(*shell, false);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->appName, "Tolvane");
  }
}

TEST(DesktopX11, ActiveWindowSetByWindowManager) {
  Display display;
  const xcb_window_t focused = display.window("Has the focus", "one", "One", 0xff0000);
  const xcb_window_t active = display.window("Announced active", "two", "Two", 0x00ff00, 400, 300);
  focus_with_xdotool(focused);
  display.set_active(active);
  auto desktop = linux_form(temp_root() / "no-power");
  auto context = gather_frontmost_context(*desktop, false);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->windowTitle, "Announced active");
  EXPECT_EQ(context->bundleId, "Two");
  EXPECT_EQ(context->powerSource, std::nullopt);

  // A legacy title only: WM_NAME in Latin-1.
  display.set(active, display.atom("_NET_WM_NAME"), display.atom("UTF8_STRING"), "");
  display.set(active, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "caf\xE9");
  auto legacy = gather_frontmost_context(*desktop, false);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->windowTitle, "caf\xC3\xA9");
}

// A window manager that has quit leaves _NET_ACTIVE_WINDOW, and the name of
// its check window, on the root: neither follows the focus any more.
TEST(DesktopX11, ActiveWindowLeftByAGoneWindowManagerIsNotTrusted) {
  Display display;
  const xcb_window_t focused = display.window("Has the focus", "focused", "Focused", 0xff0000);
  const xcb_window_t announced = display.window("Announced", "announced", "Announced", 0x00ff00, 400, 300);
  auto desktop = linux_form(temp_root() / "no-power");
  const auto front_class = [&]() -> std::string {
    auto context = gather_frontmost_context(*desktop, false);
    return context ? context->bundleId.value_or("") : "error: " + context.error().text();
  };
  const auto gone_window = [&] {
    const xcb_window_t w = display.raw_window(0, XCB_WINDOW_CLASS_INPUT_OUTPUT, false);
    display.destroy(w);
    return w;
  };
  const xcb_window_t live_check = display.raw_window(0, XCB_WINDOW_CLASS_INPUT_ONLY, false);
  display.name_itself_wm_check(live_check);
  const xcb_window_t unmapped = display.raw_window(0, XCB_WINDOW_CLASS_INPUT_OUTPUT, false);
  // As a toolkit puts into its windows to take the focus: 1x1, input only.
  const xcb_window_t helper = display.raw_window(focused, XCB_WINDOW_CLASS_INPUT_ONLY, true, -1, -1);

  struct Case {
    const char* what;
    std::optional<xcb_window_t> wm_check;  // none: no check window named
    xcb_window_t active;
    const char* front;
  };
  const Case cases[] = {
      {"a running window manager's active window", live_check, announced, "Announced"},
      {"the active window of a window manager whose check window is gone", gone_window(), announced, "Focused"},
      {"an active window since destroyed", std::nullopt, gone_window(), "Focused"},
      {"an unmapped active window", std::nullopt, unmapped, "Focused"},
      {"an input-only helper as active window", std::nullopt, helper, "Focused"},
  };
  for (const Case& c : cases) {
    focus_with_xdotool(focused);
    if (c.wm_check) display.set_root_window("_NET_SUPPORTING_WM_CHECK", *c.wm_check);
    else display.forget_root("_NET_SUPPORTING_WM_CHECK");
    display.set_active(c.active);
    EXPECT_EQ(front_class(), c.front) << c.what;
  }

  // Left with the focus on the pointer, the keys go to the window under it.
  display.set_root_window("_NET_SUPPORTING_WM_CHECK", gone_window());
  display.set_active(focused);
  auto moved = core::run_command_with_timeout("xdotool", {"mousemove", "--sync", "450", "350"}, 30);
  ASSERT_TRUE(moved) << moved.error();
  display.focus_pointer_root();
  EXPECT_EQ(front_class(), "Announced");
  display.forget_root("_NET_SUPPORTING_WM_CHECK");
  display.forget_root("_NET_ACTIVE_WINDOW");
}

// A window manager's own window, which gets the focus when nothing else has
// it, names no program: no application is in front, and the activation
// that moves the focus there reports none.
TEST(DesktopX11, WindowWithNeitherPidNorClassIsNoApplication) {
  Display display;
  display.forget_root("_NET_ACTIVE_WINDOW");
  const xcb_window_t bare = display.raw_window(0, XCB_WINDOW_CLASS_INPUT_OUTPUT, true);
  const xcb_window_t classed = display.raw_window(0, XCB_WINDOW_CLASS_INPUT_OUTPUT, true, 600, 400);
  display.set(classed, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("xm\0Xmessage\0", 12));
  auto workspace = platform::linux_gtk::make_workspace(inline_main_thread());

  focus_with_xdotool(bare);
  auto front = workspace->frontmost_application();
  ASSERT_TRUE(front) << front.error();
  EXPECT_FALSE(*front) << "pid " << (*front)->pid << ", name " << (*front)->name;

  // A class names the program, and the X server its process, though the
  // window sets no _NET_WM_PID (as xmessage's does not).
  focus_with_xdotool(classed);
  front = workspace->frontmost_application();
  ASSERT_TRUE(front && *front);
  EXPECT_EQ((*front)->pid, static_cast<int>(::getpid()));
  EXPECT_EQ((*front)->bundle_id, "Xmessage");
}

TEST(DesktopX11, BrowserWindowGivesPageTitle) {
  Display display;
  const xcb_window_t w = display.window("Example Domain \xE2\x80\x94 Mozilla Firefox", "Navigator", "firefox", 0xffffff);
  focus_with_xdotool(w);
  auto desktop = linux_form(temp_root() / "no-power");
  auto context = gather_frontmost_context(*desktop, false);
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->browserTitle, "Example Domain");
  EXPECT_EQ(context->browserUrl, std::nullopt);
  EXPECT_EQ(platform::linux_gtk::browser_page_title("Google-chrome", "Docs - Google Chrome"), "Docs");
  EXPECT_EQ(platform::linux_gtk::browser_page_title("firefox", "Mozilla Firefox"), std::nullopt);
  EXPECT_EQ(platform::linux_gtk::browser_page_title("Gedit", "notes - gedit"), std::nullopt);
}

// Without a window manager nothing sets _NET_ACTIVE_WINDOW: the workspace
// takes the window with the input focus, as the appshot locator does, and
// hears the focus move between top-level windows, also ones made later.
TEST(DesktopX11, WorkspaceFollowsTheInputFocusWithoutWindowManager) {
  Display display;
  const xcb_window_t first = display.window("First", "first", "First", 0xff0000);
  const xcb_window_t second = display.window("Second", "second", "Second", 0x00ff00, 400, 300);
  focus_with_xdotool(first);
  // Declared before the workspace, whose watch thread reports into them
  // until the workspace is gone.
  std::mutex mutex;
  std::vector<std::string> heard;  // the front application's class at each activation
  auto workspace = platform::linux_gtk::make_workspace(inline_main_thread());
  auto front = workspace->frontmost_application();
  ASSERT_TRUE(front) << front.error();
  ASSERT_TRUE(*front) << "no frontmost application without a window manager";
  EXPECT_EQ((*front)->pid, static_cast<int>(::getpid()));
  EXPECT_EQ((*front)->bundle_id, "First");
  EXPECT_EQ((*front)->name, own_process_name());

  ASSERT_TRUE(workspace->observe_activation([&] {
    auto now = workspace->frontmost_application();
    std::lock_guard lock(mutex);
    heard.push_back(now && *now && (*now)->bundle_id ? *(*now)->bundle_id : "");
  }));
  const auto heard_of = [&](const std::string& cls) {
    std::lock_guard lock(mutex);
    return std::find(heard.begin(), heard.end(), cls) != heard.end();
  };
  // Focus moves until the watch reports it; a window made just before its
  // focus may be watched only from its next focus on.
  const auto focus_until_heard = [&](xcb_window_t w, const std::string& cls) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!heard_of(cls) && std::chrono::steady_clock::now() < deadline) {
      focus_with_xdotool(first);
      focus_with_xdotool(w);
      for (int i = 0; i < 25 && !heard_of(cls); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return heard_of(cls);
  };
  EXPECT_TRUE(focus_until_heard(second, "Second"));
  const xcb_window_t third = display.window("Third", "third", "Third", 0x0000ff, 200, 400);
  EXPECT_TRUE(focus_until_heard(third, "Third"));
}

struct Rgb {
  int r, g, b;
};

Rgb pixel_at(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                    x * gdk_pixbuf_get_n_channels(pixbuf);
  return {p[0], p[1], p[2]};
}

TEST(DesktopX11, ScreenshotOfTheDisplay) {
  Display display;
  display.window("Red", "red", "Red", 0xff0000, 100, 100);
  display.window("Blue", "blue", "Blue", 0x0000ff, 500, 400);
  auto desktop = linux_form(temp_root() / "no-power");
  struct Granted final : platform::PermissionProbes {
    bool is_accessibility_trusted() override { return true; }
    core::Result<bool> prompt_accessibility_trust() override { return true; }
    bool preflight_screen_capture_access() override { return true; }
    bool request_screen_capture_access() override { return true; }
    std::int32_t check_input_monitoring_access() override { return 0; }
    bool request_input_monitoring_access() override { return true; }
    std::optional<bool> preflight_listen_event_access() override { return true; }
    std::optional<bool> request_listen_event_access() override { return true; }
    core::Result<std::int32_t> check_automation_permission(std::string_view) override { return 0; }
    core::Result<std::int32_t> request_automation_permission(std::string_view) override { return 0; }
  } permissions;
  ScreenRecordingRequestFlag flag;

  for (const char* name : {"shots/screen.png", "shots/screen.jpg"}) {
    SCOPED_TRACE(name);
    const fs::path path = temp_root() / name;
    auto capture = capture_screen_to_file(*desktop, permissions, path, true, flag);
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_GT(capture->bytes, 0u);
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_NE(image, nullptr) << (error ? error->message : "");
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr);
    ASSERT_NE(format, nullptr);
    gchar* format_name = gdk_pixbuf_format_get_name(format);  // a copy, ours to free
    EXPECT_STREQ(format_name, std::string(name).ends_with(".png") ? "png" : "jpeg");
    g_free(format_name);
    EXPECT_EQ(gdk_pixbuf_get_width(image), display.width());
    EXPECT_EQ(gdk_pixbuf_get_height(image), display.height());
    const Rgb red = pixel_at(image, 200, 175);
    const Rgb blue = pixel_at(image, 600, 475);
    EXPECT_GT(red.r, 200);
    EXPECT_LT(red.g + red.b, 80);
    EXPECT_GT(blue.b, 200);
    EXPECT_LT(blue.r + blue.g, 80);
    g_object_unref(image);
  }

  // The writer itself: the file is new and the user's alone; whatever is at
  // the path already (a link, one that leads nowhere yet included, a second
  // name of a file elsewhere, a pipe) is never opened or written through.
  const fs::path direct = temp_root() / "shots" / "direct.png";
  ASSERT_TRUE(desktop->capture_screen(direct.string(), platform::ImageFormat::png, true));
  struct stat st {};
  ASSERT_EQ(::lstat(direct.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const fs::path elsewhere = temp_root() / "elsewhere.png";
  const fs::path link = temp_root() / "shots" / "link.png";
  fs::create_symlink(elsewhere, link);
  EXPECT_FALSE(desktop->capture_screen(link.string(), platform::ImageFormat::png, true));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(link));
  const fs::path kept = temp_root() / "kept.png";
  {
    std::ofstream(kept) << "kept";
  }
  const fs::path second = temp_root() / "shots" / "second.png";
  fs::create_hard_link(kept, second);
  EXPECT_FALSE(desktop->capture_screen(second.string(), platform::ImageFormat::png, true));
  EXPECT_EQ(fs::file_size(kept), 4u);
  const fs::path pipe = temp_root() / "shots" / "pipe.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(desktop->capture_screen(pipe.string(), platform::ImageFormat::png, true));
}

}  // namespace
}  // namespace wendle::native_desktop
