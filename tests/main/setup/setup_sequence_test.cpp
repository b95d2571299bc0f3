#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/http_client.h"
#include "shell_records/boot_diagnostics.h"
#include "appshots/frontmost_record.h"
#include "main/setup_sequence.h"
#include "main/shell_menus.h"
#include "webserver_supervise/failure_detail.h"
#include "shell_fixture.h"
#include "tests/webserver_supervise/support.h"

namespace wendle::testing {
namespace {

using namespace std::chrono_literals;

struct Ended {
  std::optional<int> status;
  std::vector<std::string> alerts;  // message, then file
};

class SetupSequenceTest : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    port_ = wsupport::free_port();
    core::env_set("KEELWORK_WEB_PORT", std::to_string(port_));
    core::env_unset("STANDIN_WEBSERVER_MODE");
    core::env_unset("KEELWORK_BUNDLE_ID");
    server_root_ = root_ / "server";
    wsupport::stage_server_root(server_root_);
    // Ten times faster than the wall: the launch polls, the 5 s fallback.
    fast_ = std::make_shared<wsupport::FastClock>(10);
    rt_->clock = fast_;
    rt_->web->clock = fast_;
    rt_->web->hooks.resource_dir = [root = server_root_]() -> std::optional<fs::path> { return root; };
    rt_->web->hooks.executable_path = []() -> std::optional<fs::path> { return fs::path("/nonexistent/keelwork-wendle"); };
    hooks_ = SetupHooks{};
    ended_ = Ended{};
    hooks_.executable_path = [] { return std::optional<fs::path>("/nonexistent/keelwork-wendle"); };
    hooks_.show_startup_failure_alert = [this](std::string_view, std::string_view message,
                                               const std::optional<std::string>& file) {
      ended_.alerts.push_back(std::string(message));
      ended_.alerts.push_back(file.value_or(""));
    };
    hooks_.exit_process = [this](int status) { ended_.status = status; };
  }
  void TearDown() override {
    rt_->quit.cleanup_web_server_on_exit(rt_);
    // A launch still on its way stops itself, and its child, once the exit began.
    EXPECT_TRUE(await_web_server_bring_up(rt_, 30s));
    ShellFixture::TearDown();
  }

  // The sequence goes on once the server is up; the loop runs meanwhile.
  void run_setup() {
    setup_shell_app(rt_, hooks_);
    ASSERT_TRUE(app_->run_until([&] { return setup_sequence_settled(rt_); }, 60s)) << "the setup never settled";
  }

  nlohmann::json boot_file() {
    return nlohmann::json::parse(read_file(*resolve_shell_log_dir(rt_->identity) / "desktop-shell-boot-latest.json"));
  }

  std::uint16_t port_ = 0;
  fs::path server_root_;
  std::shared_ptr<wsupport::FastClock> fast_;
  SetupHooks hooks_;
  Ended ended_;
};

TEST_F(SetupSequenceTest, LaunchesNavigatesArmsThePresentersAndBuildsTheMenus) {
  create_main_window(false);
  sim_.workspace->set_frontmost(platform::RunningApplication{4242, "Editor", "org.example.editor"});
  app_->start([](platform::RunEvent&) {});
  run_setup();
  ASSERT_FALSE(ended_.status) << (ended_.alerts.empty() ? "" : ended_.alerts[0]);

  auto boot = boot_file();
  EXPECT_EQ(boot["stage"], "window-navigated");
  EXPECT_TRUE(boot["webServerPid"].is_number());
  EXPECT_EQ(boot["healthMatchedBootToken"], true);
  auto url = app_->window_state("main")->url;
  EXPECT_TRUE(url.starts_with("http://localhost:" + std::to_string(port_) + "/?boot=")) << url;
  EXPECT_FALSE(app_->window_state("main")->visible) << "hidden until a presenter shows it";
  EXPECT_TRUE(rt_->states->get<MainWindowPresented>());
  EXPECT_TRUE(rt_->states->get<AppState>()->web_server_pid());

  EXPECT_TRUE(sim_.menus->has_application_menu());
  EXPECT_TRUE(sim_.menus->tray("main-tray"));
  EXPECT_EQ(sim_.window_hooks->mouse_moved_windows(), std::vector<std::string>{"main"});
  EXPECT_EQ(sim_.window_hooks->first_mouse_windows(), std::vector<std::string>{"main"});
  EXPECT_EQ(sim_.terminate_hook->request_terminate(), platform::TerminateReply::Now);
  EXPECT_EQ(terminate_hook_application(), app_);

  EXPECT_EQ(last_frontmost_application()->bundle_id, "org.example.editor");
  sim_.workspace->activate(platform::RunningApplication{static_cast<int>(::getpid()), "Tolvane", std::nullopt});
  EXPECT_EQ(last_frontmost_application()->pid, 4242) << "this program itself is not recorded";
  sim_.workspace->activate(platform::RunningApplication{77, "", "org.example.other"});
  EXPECT_EQ(last_frontmost_application()->name, "Unknown app");

  // The page's event wins; the fallback that follows writes nothing.
  app_->play_page_event("main", "renderer-ready", nlohmann::json::object());
  app_->drain();
  EXPECT_TRUE(app_->window_state("main")->visible);
  app_->run_until([] { return false; }, 1500ms);  // past the fallback's 0.5 s of wall time
  auto presented = events("desktop-shell-window-presented");
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0]["presentedVia"], "renderer-ready-event");
}

// The sequence returns at once and the loop runs while the server boots;
// window "main" is navigated only once the server proved its boot token.
TEST_F(SetupSequenceTest, TheLoopRunsWhileTheServerBoots) {
  core::env_set("STANDIN_WEBSERVER_MODE", "no-proof");
  create_main_window(false);
  app_->start([](platform::RunEvent&) {});
  setup_shell_app(rt_, hooks_);
  // The server answers without proof: the handshake goes on meanwhile.
  ASSERT_TRUE(wsupport::eventually([&] {
    auto answer = core::http_get(fmt::format("http://127.0.0.1:{}/api/health", port_), 2s);
    return answer && answer->status == 200;
  }));
  bool ran = false;
  ASSERT_TRUE(app_->post_to_main([&] { ran = true; }));
  ASSERT_TRUE(app_->run_until([&] { return ran; }, 10s));
  EXPECT_FALSE(setup_sequence_settled(rt_));
  EXPECT_EQ(app_->window_state("main")->url, "about:blank");
  EXPECT_FALSE(sim_.menus->has_application_menu()) << "the steps after the server wait for it";

  auto proving = core::http_get(fmt::format("http://127.0.0.1:{}/__standin/mode?remove=no-proof", port_), 2s);
  ASSERT_TRUE(proving && proving->status == 200);
  ASSERT_TRUE(app_->run_until([&] { return setup_sequence_settled(rt_); }, 60s));
  EXPECT_FALSE(ended_.status);
  EXPECT_EQ(boot_file()["stage"], "window-navigated");
  EXPECT_EQ(boot_file()["healthMatchedBootToken"], true);
  EXPECT_TRUE(app_->window_state("main")->url.starts_with("http://localhost:" + std::to_string(port_) + "/?boot="));
  EXPECT_TRUE(sim_.menus->has_application_menu());
}

// The program begins the server before the loop is ready; the rest of the
// sequence waits for the setup hook, and goes on at once when the server was
// up before it.
TEST_F(SetupSequenceTest, AServerBegunEarlyWaitsForTheSetupHook) {
  create_main_window(false);
  app_->start([](platform::RunEvent&) {});
  begin_web_server_bring_up(rt_);
  ASSERT_TRUE(await_web_server_bring_up(rt_, 60s));
  app_->drain();  // the server's result arrives before the hook
  EXPECT_EQ(boot_file()["stage"], "health-ready");
  EXPECT_EQ(app_->window_state("main")->url, "about:blank");
  EXPECT_FALSE(setup_sequence_settled(rt_));

  begin_web_server_bring_up(rt_);  // once only: no second server
  setup_shell_app(rt_, hooks_);
  EXPECT_TRUE(setup_sequence_settled(rt_)) << "nothing left to wait for";
  EXPECT_FALSE(ended_.status);
  EXPECT_EQ(boot_file()["stage"], "window-navigated");
  EXPECT_TRUE(app_->window_state("main")->url.starts_with("http://localhost:" + std::to_string(port_) + "/?boot="));
  EXPECT_TRUE(sim_.menus->has_application_menu());
  EXPECT_EQ(events("desktop-shell-process-started").size(), 1u);
}

// The desktop begins the server before its application exists: the result
// waits for the application, then goes to its loop, and the sequence goes on
// as for a server begun early. Without the application the hooks that need
// it find no window.
TEST_F(SetupSequenceTest, AServerBegunBeforeTheApplicationWaitsForIt) {
  create_main_window(false);
  rt_->app = nullptr;
  wire_web_server_host(rt_);
  begin_web_server_bring_up(rt_);
  ASSERT_TRUE(await_web_server_spawn(rt_, 60s));
  ASSERT_TRUE(await_web_server_bring_up(rt_, 60s));
  EXPECT_EQ(boot_file()["stage"], "health-ready");
  EXPECT_TRUE(boot_file()["webServerPid"].is_number());
  EXPECT_FALSE(rt_->web->hooks.main_window_exists());
  app_->start([](platform::RunEvent&) {});
  app_->drain();
  EXPECT_EQ(app_->window_state("main")->url, "about:blank");

  rt_->app = app_;
  wire_web_server_host(rt_);  // attaches the application; the result follows
  EXPECT_TRUE(rt_->web->hooks.main_window_exists());
  app_->drain();
  EXPECT_FALSE(setup_sequence_settled(rt_));
  setup_shell_app(rt_, hooks_);
  EXPECT_TRUE(setup_sequence_settled(rt_)) << "nothing left to wait for";
  EXPECT_FALSE(ended_.status);
  EXPECT_EQ(boot_file()["stage"], "window-navigated");
  EXPECT_TRUE(app_->window_state("main")->url.starts_with("http://localhost:" + std::to_string(port_) + "/?boot="));
  EXPECT_EQ(events("desktop-shell-process-started").size(), 1u);
}

// An application that will not come (its start failed): what waited for it
// is let go at the close, and later posts are refused.
TEST(AppHandOverTest, TasksWaitForTheApplicationInOrderOrGoAtTheClose) {
  auto app = platform::sim::SimApplication::create();
  app->start([](platform::RunEvent&) {});
  std::vector<int> ran;
  AppHandOver handover;
  ASSERT_TRUE(handover.post_to_main([&] { ran.push_back(1); }));
  ASSERT_TRUE(handover.post_to_main([&] { ran.push_back(2); }));
  app->drain();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(handover.app(), nullptr);
  handover.attach(app, nullptr);
  ASSERT_TRUE(handover.post_to_main([&] { ran.push_back(3); }));
  app->drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(handover.app(), app);

  AppHandOver never;
  auto held = std::make_shared<int>(0);
  ASSERT_TRUE(never.post_to_main([held] {}));
  EXPECT_EQ(held.use_count(), 2);
  never.close();
  EXPECT_EQ(held.use_count(), 1) << "the waiting task was let go";
  EXPECT_FALSE(never.post_to_main([] {}));
  never.attach(app, nullptr);
  EXPECT_EQ(never.app(), nullptr) << "closed for good";
}

// An exit that begins during the handshake stops the server being launched
// (one that ignores the end of its input too): no child is left, no alert is
// shown and the boot record reports no failure.
TEST_F(SetupSequenceTest, AnExitDuringTheHandshakeStopsTheServerBeingLaunched) {
  core::env_set("STANDIN_WEBSERVER_MODE", "no-proof,ignore-eof");
  create_main_window(false);
  app_->start([](platform::RunEvent&) {});
  setup_shell_app(rt_, hooks_);
  pid_t pid = -1;
  ASSERT_TRUE(wsupport::eventually([&] {
    auto boot = nlohmann::json::parse(read_file(*resolve_shell_log_dir(rt_->identity) / "desktop-shell-boot-latest.json"),
                                      nullptr, false);
    if (boot.is_object() && boot["webServerPid"].is_number()) pid = boot["webServerPid"].get<pid_t>();
    auto answer = core::http_get(fmt::format("http://127.0.0.1:{}/api/health", port_), 2s);
    return pid > 0 && answer && answer->status == 200;
  }));

  rt_->quit.cleanup_web_server_on_exit(rt_);
  ASSERT_TRUE(await_web_server_bring_up(rt_, 30s));
  EXPECT_TRUE(wsupport::process_gone(pid)) << "killed and reaped";
  ASSERT_TRUE(app_->run_until([&] { return setup_sequence_settled(rt_); }, 10s));
  EXPECT_FALSE(ended_.status);
  EXPECT_TRUE(ended_.alerts.empty());
  EXPECT_NE(boot_file()["stage"], "failed");
  EXPECT_EQ(app_->window_state("main")->url, "about:blank");
  EXPECT_FALSE(rt_->states->get<AppState>()->web_server_pid());
}

TEST_F(SetupSequenceTest, WithoutASignalTheFallbackPresents) {
  create_main_window(false);
  app_->start([](platform::RunEvent&) {});
  run_setup();
  // The fallback's thread writes the record before it shows the window.
  ASSERT_TRUE(app_->run_until(
      [&] { return !events("desktop-shell-window-presented").empty() && app_->window_state("main")->visible; },
      10s));
  EXPECT_EQ(events("desktop-shell-window-presented")[0]["presentedVia"], "timeout-fallback");
}

TEST_F(SetupSequenceTest, LaunchFailureAlertsAndExitsOneWithoutShowingTheWindow) {
  core::env_set("STANDIN_WEBSERVER_MODE", "exit-early");
  create_main_window(false);
  run_setup();
  EXPECT_EQ(ended_.status, 1);
  ASSERT_EQ(ended_.alerts.size(), 2u);
  // The alert says what the boot record's issue says: the error, then the port.
  EXPECT_TRUE(ended_.alerts[0].starts_with("Web server exited before healthcheck completed: exit status: 1\n\nWeb port: "))
      << ended_.alerts[0];
  EXPECT_EQ(ended_.alerts[0], boot_file()["issues"][0]["message"].get<std::string>());
  EXPECT_EQ(fs::path(ended_.alerts[1]).filename(), "desktop-shell-boot-latest.json");
  EXPECT_EQ(boot_file()["stage"], "failed");
  EXPECT_EQ(app_->window_state("main")->url, "about:blank");
  EXPECT_FALSE(app_->window_state("main")->visible);
  EXPECT_FALSE(sim_.menus->has_application_menu());
}

// The Linux advice is a paragraph of its own below the error the boot record
// keeps; the record itself holds the error alone.
TEST_F(SetupSequenceTest, TheAlertCarriesTheAdviceBelowTheError) {
  fs::remove(server_root_ / "dist/bundled-node/bin/node");
  hooks_.startup_failure_hint = linux_startup_failure_hint;
  create_main_window(false);
  run_setup();
  EXPECT_EQ(ended_.status, 1);
  ASSERT_EQ(ended_.alerts.size(), 2u);
  const std::string error = boot_file()["issues"][0]["message"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Desktop shell resource preflight failed: ")) << error;
  EXPECT_EQ(ended_.alerts[0], error +
                                  "\n\nThe web server runs on Node.js: install it with \"sudo apt-get install nodejs\" "
                                  "(bash scripts/run.sh installs it)");
}

TEST_F(SetupSequenceTest, MissingMainWindowIsABootFailure) {
  run_setup();
  EXPECT_EQ(ended_.status, 1);
  ASSERT_FALSE(ended_.alerts.empty());
  EXPECT_EQ(ended_.alerts[0], "Renderer main window is missing after webServer healthcheck");
  auto boot = boot_file();
  EXPECT_EQ(boot["stage"], "failed");
  EXPECT_EQ(boot["issues"][0]["code"], "desktop-shell-renderer-window-missing");
}

TEST_F(SetupSequenceTest, NavigationErrorIsABootFailure) {
  create_main_window(false);
  app_->fail_operation("navigate", "main", "web view gone");
  run_setup();
  EXPECT_EQ(ended_.status, 1);
  EXPECT_EQ(ended_.alerts.at(0), "Renderer navigation failed after webServer healthcheck: web view gone");
  EXPECT_EQ(boot_file()["issues"][0]["code"], "desktop-shell-renderer-navigation-failed");
}

// The appshot hotkey step decides whether the main window's mouse set-up runs.
TEST_F(SetupSequenceTest, HotkeyStepTable) {
  struct Case {
    const char* name;
    std::string bundle_id;
    std::optional<bool> access;
    std::optional<core::Status> install;  // none: no tap in this build
    std::string printed;
    bool installed;
    bool mouse_setup;
  };
  const Case cases[] = {
      {"dev build", "com.halvard.keelwork.dev3", true, core::ok(),
       "[appshot-hotkey] skipped: dev channel bundle id (com.halvard.keelwork.dev3) does not install at startup", false,
       true},
      {"no access", "com.halvard.keelwork", false, core::ok(),
       "[appshot-hotkey] skipped: input monitoring permission not granted (enable via Appshots settings)", false, true},
      {"no preflight on this system", "com.halvard.keelwork", std::nullopt, core::ok(), "", true, true},
      {"installed", "com.halvard.keelwork", true, core::ok(), "", true, true},
      {"install fails", "com.halvard.keelwork", true, core::fail("tap refused"),
       "Failed to setup global shortcut: tap refused", true, false},
      {"no tap in this build", "com.halvard.keelwork", true, std::nullopt, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    create_main_window(false);
    rt_->identity.bundle_id = c.bundle_id;
    sim_.permission_probes->listen_event_access = c.access;
    bool installed = false;
    if (c.install) {
      hooks_.install_appshot_hotkey_tap = [&, result = *c.install](const RuntimePtr&) {
        installed = true;
        return result;
      };
    }
    ::testing::internal::CaptureStderr();
    install_desktop_hooks(rt_, hooks_);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.printed.empty()) {
      EXPECT_NE(err.find(c.printed), std::string::npos) << err;
    }
    EXPECT_EQ(installed, c.installed);
    EXPECT_EQ(sim_.window_hooks->mouse_moved_windows().size(), c.mouse_setup ? 1u : 0u);
    EXPECT_EQ(err.find("acceptsMouseMovedEvents=true") != std::string::npos, c.mouse_setup) << err;
    EXPECT_EQ(err.find("acceptsFirstMouse=YES 已注入 1 个视图类") != std::string::npos, c.mouse_setup) << err;
  }
}

TEST_F(SetupSequenceTest, MouseSetupReportsAnUnavailableNativeWindow) {
  create_main_window(false);
  sim_.window_hooks->set_native_window("main", false);
  ::testing::internal::CaptureStderr();
  install_desktop_hooks(rt_, hooks_);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[appshot] 取主窗口 ns_window 失败，未聚焦 hover 不可用"), std::string::npos);
  EXPECT_NE(err.find("[appshot] 取主窗口 ns_window 失败，首击直通未注入"), std::string::npos);
}

// Where the platform has no such window settings (Linux), the step sets and
// says nothing: no macOS words on standard error.
TEST_F(SetupSequenceTest, MouseSetupIsSilentWithoutWindowHooks) {
  create_main_window(false);
  rt_->services.window_hooks = nullptr;
  ::testing::internal::CaptureStderr();
  install_desktop_hooks(rt_, hooks_);
  std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* macos : {"acceptsMouseMovedEvents", "acceptsFirstMouse", "ns_window"}) {
    EXPECT_EQ(err.find(macos), std::string::npos) << err;
  }
  EXPECT_TRUE(sim_.window_hooks->mouse_moved_windows().empty());
}

// What the user is told once at start: a folder the shell cannot write
// (named, with the system's reason and, for the log folder, the event log's
// file), a folder other users can read, and a web port whose pages get no
// commands.
TEST(StartUpNotices, NameTheFolderThatCannotBeWrittenAndAPortWithoutCommands) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "a-file";
  testing_support::write_file(file, "x");
  const fs::path writable = dir.path() / "not" / "yet" / "made";
  const fs::path under_file = file / "data";
  const fs::path open_to_all = dir.path() / "open";
  const fs::path private_one = dir.path() / "private";
  fs::create_directory(open_to_all);
  fs::permissions(open_to_all, fs::perms(0755));
  fs::create_directory(private_one);
  fs::permissions(private_one, fs::perms(0700));
  const fs::path taken = dir.path() / "taken";
  fs::create_directory(taken);
  fs::permissions(taken, fs::perms(0700));
  ASSERT_EQ(::mkfifo((taken / "desktop-shell-events.ndjson").c_str(), 0600), 0);
  fs::create_directory(taken / "webserver-stdio.log");
  fs::create_directory(taken / "desktop-shell-boot-latest.json");
  struct Case {
    const char* name;
    std::optional<fs::path> data;
    std::optional<fs::path> logs;
    std::uint16_t port;
    std::vector<std::string> said;  // the start of each line, in order
  } cases[] = {
      {"all well", writable, writable, 8185, {}},
      {"no folders at all", std::nullopt, std::nullopt, 8180, {}},
      {"last granted port", writable, writable, 8189, {}},
      {"data folder under a file", under_file, writable, 8180,
       {"Data folder " + under_file.string() + " cannot be written (Not a directory): "}},
      {"log folder under a file", writable, under_file, 8180,
       {"Log folder " + under_file.string() + " cannot be written (Not a directory): the event log " +
        (under_file / "desktop-shell-events.ndjson").string() + " and the boot record "}},
      {"port above the range", writable, writable, 8190,
       {"KEELWORK_WEB_PORT=8190: pages on port 8190 get no commands (only ports 8180-8189 are granted)"}},
      {"port below the range", writable, writable, 8179, {"KEELWORK_WEB_PORT=8179: pages on port 8179"}},
      {"everything at once", under_file, under_file, 9000, {"Data folder ", "Log folder ", "KEELWORK_WEB_PORT=9000"}},
      {"folders there, private", private_one, private_one, 8180, {}},
      {"data folder others can read", open_to_all, private_one, 8180,
       {open_to_all.string() + " can be read by other users (mode 0755)"}},
      {"log folder others can read", private_one, open_to_all, 8180,
       {open_to_all.string() + " can be read by other users (mode 0755)"}},
      {"logs' names taken by a pipe and a folder", private_one, taken, 8180,
       {(taken / "desktop-shell-events.ndjson").string() +
            " is a named pipe, not a regular file: the event log is not kept, and a failed write is said once for each cause, "
            "below",
        (taken / "webserver-stdio.log").string() +
            " is a folder, not a regular file: the web server's output goes to standard error",
        (taken / "desktop-shell-boot-latest.json").string() +
            " is a folder, not a regular file: the boot record is not kept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = start_up_notices(c.data, c.logs, c.port);
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    ASSERT_EQ(lines.size(), c.said.size()) << all;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.said[i])) << lines[i];
      EXPECT_EQ(lines[i].find('\n'), std::string::npos) << "one line each";
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "not")) << "looking creates nothing";
}

TEST(StartUpNotices, FolderWriteProblemReadsTheNearestExistingFolder) {
  testing_support::TempDir dir;
  testing_support::write_file(dir.path() / "f", "x");
  EXPECT_EQ(folder_write_problem(dir.path()), std::nullopt);
  EXPECT_EQ(folder_write_problem(dir.path() / "a" / "b"), std::nullopt);
  EXPECT_EQ(folder_write_problem(dir.path() / "f"), "Not a directory");
  EXPECT_EQ(folder_write_problem(dir.path() / "f" / "a" / "b"), "Not a directory");
  // /proc refuses new entries to everyone, root included.
  EXPECT_NE(folder_write_problem("/proc/self/keelwork-data"), std::nullopt);
}

}  // namespace
}  // namespace wendle::testing
