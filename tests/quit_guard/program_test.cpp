// The real program with the stand-in server: a termination signal stops the
// server cleanly, stops and joins every worker of the shell, and ends it
// with 0 by leaving main. Built twice: on the simulated platform, and on the
// real one on a virtual display (WENDLE_QUIT_ON_DISPLAY), whose desktop
// services keep threads of their own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "core/process.h"
#include "tests/webserver_supervise/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;

const fs::path kExe = fs::path(WENDLE_BUNDLE_DIR) / "Contents" / "MacOS" / "keelwork-wendle";

#ifdef WENDLE_QUIT_ON_DISPLAY
#define QuitProgram QuitProgramOnDisplay
constexpr bool kOnDisplay = true;
#else
constexpr bool kOnDisplay = false;
#endif

class QuitProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = wsupport::program_env(dir_.path(), std::to_string(port_));
    if (kOnDisplay) {
      ASSERT_TRUE(core::env_get_nonempty("DISPLAY")) << "runs on a virtual display";
      env_.unset("WENDLE_PLATFORM");
    } else {
      env_.set("WENDLE_PLATFORM", "sim");
    }
    env_.unset("STANDIN_WEBSERVER_MODE");
    env_.set("WENDLE_EXIT_MARKER", (dir_ / "exit-marker").string());
    env_.set("LD_PRELOAD", WENDLE_EXIT_MARKER_LIB);
  }

  void TearDown() override {
    if (shell_ && !shell_->reaped()) {
      (void)shell_->send_signal(SIGKILL);
      (void)shell_->wait();
    }
    if (server_pid_ > 0 && !wsupport::process_gone(server_pid_)) ::kill(server_pid_, SIGKILL);
  }

  void start() {
    auto child = wsupport::spawn_logged(kExe, env_, dir_ / "shell.err");
    ASSERT_TRUE(child) << child.error();
    shell_.emplace(std::move(*child));
  }

  fs::path log_dir() const { return dir_ / "home" / "Library" / "Application Support" / "com.halvard.keelwork" / "logs"; }

  std::vector<nlohmann::json> events(std::string_view name) const {
    return wsupport::live_events_named(log_dir(), name);
  }

  // The pid of the proven server, once the window was navigated to it.
  bool server_started() {
    auto boot = nlohmann::json::parse(read_file(log_dir() / "desktop-shell-boot-latest.json"), nullptr, false);
    if (!boot.is_object() || boot.value("stage", "") != "window-navigated" || !boot["webServerPid"].is_number()) {
      return false;
    }
    server_pid_ = boot["webServerPid"].get<pid_t>();
    return true;
  }

  std::optional<core::ExitStatus> wait_exit(std::chrono::milliseconds limit) { return wsupport::wait_exit(*shell_, limit); }

  fs::path marker_of(pid_t pid) const { return dir_ / ("exit-marker." + std::to_string(pid)); }

  // The program left `main` (the exit handlers ran) with its workers
  // stopped and joined: the threads left then are the main thread and those
  // a library started (GLib's, the graphics driver's, the web engine's).
  void expect_left_main_alone(pid_t pid) const {
    const auto marker = marker_of(pid);
    ASSERT_TRUE(fs::exists(marker)) << "the process ended without leaving main" << read_file(dir_ / "shell.err");
    std::istringstream lines(read_file(marker));
    std::vector<std::string> threads;
    for (std::string line; std::getline(lines, line);) threads.push_back(line);
    ASSERT_NE(std::find(threads.begin(), threads.end(), "main keelwork-wendle"), threads.end()) << read_file(marker);
    for (const auto& thread : threads)
      EXPECT_FALSE(thread.starts_with("program ")) << "a thread of the shell outlived main: " << thread;
    EXPECT_EQ(read_file(dir_ / "shell.err").find("workers still running at exit"), std::string::npos)
        << read_file(dir_ / "shell.err");
  }

  testing_support::TempDir dir_;
  std::uint16_t port_ = wsupport::free_port();
  core::EnvBlock env_;
  std::optional<core::Child> shell_;
  pid_t server_pid_ = -1;
};

TEST_F(QuitProgram, TerminationSignalStopsTheServerAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    fs::remove_all(dir_ / "home" / "Library");
    start();
    ASSERT_TRUE(wsupport::eventually([&] { return server_started(); }, 60s)) << read_file(dir_ / "shell.err");
    ASSERT_FALSE(wsupport::process_gone(server_pid_));

    ASSERT_TRUE(shell_->send_signal(sig));
    auto status = wait_exit(30s);
    ASSERT_TRUE(status) << read_file(dir_ / "shell.err");
    EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe() << read_file(dir_ / "shell.err");
    EXPECT_TRUE(wsupport::process_gone(server_pid_));
    auto cleanup = events("desktop-shell-process-cleanup");
    ASSERT_EQ(cleanup.size(), 1u) << read_file(dir_ / "shell.err");
    EXPECT_EQ(cleanup[0]["process"]["pid"], server_pid_);
    EXPECT_EQ(cleanup[0]["process"]["exitReason"], "graceful-sigterm");
    EXPECT_EQ(cleanup[0]["process"]["waitStatus"], "exit status: 0");
    EXPECT_TRUE(events("desktop-shell-exit-watchdog-fired").empty());
    expect_left_main_alone(shell_->pid());
    shell_.reset();
  }
}

// A termination signal while the launcher still waits for the server's
// proof: the launcher stops its own child and the program ends with 0.
TEST_F(QuitProgram, TerminationSignalDuringTheBootHandshakeEndsWithZeroAndNoChild) {
  // A server that never proves itself and outlives the end of its input.
  env_.set("STANDIN_WEBSERVER_MODE", "no-proof,ignore-eof");
  start();
  ASSERT_TRUE(wsupport::eventually(
      [&] {
        auto boot = nlohmann::json::parse(read_file(log_dir() / "desktop-shell-boot-latest.json"), nullptr, false);
        if (!boot.is_object() || !boot["webServerPid"].is_number()) return false;
        server_pid_ = boot["webServerPid"].get<pid_t>();
        return fs::exists(dir_ / "data" / "standin-report.json");  // listening
      },
      60s))
      << read_file(dir_ / "shell.err");
  ASSERT_TRUE(shell_->send_signal(SIGTERM));
  auto status = wait_exit(30s);
  ASSERT_TRUE(status) << read_file(dir_ / "shell.err");
  EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe() << read_file(dir_ / "shell.err");
  EXPECT_TRUE(wsupport::eventually([&] { return wsupport::process_gone(server_pid_); }, 10s))
      << "the launched child is not left running";
  EXPECT_TRUE(events("desktop-shell-exit-watchdog-fired").empty());
  expect_left_main_alone(shell_->pid());
  auto boot = nlohmann::json::parse(read_file(log_dir() / "desktop-shell-boot-latest.json"), nullptr, false);
  EXPECT_EQ(boot.value("stage", ""), "web-server-spawned") << "a stop is no boot failure";
}

}  // namespace
