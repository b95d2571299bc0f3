// The real program on a virtual display: the staged bundle starts the
// stand-in web server, proves it, navigates window "main" to it and presents
// it. The web port is one the system chose, outside 8180-8189, so the page is
// granted no command: presentation comes from the 5 s fallback, and these
// tests check navigation and presentation without IPC.
#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/http_client.h"
#include "core/process.h"
#include "tests/support/eventually.h"
#include "tests/support/session_manager_standin.h"
#include "tests/support/temp_dir.h"
#include "tests/webserver_supervise/support.h"

// Last: Xlib defines macros (Status, Bool) that clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#undef Status

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;

const fs::path kExe = fs::path(WENDLE_BUNDLE_DIR) / "Contents" / "MacOS" / "keelwork-wendle";
// The tests' own program: it takes stand-in programs from WENDLE_PROGRAM_DIR,
// which the staged program ignores.
const fs::path kTestExe = fs::path(WENDLE_TEST_BUNDLE_DIR) / "Contents" / "MacOS" / "keelwork-wendle";

using testing_support::eventually;

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core::env_get_nonempty("DISPLAY")) << "runs on a virtual display";
    env_ = wsupport::program_env(dir_.path(), std::to_string(port_));
    env_.unset("STANDIN_WEBSERVER_MODE");
    env_.unset("WENDLE_PLATFORM");
  }

  void TearDown() override {
    for (auto& child : children_) {
      if (!child.reaped()) {
        (void)child.send_signal(SIGTERM);
        (void)child.wait();
      }
    }
    // The server ends when its standard input closes with the shell.
    if (server_pid_ > 0) {
      EXPECT_TRUE(eventually([&] { return wsupport::process_gone(server_pid_); }, 10s));
    }
  }

  core::Child& start(const std::string& err_name = "shell.err") {
    auto child = wsupport::spawn_logged(exe_, env_, dir_ / err_name);
    // Thrown: there is no child to hand back, and the test reports it.
    if (!child) throw std::runtime_error("cannot start the shell: " + child.error().text());
    children_.push_back(std::move(*child));
    return children_.back();
  }

  // Starts the shell until the window titled `title` is on screen or the
  // shell has ended; defined below, beside the X helpers.
  core::Child& start_until_shown(const std::string& title, const std::string& err_name = "shell.err");
  // Starts the shell until window "main" is presented and on screen, and
  // keeps the server's pid; defined below too.
  void start_until_main_is_on_screen();

  fs::path bundle_with_own_module(const std::string& name);
  void expect_module_refused(const std::string& err_name, std::string_view why);

  std::optional<core::ExitStatus> wait_exit(core::Child& child, std::chrono::milliseconds limit) {
    return wsupport::wait_exit(child, limit);
  }

  // The real backend's desktop services are built beside its windows; a
  // build without them cannot start the shell at all.
  bool backend_incomplete(const std::string& err_name = "shell.err") const {
    return read_file(dir_ / err_name).find("no services for the linux platform backend") != std::string::npos;
  }

  // Under the usual umask (022), whatever the test runner's is.
  void start_under_user_umask_until_presented() {
    const mode_t old = ::umask(022);
    start();
    ::umask(old);
    ASSERT_TRUE(eventually([&] { return !events("desktop-shell-window-presented").empty() || backend_incomplete(); }))
        << read_file(dir_ / "shell.err");
    ASSERT_FALSE(backend_incomplete()) << "this build has no Linux desktop services";
    server_pid_ = boot_file()["webServerPid"].get<pid_t>();
  }

  fs::path log_dir() const { return dir_ / "home" / "Library" / "Application Support" / "com.halvard.keelwork" / "logs"; }

  std::vector<nlohmann::json> events(std::string_view name) const {
    return wsupport::live_events_named(log_dir(), name);
  }

  nlohmann::json boot_file() const {
    return nlohmann::json::parse(read_file(log_dir() / "desktop-shell-boot-latest.json"), nullptr, false);
  }

  testing_support::TempDir dir_;
  std::uint16_t port_ = wsupport::free_port();
  core::EnvBlock env_;
  fs::path exe_ = kExe;  // the program start() starts
  // A deque: start() hands out references that a later start() must not move.
  std::deque<core::Child> children_;
  pid_t server_pid_ = -1;
};

// The top-level X window whose _NET_WM_NAME (UTF-8) is `title`. A window
// can go between the listing and the reading of its name: that error skips
// it instead of ending the test process (Xlib's default handler exits).
Window find_x_window_titled(Display* dpy, const std::string& title) {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window root = DefaultRootWindow(dpy), parent = 0, *kids = nullptr;
  unsigned count = 0;
  Window found = 0;
  const Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  if (XQueryTree(dpy, root, &root, &parent, &kids, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, kids[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                             &data) == Success &&
          data) {
        if (std::string(reinterpret_cast<char*>(data), items) == title) found = kids[i];
        XFree(data);
      }
    }
    if (kids) XFree(kids);
  }
  return found;
}

// Viewable, and closed the way a window manager closes it.
bool x_window_viewable(const std::string& title) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  Window w = find_x_window_titled(dpy, title);
  XWindowAttributes attrs{};
  bool viewable = w && XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
  XCloseDisplay(dpy);
  return viewable;
}

bool request_close_of(const std::string& title) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  Window w = find_x_window_titled(dpy, title);
  if (w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
  }
  XCloseDisplay(dpy);
  return w != 0;
}

// Under a heavy parallel load the virtual display has now and then refused
// the program its connection ("cannot open display") before any of the
// shell's own code ran; that is the display, not the path under test, so
// such a start is tried again.
core::Child& RealProgram::start_until_shown(const std::string& title, const std::string& err_name) {
  core::Child* started = nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    started = &start(err_name);
    core::Child& shell = *started;
    EXPECT_TRUE(eventually([&] { return x_window_viewable(title) || backend_incomplete(err_name) || *shell.try_wait(); }, 60s))
        << read_file(dir_ / err_name);
    if (!*shell.try_wait() || read_file(dir_ / err_name).find("cannot open display") == std::string::npos) break;
    // Whether the display still takes connections at all tells a display
    // that went away from one that refused only the shell.
    EXPECT_TRUE(eventually([] {
      Display* dpy = XOpenDisplay(nullptr);
      if (dpy) XCloseDisplay(dpy);
      return dpy != nullptr;
    }, 30s)) << "the virtual display " << core::env_get_nonempty("DISPLAY").value_or("?") << " takes no connection";
  }
  return *started;
}

// Window "main" is the one titled "Tolvane".
Window find_main_x_window(Display* dpy) { return find_x_window_titled(dpy, "Tolvane"); }
bool main_x_window_viewable() { return x_window_viewable("Tolvane"); }

// Control+Q in window "main", which in a GTK window is the quit item's
// Cmd+Q; false when there is no such window or the key was not sent.
bool press_quit_key_in_main() {
  Display* dpy = XOpenDisplay(nullptr);
  const Window main = dpy ? find_main_x_window(dpy) : 0;
  if (dpy) XCloseDisplay(dpy);
  if (!main) return false;
  return std::system(("xdotool windowfocus --sync " + std::to_string(main) + " key --clearmodifiers ctrl+q").c_str()) == 0;
}

void RealProgram::start_until_main_is_on_screen() {
  start();
  ASSERT_TRUE(eventually([&] { return !events("desktop-shell-window-presented").empty() || backend_incomplete(); }))
      << read_file(dir_ / "shell.err");
  ASSERT_FALSE(backend_incomplete()) << "this build has no Linux desktop services";
  server_pid_ = boot_file()["webServerPid"].get<pid_t>();
  ASSERT_TRUE(eventually(main_x_window_viewable, 10s));
}

TEST_F(RealProgram, StartsTheServerNavigatesPresentsAndKeepsMainAcrossCloseAndSecondLaunch) {
  auto& shell = start();
  ASSERT_TRUE(eventually([&] { return !events("desktop-shell-window-presented").empty() || backend_incomplete(); }))
      << read_file(dir_ / "shell.err");
  // On a machine with a display the real backend must be complete.
  ASSERT_FALSE(backend_incomplete()) << "this build has no Linux desktop services";

  auto boot = boot_file();
  EXPECT_EQ(boot["stage"], "window-navigated");
  EXPECT_EQ(boot["healthMatchedBootToken"], true);
  ASSERT_TRUE(boot["webServerPid"].is_number());
  server_pid_ = boot["webServerPid"].get<pid_t>();
  EXPECT_FALSE(wsupport::process_gone(server_pid_));
  auto presented = events("desktop-shell-window-presented");
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0]["presentedVia"], "timeout-fallback");
  ASSERT_TRUE(eventually(main_x_window_viewable, 10s));

  // The page the stand-in serves is on screen: the root window holds more
  // than the blank backdrop.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "data" / "standin-report.json"); }, 10s));
  fs::path shot = dir_ / "main.png";
  std::this_thread::sleep_for(500ms);  // let the first frame paint; a bound, not a behaviour
  ASSERT_EQ(std::system(("import -window root " + shot.string() + " 2>/dev/null").c_str()), 0);
  if (auto keep = core::env_get_nonempty("WENDLE_KEEP_SCREENSHOT")) fs::copy_file(shot, *keep, fs::copy_options::overwrite_existing);
  const std::string colours = wsupport::run_text("convert " + shot.string() + " -format %k info: 2>/dev/null");
  EXPECT_GT(std::atoi(colours.c_str()), 8) << "a blank screen has one or two colours";

  // Closing "main" keeps it and the server: the close is turned into a
  // minimise (the virtual display has no window manager to carry that out).
  ASSERT_TRUE(request_close_of("Tolvane"));
  std::this_thread::sleep_for(500ms);  // a bound for an exit that must not happen
  auto polled = shell.try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled) << "the shell keeps running";
  EXPECT_TRUE(main_x_window_viewable());
  EXPECT_FALSE(wsupport::process_gone(server_pid_));

  // A second launch hands over to the running instance and ends with 0.
  auto& second = start("second.err");
  auto status = wait_exit(second, 30s);
  ASSERT_TRUE(status) << read_file(dir_ / "second.err");
  EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe();
  EXPECT_NE(read_file(dir_ / "second.err")
                .find("Tolvane is already running (pid " + std::to_string(shell.pid()) +
                      "): its window was brought to the front\n"),
            std::string::npos)
      << read_file(dir_ / "second.err");
  EXPECT_FALSE(*shell.try_wait()) << "the first instance goes on";
  EXPECT_TRUE(main_x_window_viewable());
  EXPECT_EQ(events("desktop-shell-window-presented").size(), 1u) << "bringing main back is no presentation";
}

// On the desktop the start-up failure is a modal GTK message dialog: the
// error, what the user can do about it on Linux on a line of its own where
// there is something to do, and the boot record's path; the shell waits for
// the user and ends with 1 once the dialog is closed. No osascript.
TEST_F(RealProgram, LaunchFailureShowsTheDialogAndClosingItExitsOne) {
  if (!fs::exists(kTestExe)) GTEST_SKIP() << "needs the tests' own program (WENDLE_UPDATER_TEST_PROGRAM)";
  exe_ = kTestExe;
  fs::path programs = dir_ / "programs";
  fs::create_directories(programs);
  fs::copy_file(testing_support::fixture_bin("osascript"), programs / "osascript");
  env_.set("WENDLE_PROGRAM_DIR", programs.string());
  env_.set("FAKE_OSASCRIPT_LOG", (dir_ / "osascript.log").string());
  env_.set("GTK_MODULES", WENDLE_DIALOG_PROBE_MODULE);
  const std::string title = "Tolvane 启动失败";
  const std::string port = std::to_string(port_);

  struct Case {
    const char* name;
    const char* mode;           // the stand-in's behaviour
    bool port_held;             // another program listens on the web port
    std::string error;          // the first line, also on standard error
    std::vector<std::string> detail;  // in the dialog below it
    std::string hint;           // the line of advice; empty: none
  } cases[] = {
      {"the server ends while starting", "exit-early", false,
       "Web server exited before healthcheck completed: exit status: 3",
       {"\n\nWeb port: " + port + "\nLast lines of ", "standin: cannot take the port"}, ""},
      {"another program holds the web port", "healthy", true, "端口 " + port + " 被其他进程占用，Tolvane 无法启动自己的服务。",
       {"\n\n原始错误: localhost:" + port + " is held by pid "},
       "To use another port, set KEELWORK_WEB_PORT, for example: KEELWORK_WEB_PORT=8181 bash scripts/run.sh (pages "
       "get the shell's commands on ports 8180-8189)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("STANDIN_WEBSERVER_MODE", c.mode);
    env_.set("STANDIN_EXIT_CODE", "3");
    env_.set("STANDIN_STDIO_NOISE", "standin: cannot take the port");
    const fs::path probe = dir_ / (std::string("dialog-") + c.mode);
    env_.set("WENDLE_DIALOG_PROBE_DIR", probe.string());
    std::optional<core::Child> holder;
    if (c.port_held) {
      core::SpawnOptions o;
      o.program = "python3";
      o.args = {"-m", "http.server", port, "--bind", "127.0.0.1"};
      o.stdin_mode = core::StdinMode::Null;
      o.stdout_mode = core::OutputMode::Null;
      o.stderr_mode = core::OutputMode::Null;
      auto spawned = core::spawn(o);
      ASSERT_TRUE(spawned) << spawned.error();
      holder.emplace(std::move(*spawned));
      ASSERT_TRUE(eventually([&] { return core::http_get("http://127.0.0.1:" + port + "/", 1s).has_value(); }, 30s));
    }
    const std::string err = std::string(c.mode) + ".err";

    core::Child& shell = start_until_shown(title, err);
    // On a machine with a display the real backend must be complete.
    ASSERT_FALSE(backend_incomplete(err)) << "this build has no Linux desktop services";
    ASSERT_TRUE(eventually([&] { return fs::exists(probe / "mapped"); }, 30s))
        << "shell ended: " << (*shell.try_wait() ? "yes" : "no") << "\n" << read_file(dir_ / err);

    const std::string boot_path = (log_dir() / "desktop-shell-boot-latest.json").string();
    EXPECT_EQ(read_file(probe / "title"), title);
    EXPECT_EQ(read_file(probe / "text"), title);
    EXPECT_EQ(read_file(probe / "type"), "error");
    EXPECT_EQ(read_file(probe / "modal"), "yes");
    const std::string shown = read_file(probe / "secondary");
    EXPECT_TRUE(shown.starts_with(c.error)) << shown;
    for (const auto& part : c.detail) EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
    const std::string tail = (c.hint.empty() ? "" : "\n\n" + c.hint) + "\n\n诊断文件: " + boot_path;
    EXPECT_TRUE(shown.ends_with(tail)) << shown;
    EXPECT_EQ(boot_file()["stage"], "failed");
    // The record keeps the error; the advice is the dialog's.
    EXPECT_EQ(boot_file()["issues"][0]["message"], shown.substr(0, shown.size() - std::min(shown.size(), tail.size())));
    EXPECT_NE(read_file(dir_ / err).find("Startup failure: " + c.error), std::string::npos);
    if (!c.hint.empty()) {
      EXPECT_NE(read_file(dir_ / err).find("\n" + c.hint + "\n"), std::string::npos) << "standard error's line too";
    }

    if (auto keep = core::env_get_nonempty("WENDLE_KEEP_DIALOG_SCREENSHOT")) {
      (void)std::system(("import -window root " + *keep + "-" + c.mode + ".png 2>/dev/null").c_str());
    }

    // The shell waits for the user.
    std::this_thread::sleep_for(500ms);  // a bound for an exit that must not happen
    auto running = shell.try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running) << "the dialog holds the shell until it is dismissed";

    ASSERT_TRUE(request_close_of(title));
    auto status = wait_exit(shell, 30s);
    ASSERT_TRUE(status) << read_file(dir_ / err);
    EXPECT_TRUE(status->exited() && status->code() == 1) << status->describe();
    EXPECT_FALSE(fs::exists(dir_ / "osascript.log")) << "the desktop form runs no osascript";
    EXPECT_TRUE(events("desktop-shell-window-presented").empty());
    if (holder) {
      EXPECT_FALSE(*holder->try_wait()) << "the other program is left alone";
      (void)holder->send_signal(SIGTERM);
      (void)holder->wait();
    }
    fs::remove(log_dir() / "desktop-shell-boot-latest.json");
  }
}

// A termination signal while a dialog is up closes it, and the shell ends
// through its usual exit with status 0 rather than through the exit
// watchdog, whichever dialog it is: the start-up failure's runs a loop of its
// own on the main thread, the quit confirmation does not, and the macOS form
// of the start-up failure (osascript, here on the simulated platform) is a
// program the shell waits for.
TEST_F(RealProgram, ATerminationSignalClosesTheDialogAndEndsZero) {
  if (!fs::exists(kTestExe)) GTEST_SKIP() << "needs the tests' own program (WENDLE_UPDATER_TEST_PROGRAM)";
  const fs::path probe = dir_ / "dialog";
  const fs::path alert_log = dir_ / "osascript.log";
  struct Case {
    const char* what;
    std::function<core::Child&()> show;  // starts the shell and brings the dialog up
    std::function<bool()> shown;
  };
  const Case cases[] = {
      {"the quit confirmation",
       [&]() -> core::Child& {
         exe_ = kExe;
         env_.set("STANDIN_WEBSERVER_MODE", "running-tasks");
         auto& shell = start("quit.err");
         EXPECT_TRUE(eventually([&] { return main_x_window_viewable() || *shell.try_wait(); }, 60s))
             << read_file(dir_ / "quit.err");
         EXPECT_TRUE(press_quit_key_in_main());
         return shell;
       },
       [&] { return fs::exists(probe / "mapped"); }},
      {"the start-up failure",
       [&]() -> core::Child& {
         exe_ = kTestExe;
         env_.set("STANDIN_WEBSERVER_MODE", "exit-early");
         return start_until_shown("Tolvane 启动失败");
       },
       [&] { return fs::exists(probe / "mapped"); }},
      {"the start-up failure's macOS form",
       [&]() -> core::Child& {
         exe_ = kTestExe;
         env_.set("STANDIN_WEBSERVER_MODE", "exit-early");
         env_.set("WENDLE_PLATFORM", "sim");
         const fs::path programs = dir_ / "programs";
         fs::create_directories(programs);
         fs::copy_file(testing_support::fixture_bin("osascript"), programs / "osascript",
                       fs::copy_options::overwrite_existing);
         env_.set("WENDLE_PROGRAM_DIR", programs.string());
         env_.set("FAKE_OSASCRIPT_LOG", alert_log.string());
         env_.set("FAKE_OSASCRIPT_HOLD", "1");
         return start("alert.err");
       },
       [&] { return !read_file(alert_log).empty(); }},
  };
  env_.set("GTK_MODULES", WENDLE_DIALOG_PROBE_MODULE);
  env_.set("WENDLE_DIALOG_PROBE_DIR", probe.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(probe);
    core::Child& shell = c.show();
    ASSERT_FALSE(backend_incomplete()) << "this build has no Linux desktop services";
    ASSERT_TRUE(eventually([&] { return c.shown() || *shell.try_wait(); }, 60s));
    ASSERT_TRUE(c.shown()) << "no dialog came up";
    ASSERT_TRUE(shell.send_signal(SIGTERM));
    // The exit watchdog would end it after 8 s with status 1.
    auto status = wait_exit(shell, 60s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe();
  }
  EXPECT_TRUE(events("desktop-shell-exit-watchdog-fired").empty());
}

// Whether a process of the group `group` runs WebKit's web process.
bool group_has_web_process(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && stat.compare(open + 1, 15, "WebKitWebProces") == 0) return true;
  }
  return false;
}

// A terminal's Ctrl+C, or a kill of the whole group, signals WebKit's web
// processes with the shell: a page whose process ends with the shell did not
// crash and is not loaded again.
TEST_F(RealProgram, AQuitSignalledToTheWholeGroupIsNoWebProcessCrash) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string err_name = "group-" + std::to_string(sig) + ".err";
    core::SpawnOptions o;
    o.program = exe_.string();
    o.env = env_;
    o.stdout_mode = core::OutputMode::AppendFile;
    o.stderr_mode = core::OutputMode::AppendFile;
    o.output_file = dir_ / err_name;
    o.own_process_group = true;
    auto spawned = core::spawn(o);
    ASSERT_TRUE(spawned) << spawned.error();
    children_.push_back(std::move(*spawned));
    core::Child& shell = children_.back();
    const std::size_t presented = events("desktop-shell-window-presented").size();
    ASSERT_TRUE(eventually([&] {
      return events("desktop-shell-window-presented").size() > presented || backend_incomplete(err_name) ||
             *shell.try_wait();
    })) << read_file(dir_ / err_name);
    ASSERT_FALSE(backend_incomplete(err_name)) << "this build has no Linux desktop services";
    ASSERT_TRUE(group_has_web_process(shell.pid())) << "the signal would reach no web process";
    ASSERT_TRUE(shell.signal_group(sig));
    auto status = wait_exit(shell, 60s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe();
    const std::string err = read_file(dir_ / err_name);
    EXPECT_EQ(err.find("web process of window"), std::string::npos) << err;
  }
  EXPECT_TRUE(events("desktop-shell-exit-watchdog-fired").empty());
}

// The desktop's session manager asks before the session ends: the quit guard
// asks the server, and its answer lets the session end, the shell with it as
// after the system's terminate request, or holds the end while the shell
// stays. Either way the question is answered once, and the shell leaves the
// session manager when it ends.
TEST_F(RealProgram, TheSessionsEndAsksTheQuitGuardWhichAnswersOnce) {
  struct Case {
    const char* mode;  // the server's
    bool ends;
  };
  for (const Case& c : {Case{"healthy", true}, Case{"armed-schedules", false}}) {
    SCOPED_TRACE(c.mode);
    testing_support::PrivateSessionBus bus;
    testing_support::SessionManagerStandIn manager(bus.address());
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env_.set("STANDIN_WEBSERVER_MODE", c.mode);
    const std::string err_name = std::string(c.mode) + ".err";
    const std::size_t presented = events("desktop-shell-window-presented").size();
    auto& shell = start(err_name);
    const std::string app = "com.halvard.keelwork";
    ASSERT_TRUE(eventually([&] {
      return (events("desktop-shell-window-presented").size() > presented && !manager.client_of(app).empty()) ||
             backend_incomplete(err_name) || *shell.try_wait();
    })) << read_file(dir_ / err_name);
    ASSERT_FALSE(backend_incomplete(err_name)) << "this build has no Linux desktop services";
    const std::string client = manager.client_of(app);
    ASSERT_FALSE(client.empty()) << read_file(dir_ / err_name);
    ASSERT_FALSE(*shell.try_wait()) << read_file(dir_ / err_name);

    manager.ask_clients("QueryEndSession", client);
    const std::string answer = "EndSessionResponse " + client +
                               (c.ends ? " true " : " false Tolvane has tasks that are not finished");
    ASSERT_TRUE(eventually([&] {
      const auto calls = manager.calls();
      return std::find(calls.begin(), calls.end(), answer) != calls.end();
    }, 30s)) << testing::PrintToString(manager.calls()) << read_file(dir_ / err_name);
    if (!c.ends) {
      EXPECT_FALSE(*shell.try_wait()) << "a held end keeps the shell";
      ASSERT_TRUE(shell.send_signal(SIGTERM));
    }
    auto status = wait_exit(shell, 30s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe() << read_file(dir_ / err_name);
    // What the shell said; the accessibility bus's launcher registers too.
    std::vector<std::string> said;
    for (const std::string& call : manager.calls()) {
      if (call.find(app) != std::string::npos || call.find(client) != std::string::npos || call == "Uninhibit 1") {
        said.push_back(call);
      }
    }
    std::vector<std::string> expected = {
        "RegisterClient " + app + " ", "Inhibit " + app + " 0 Tolvane is checking whether its tasks may be stopped 1",
        "Uninhibit 1", answer, "UnregisterClient " + client};
    // A held end keeps its inhibitor until the shell leaves.
    if (!c.ends) std::swap(expected[2], expected[3]);
    EXPECT_EQ(said, expected) << read_file(dir_ / err_name);
    auto report = nlohmann::json::parse(read_file(dir_ / "data" / "standin-report.json"), nullptr, false);
    EXPECT_EQ(report["quitGuardRequests"], 1) << report.dump();
  }
  EXPECT_TRUE(events("desktop-shell-exit-watchdog-fired").empty());
}

// A quit while the shell waits for the server's proof: the server being
// launched (one that even ignores the end of its input) is killed and
// reaped, and the shell ends with 0 without ever showing window "main".
TEST_F(RealProgram, AQuitDuringTheHandshakeEndsZeroAndLeavesNoChild) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(c.name);
    env_.set("STANDIN_WEBSERVER_MODE", "no-proof,ignore-eof");
    const std::string err = std::string(c.name) + ".err";
    auto& shell = start(err);
    pid_t server = -1;
    // The child is up and answering, without the proof: the handshake goes on.
    ASSERT_TRUE(eventually([&] {
      if (backend_incomplete(err)) return true;
      // The pid is recorded before the child can write its report.
      if (!fs::exists(dir_ / "data" / "standin-report.json")) return false;
      auto boot = boot_file();
      if (boot.is_object() && boot["webServerPid"].is_number()) server = boot["webServerPid"].get<pid_t>();
      return server > 0;
    }, 60s)) << read_file(dir_ / err);
    ASSERT_FALSE(backend_incomplete(err)) << "this build has no Linux desktop services";
    EXPECT_NE(boot_file()["stage"], "window-navigated");

    ASSERT_TRUE(shell.send_signal(c.signal));
    auto status = wait_exit(shell, 30s);
    ASSERT_TRUE(status) << read_file(dir_ / err);
    EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe() << read_file(dir_ / err);
    EXPECT_TRUE(wsupport::process_gone(server)) << "the server being launched was killed and reaped";
    EXPECT_TRUE(events("desktop-shell-window-presented").empty());
    EXPECT_NE(boot_file()["stage"], "failed") << "a quit is no start-up failure";
    fs::remove(dir_ / "data" / "standin-report.json");
  }
}

// One line of a boot trace (WENDLE_BOOT_TRACE).
struct TraceLine {
  double seconds = 0;  // CLOCK_MONOTONIC
  std::string stage;
};

// The lines of a boot trace, in the order written.
std::vector<TraceLine> boot_trace_lines(const fs::path& file) {
  std::vector<TraceLine> stages;
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) {
    // "boot-trace <seconds> <stage>"
    const auto first = line.find(' ');
    const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) continue;
    stages.push_back({std::stod(line.substr(first + 1, second - first - 1)), line.substr(second + 1)});
  }
  return stages;
}

// The threads of `pid` (their names) that block one of the termination
// signals.
std::vector<std::string> threads_blocking_termination_signals(pid_t pid) {
  std::vector<std::string> blocking;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::istringstream status(read_file(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (mask & (1ULL << (sig - 1))) {
          std::string name = read_file(task.path() / "comm");
          blocking.push_back(name.substr(0, name.find('\n')));
          break;
        }
      }
    }
  }
  return blocking;
}

std::ptrdiff_t stage_index(const std::vector<TraceLine>& stages, const std::string& stage) {
  const auto at = std::find_if(stages.begin(), stages.end(), [&](const TraceLine& l) { return l.stage == stage; });
  return at == stages.end() ? -1 : at - stages.begin();
}

// The toolkit's wait for the spawn as the trace shows it: the spawn was seen,
// or the wait ran out (after its 100 ms); -1 for each when neither is there.
struct SpawnWait {
  std::ptrdiff_t begun, seen, ran_out;
};

SpawnWait spawn_wait(const std::vector<TraceLine>& stages) {
  return {stage_index(stages, "awaiting-web-server-spawn"), stage_index(stages, "web-server-spawn-awaited"),
          stage_index(stages, "web-server-spawn-wait-ran-out")};
}

// The program links neither GTK nor WebKit: it claims the single instance's
// lock and spawns the server before it loads its toolkit module, so a start
// whose toolkit then fails (no display) has a server to stop, and stops it:
// the shell ends with 1 and leaves no child. The toolkit waits at most
// 100 ms for the spawn: on a loaded machine it may load first, after that
// wait, and the failed toolkit then stops a server that came meanwhile.
TEST_F(RealProgram, TheServerIsSpawnedBeforeTheToolkitLoadsAndAFailedToolkitStopsIt) {
  const std::string libraries = wsupport::run_text("ldd " + kExe.string() + " 2>&1");
  EXPECT_EQ(libraries.find("libgtk-3"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("libwebkit2gtk"), std::string::npos) << libraries;

  const fs::path trace = dir_ / "boot.trace";
  env_.set("WENDLE_BOOT_TRACE", trace.string());
  start_under_user_umask_until_presented();
  auto stages = boot_trace_lines(trace);
  ASSERT_GE(stage_index(stages, "stage web-server-spawned"), 0) << read_file(trace);
  const auto wait = spawn_wait(stages);
  const auto loaded = stage_index(stages, "toolkit-loaded");
  ASSERT_GE(wait.begun, 0) << read_file(trace);
  ASSERT_NE(wait.seen >= 0, wait.ran_out >= 0) << read_file(trace);
  const auto waited = std::max(wait.seen, wait.ran_out);
  // The lock is taken and the launch begun before the toolkit, which loads
  // once the spawn is seen or the wait has run out, and not before.
  EXPECT_LT(stage_index(stages, "single-instance-locked"), wait.begun) << read_file(trace);
  EXPECT_LT(wait.begun, waited) << read_file(trace);
  EXPECT_LT(waited, loaded) << read_file(trace);
  if (wait.ran_out >= 0) {
    EXPECT_GE(stages[wait.ran_out].seconds - stages[wait.begun].seconds, 0.1) << read_file(trace);
  }
  EXPECT_GT(stage_index(stages, "gtk-init"), loaded) << read_file(trace);
  EXPECT_GT(stage_index(stages, "single-instance-claimed"), loaded) << read_file(trace);
  // The bridge's thread was begun before the quit watchers were up: it, and
  // whatever it or the shell's other threads start, can be ended by a
  // termination signal.
  const auto blocking = threads_blocking_termination_signals(children_.front().pid());
  EXPECT_EQ(std::count_if(blocking.begin(), blocking.end(),
                          [](const std::string& name) { return name.starts_with("env-assist"); }),
            0)
      << testing::PrintToString(blocking);
  for (auto& child : children_) {
    ASSERT_TRUE(child.send_signal(SIGTERM));
    ASSERT_TRUE(wait_exit(child, 30s));
  }
  ASSERT_TRUE(eventually([&] { return wsupport::process_gone(server_pid_); }, 10s));
  server_pid_ = -1;

  // No display: the toolkit fails once the server is on its way.
  fs::remove(trace);
  fs::remove(log_dir() / "desktop-shell-boot-latest.json");
  env_.unset("DISPLAY");
  env_.unset("WAYLAND_DISPLAY");
  auto& shell = start("no-display.err");
  auto status = wait_exit(shell, 30s);
  ASSERT_TRUE(status) << read_file(dir_ / "no-display.err");
  EXPECT_TRUE(status->exited() && status->code() == 1) << status->describe();
  EXPECT_NE(read_file(dir_ / "no-display.err").find("failed to build Wendle application: cannot open display"),
            std::string::npos)
      << read_file(dir_ / "no-display.err");
  stages = boot_trace_lines(trace);
  const auto boot = boot_file();
  ASSERT_TRUE(boot.is_object()) << read_file(trace);
  if (spawn_wait(stages).seen >= 0) {
    EXPECT_GE(stage_index(stages, "stage web-server-spawned"), 0) << read_file(trace);
    ASSERT_TRUE(boot["webServerPid"].is_number()) << boot.dump();
  } else {
    // The toolkit failed before the spawn: the launch may have ended before
    // it (nothing to stop), or spawned a server all the same.
    EXPECT_GE(spawn_wait(stages).ran_out, 0) << read_file(trace);
  }
  // Stopped and reaped by the shell before it ended, not left to die with it.
  if (boot.contains("webServerPid") && boot["webServerPid"].is_number()) {
    EXPECT_TRUE(wsupport::process_gone(boot["webServerPid"].get<pid_t>()));
  }
}

// A display that takes the connection and never answers: the start-up hangs
// in the toolkit's set-up, before the quit watchers are up. A termination
// signal still ends it, and the server with it.
TEST_F(RealProgram, AStartUpStuckBeforeItsQuitWatchersStillEndsWhenTold) {
  int listener = -1;
  int display = 0;
  for (int n = 240; n < 300 && listener < 0; ++n) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) {
      listener = fd;
      display = n;
    } else {
      ::close(fd);
    }
  }
  ASSERT_GE(listener, 0) << "no display number free";
  env_.set("DISPLAY", "127.0.0.1:" + std::to_string(display));
  env_.unset("WAYLAND_DISPLAY");
  auto& shell = start("stuck.err");
  ASSERT_TRUE(eventually([&] {
    const auto boot = boot_file();
    return boot.is_object() && boot.contains("webServerPid") && boot["webServerPid"].is_number();
  }, 30s)) << read_file(dir_ / "stuck.err");
  const pid_t server = boot_file()["webServerPid"].get<pid_t>();
  // Taken, and never answered.
  ASSERT_TRUE(eventually([&] {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }, 30s));
  ASSERT_TRUE(shell.send_signal(SIGTERM));
  auto status = wait_exit(shell, 30s);
  ::close(listener);
  ASSERT_TRUE(status) << "the stuck start-up ignored SIGTERM\n" << read_file(dir_ / "stuck.err");
  EXPECT_FALSE(status->exited() && status->code() == 0) << status->describe();
  EXPECT_TRUE(eventually([&] { return wsupport::process_gone(server); }, 10s)) << "the server outlived the shell";
}

// The bundle's resources as they are; the program beside a module of the
// test's own making (the program finds the module beside its real path).
// Runs that copy; answers where its module goes.
fs::path RealProgram::bundle_with_own_module(const std::string& name) {
  const fs::path contents = kExe.parent_path().parent_path();
  const fs::path copy = dir_ / name / "Tolvane.app" / "Contents";
  fs::create_directories(copy / "MacOS");
  for (const auto& entry : fs::directory_iterator(contents)) {
    if (entry.path().filename() != "MacOS") fs::create_directory_symlink(entry.path(), copy / entry.path().filename());
  }
  fs::copy_file(kExe, copy / "MacOS" / kExe.filename());
  exe_ = copy / "MacOS" / kExe.filename();
  return copy / "MacOS" / "libkeelwork-wendle-toolkit.so";
}

// A start-up whose toolkit module was refused: it says so, stops the server
// it had started and ends with 1.
void RealProgram::expect_module_refused(const std::string& err_name, std::string_view why) {
  auto& shell = start(err_name);
  auto status = wait_exit(shell, 60s);
  ASSERT_TRUE(status) << "the start-up never ended\n" << read_file(dir_ / err_name);
  EXPECT_TRUE(status->exited() && status->code() == 1) << status->describe() << "\n" << read_file(dir_ / err_name);
  const std::string err = read_file(dir_ / err_name);
  EXPECT_NE(err.find("cannot load the toolkit module " + (exe_.parent_path() / "libkeelwork-wendle-toolkit.so").string()),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(why), std::string::npos) << err;
  const auto boot = boot_file();
  if (boot.is_object() && boot.contains("webServerPid") && boot["webServerPid"].is_number()) {
    EXPECT_TRUE(eventually([&] { return wsupport::process_gone(boot["webServerPid"].get<pid_t>()); }, 10s));
  }
}

// The toolkit module replaced by a FIFO: opening it would wait for a writer
// for ever. The start-up refuses it and stops the server.
TEST_F(RealProgram, AToolkitModuleThatIsNoFileIsRefused) {
  const fs::path module = bundle_with_own_module("fifo-bundle");
  ASSERT_EQ(::mkfifo(module.c_str(), 0600), 0);
  expect_module_refused("fifo.err", "not a regular file");
}

// A module cut short (a full disk, an interrupted install): the loader maps
// its segments from the file, and touching a page past its end is SIGBUS.
// The start-up refuses it before loading it, as it does a missing one.
TEST_F(RealProgram, AToolkitModuleCutShortIsRefused) {
  const fs::path whole = kExe.parent_path() / "libkeelwork-wendle-toolkit.so";
  const std::string bytes = read_file(whole);
  ASSERT_GE(bytes.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  std::uint64_t segments_end = 0;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type == PT_LOAD) segments_end = std::max<std::uint64_t>(segments_end, segment.p_offset + segment.p_filesz);
  }
  ASSERT_GT(segments_end, header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr));
  struct Case {
    const char* what;
    std::uint64_t size;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"half of its segments", segments_end / 2, "its segments need"},
      {"one byte short of its last segment", segments_end - 1, "its segments need"},
      {"inside its program headers", header.e_phoff + sizeof(Elf64_Phdr) / 2, "shorter than its headers"},
      {"inside its ELF header", sizeof header / 2, "shorter than its headers"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const fs::path module = bundle_with_own_module("cut-bundle-" + std::to_string(i));
    testing_support::write_file(module, bytes.substr(0, cases[i].size));
    expect_module_refused("cut-" + std::to_string(i) + ".err", cases[i].why);
  }
}

// The menu's quit item end to end: the quit guard asks the proven server,
// with the ".dev-token" bearer, whether tasks run; none do, so the shell
// stops the server and ends with 0.
TEST_F(RealProgram, MenuQuitAsksTheProvenServerAndExitsZero) {
  ASSERT_NO_FATAL_FAILURE(start_until_main_is_on_screen());
  core::Child& shell = children_.back();
  ASSERT_TRUE(press_quit_key_in_main());

  auto status = wait_exit(shell, 30s);
  ASSERT_TRUE(status) << read_file(dir_ / "shell.err");
  EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe() << read_file(dir_ / "shell.err");
  auto report = nlohmann::json::parse(read_file(dir_ / "data" / "standin-report.json"), nullptr, false);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["quitGuardRequests"], 1) << report.dump();
  EXPECT_EQ(report["quitGuardUnauthorized"], 0) << "the bearer reached the server it belongs to";
  auto cleanup = events("desktop-shell-process-cleanup");
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0]["process"]["pid"], server_pid_);
  // No stop intent was sent (no task ran), so the server is asked to stop by SIGTERM.
  EXPECT_EQ(cleanup[0]["process"]["exitReason"], "graceful-sigterm") << cleanup[0].dump();
  EXPECT_TRUE(events("desktop-shell-exit-watchdog-fired").empty());
}

// The sizes of the pictures in a window's _NET_WM_ICON (width, height, then
// the pixels, for each size); empty when it has none.
std::vector<std::pair<long, long>> net_wm_icon_sizes(Display* dpy, Window w) {
  std::vector<std::pair<long, long>> sizes;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1 << 22, False, XA_CARDINAL, &type,
                         &format, &items, &after, &data) != Success || !data)
    return sizes;
  // Xlib hands 32-bit items over as longs.
  const long* v = reinterpret_cast<const long*>(data);
  for (unsigned long i = 0; i + 2 <= items;) {
    const long width = v[i], height = v[i + 1];
    if (width <= 0 || height <= 0) break;
    sizes.emplace_back(width, height);
    i += 2 + static_cast<unsigned long>(width * height);
  }
  XFree(data);
  return sizes;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Window "main" carries the bundle's icons, and the shell says once what the
// user would otherwise meet in silence: the test's web port is outside
// 8180-8189, and the virtual display has no tray host.
TEST_F(RealProgram, MainHasTheBundleIconAndTheShellSaysOnceWhatWillNotWork) {
  ASSERT_NO_FATAL_FAILURE(start_until_main_is_on_screen());

  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  const auto sizes = net_wm_icon_sizes(dpy, find_main_x_window(dpy));
  XCloseDisplay(dpy);
  const std::vector<std::pair<long, long>> want{{32, 32}, {128, 128}, {256, 256}};
  EXPECT_EQ(sizes, want) << "the bundle's 32x32.png, 128x128.png and 128x128@2x.png";

  // The tray is set up after the presentation's arming; its word comes soon after.
  ASSERT_TRUE(eventually([&] { return read_file(dir_ / "shell.err").find("[tray] ") != std::string::npos; }, 10s))
      << read_file(dir_ / "shell.err");
  const std::string err = read_file(dir_ / "shell.err");
  const std::string port = std::to_string(port_);
  EXPECT_EQ(count_of(err, "KEELWORK_WEB_PORT=" + port + ": pages on port " + port + " get no commands"), 1u) << err;
  EXPECT_EQ(count_of(err, "[tray] this desktop has no tray host"), 1u) << err;
  EXPECT_EQ(count_of(err, " cannot be written ("), 0u) << err;
}

// The permission bits (in octal) of what the shell keeps, once it has
// started and presented window "main" (its event log, boot record and the
// web server's output all written by then): "none" for what is not there.
std::vector<std::pair<std::string, std::string>> kept_modes(const fs::path& data, const fs::path& logs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const fs::path& path : {data, logs, logs / "webserver-stdio.log", logs / "desktop-shell-events.ndjson",
                               logs / "desktop-shell-boot-latest.json"}) {
    struct stat st {};
    char mode[8] = "none";
    if (::lstat(path.c_str(), &st) == 0) std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    out.emplace_back(path.filename().string(), mode);
  }
  return out;
}


// Under the usual umask (022) the folders the shell makes for its data and
// logs are the user's alone, and so are the files it writes there.
TEST_F(RealProgram, FoldersAndFilesTheShellMakesAreTheUsersAlone) {
  ASSERT_NO_FATAL_FAILURE(start_under_user_umask_until_presented());
  const std::vector<std::pair<std::string, std::string>> want = {{"data", "0700"},
                                                         {"logs", "0700"},
                                                         {"webserver-stdio.log", "0600"},
                                                         {"desktop-shell-events.ndjson", "0600"},
                                                         {"desktop-shell-boot-latest.json", "0600"}};
  EXPECT_EQ(kept_modes(dir_ / "data", log_dir()), want);
  for (fs::path made = log_dir().parent_path(); made != dir_ / "home"; made = made.parent_path()) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  }
  EXPECT_EQ(count_of(read_file(dir_ / "shell.err"), "can be read by other users"), 0u);
}

// Folders that were there already keep the mode the user gave them; each
// one others can read is named once at start. The files are still 0600.
TEST_F(RealProgram, ExistingFoldersOthersCanReadKeepTheirModeAndAreNamedOnce) {
  for (const fs::path& folder : {dir_ / "data", log_dir()}) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
  }
  ASSERT_NO_FATAL_FAILURE(start_under_user_umask_until_presented());
  const std::vector<std::pair<std::string, std::string>> want = {{"data", "0755"},
                                                         {"logs", "0755"},
                                                         {"webserver-stdio.log", "0600"},
                                                         {"desktop-shell-events.ndjson", "0600"},
                                                         {"desktop-shell-boot-latest.json", "0600"}};
  EXPECT_EQ(kept_modes(dir_ / "data", log_dir()), want);
  const std::string err = read_file(dir_ / "shell.err");
  for (const fs::path& folder : {dir_ / "data", log_dir()}) {
    EXPECT_EQ(count_of(err, folder.string() + " can be read by other users (mode 0755)\n"), 1u) << err;
  }
}

// A data folder and a log folder that cannot be written are named once at
// start, with what will not work and the event log's file; each event's own
// failed write is still reported.
TEST_F(RealProgram, FoldersThatCannotBeWrittenAreNamedOnceAtStart) {
  const fs::path file = dir_ / "a-file";
  testing_support::write_file(file, "x");
  env_.set("HOME", (file / "home").string());
  env_.set("KEELWORK_DATA_DIR", (file / "data").string());
  const fs::path logs = file / "home" / "Library" / "Application Support" / "com.halvard.keelwork" / "logs";
  auto& shell = start();
  ASSERT_TRUE(eventually([&] {
    return read_file(dir_ / "shell.err").find("shell event write failed: ") != std::string::npos ||
           *shell.try_wait();
  }, 60s)) << read_file(dir_ / "shell.err");
  const std::string err = read_file(dir_ / "shell.err");
  EXPECT_EQ(count_of(err, "Data folder " + (file / "data").string() + " cannot be written (Not a directory): "), 1u)
      << err;
  EXPECT_EQ(count_of(err, "Log folder " + logs.string() + " cannot be written (Not a directory): the event log " +
                              (logs / "desktop-shell-events.ndjson").string()),
            1u)
      << err;
  // Said before the first failed write.
  EXPECT_LT(err.find("Log folder "), err.find("shell event write failed: ")) << err;
}


// The peak of the shell's own resident memory, in kB.
long peak_resident_kb(pid_t pid) {
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Each file of the data folder the shell reads on its way up, replaced by
// what a file reader must not wait on or read whole: the shell comes up as
// with no file there, its memory stays near a start with none, and a
// termination signal ends it with 0.
class ReadFilesReplaced : public RealProgram, public ::testing::WithParamInterface<std::string> {
 protected:
  // Comes up, and ends with 0 when told; answers the shell's peak memory.
  long start_and_end(const std::string& what) {
    SCOPED_TRACE(what);
    const auto presented = events("desktop-shell-window-presented").size();
    auto& shell = start(what + ".err");
    EXPECT_TRUE(eventually([&] {
      return events("desktop-shell-window-presented").size() > presented || backend_incomplete(what + ".err") ||
             *shell.try_wait();
    }, 60s)) << read_file(dir_ / (what + ".err"));
    EXPECT_FALSE(*shell.try_wait()) << read_file(dir_ / (what + ".err"));
    const long peak = peak_resident_kb(shell.pid());
    EXPECT_TRUE(shell.send_signal(SIGTERM));
    auto status = wait_exit(shell, 30s);
    EXPECT_TRUE(status && status->exited() && status->code() == 0)
        << (status ? status->describe() : "still running") << read_file(dir_ / (what + ".err"));
    return peak;
  }
};

TEST_P(ReadFilesReplaced, TheShellComesUpAndEndsZero) {
  const fs::path file = GetParam().starts_with("logs/") ? log_dir() / GetParam().substr(5) : dir_ / "data" / GetParam();
  fs::create_directories(file.parent_path());
  const long normal = start_and_end("normal");
  ASSERT_FALSE(backend_incomplete("normal.err")) << "this build has no Linux desktop services";
  ASSERT_GT(normal, 0);
  struct Kind {
    std::string name;
    std::function<void()> make;
  };
  const Kind kinds[] = {
      {"named-pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"link-to-dev-zero", [&] { fs::create_symlink("/dev/zero", file); }},
      {"folder", [&] { fs::create_directory(file); }},
      {"past-its-limit", [&] {
         { std::ofstream made(file); }
         ASSERT_EQ(::truncate(file.c_str(), 2ll << 30), 0);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::error_code ignored;
    fs::remove_all(file, ignored);
    kind.make();
    const long peak = start_and_end(kind.name);
    EXPECT_LT(peak - normal, 50 * 1024) << "kB above a start with no file there";
  }
}

INSTANTIATE_TEST_SUITE_P(DataFolder, ReadFilesReplaced,
                         ::testing::Values("shell-language", "daemon.pid", "native-desktop/collector-status.json",
                                           "logs/desktop-shell-boot-latest.json", ".dev-token"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });


// Each file the shell writes on its way up and down, replaced by what a
// writer must not wait on or write through: the shell comes up (said on
// standard error, where every event goes first), says once what it cannot
// write, and ends with 0 by its usual quit, a termination signal or the
// menu's quit, whatever holds the name. The collector's files are the
// collector commands' own table.
struct WrittenFile {
  std::string name;  // under the data folder, or "logs/" and a name in the log folder
  std::string said;  // what standard error says once of a name that holds no file
  bool replaced_whole = false;  // renamed over whatever is there: only a folder stops it
};
void PrintTo(const WrittenFile& file, std::ostream* out) { *out << file.name; }

class WrittenFilesReplaced : public RealProgram, public ::testing::WithParamInterface<WrittenFile> {
 protected:
  // Comes up, ends with 0 when told; answers standard error's text.
  std::string start_and_quit(const std::string& what, bool by_menu) {
    SCOPED_TRACE(what);
    auto& shell = start(what + ".err");
    const auto err = [&] { return read_file(dir_ / (what + ".err")); };
    EXPECT_TRUE(eventually([&] {
      return err().find("\"event\":\"desktop-shell-window-presented\"") != std::string::npos ||
             backend_incomplete(what + ".err") || *shell.try_wait();
    }, 60s)) << err();
    EXPECT_FALSE(*shell.try_wait()) << err();
    if (by_menu) {
      EXPECT_TRUE(eventually(main_x_window_viewable, 30s));
      EXPECT_TRUE(press_quit_key_in_main());
    } else {
      EXPECT_TRUE(shell.send_signal(SIGTERM));
    }
    auto status = wait_exit(shell, 30s);
    EXPECT_TRUE(status && status->exited() && status->code() == 0)
        << (status ? status->describe() : "still running") << err();
    EXPECT_EQ(err().find("desktop-shell-exit-watchdog-fired"), std::string::npos)
        << "the usual quit, not the watchdog's\n" << err();
    return err();
  }
};

TEST_P(WrittenFilesReplaced, TheShellComesUpSaysSoOnceAndQuitsZero) {
  const WrittenFile& written = GetParam();
  const fs::path file = written.name.starts_with("logs/") ? log_dir() / written.name.substr(5) : dir_ / "data" / written.name;
  fs::create_directories(file.parent_path());
  struct Kind {
    std::string name;
    std::function<void()> make;
    std::string is;  // what the name holds, as the shell says it; empty: a file it writes
  };
  const Kind kinds[] = {
      {"named-pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "a named pipe"},
      {"link-to-dev-zero", [&] { fs::create_symlink("/dev/zero", file); }, "a link"},
      {"folder", [&] { fs::create_directory(file); }, "a folder"},
      {"past-any-limit", [&] {
         { std::ofstream made(file); }
         ASSERT_EQ(::truncate(file.c_str(), 2ll << 30), 0);
       }, ""},
  };
  for (const Kind& kind : kinds) {
    // The pipe, which held the shell before, is quit both ways.
    for (bool by_menu : {false, true}) {
      if (by_menu && kind.name != "named-pipe") continue;
      const std::string what = kind.name + (by_menu ? "-menu" : "-signal");
      SCOPED_TRACE(what);
      std::error_code ignored;
      fs::remove_all(file, ignored);
      kind.make();
      const std::string err = start_and_quit(what, by_menu);
      const std::string said = file.string() + " is " + kind.is + ", not a regular file" + written.said;
      if (!kind.is.empty() && (!written.replaced_whole || kind.name == "folder")) {
        EXPECT_EQ(count_of(err, said), 1u) << said << "\n" << err;
      }
      if (kind.name == "named-pipe") {
        struct stat st {};
        if (written.name != "logs/desktop-shell-boot-latest.json") {
          EXPECT_TRUE(::lstat(file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "left as it was";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    DataFolder, WrittenFilesReplaced,
    ::testing::Values(
        WrittenFile{"logs/desktop-shell-events.ndjson",
                    ": the event log is not kept, and a failed write is said once for each cause, below"},
        WrittenFile{"logs/webserver-stdio.log", ": the web server's output goes to standard error"},
        WrittenFile{"logs/desktop-shell-boot-latest.json", ": the boot record is not kept", true}),
    [](const ::testing::TestParamInfo<WrittenFile>& info) {
      std::string name;
      for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
