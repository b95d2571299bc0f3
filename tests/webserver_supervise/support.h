#pragma once
// Shared by the web-server test folders: free ports, a fast clock for tests
// that run real children, a temporary server root holding the stand-in
// server, a host pointed at it, and readers for the event log and boot file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/process.h"
#include "shell_records/shell_event_log.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "webserver_supervise/health.h"
#include "webserver_supervise/host.h"

namespace wsupport {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

inline constexpr const char* kTestBundleId = "com.halvard.keelwork.webtest";

// A port for one test's server. A port the system picks for bind(0) is free
// only until the socket closes: the next bind(0) or outgoing connection, of
// this test or one running beside it, may be given it before the server
// takes it. So the port is taken below the system's ephemeral range (which
// starts at 32768 by default) and claimed with a lock file that this process
// holds until it ends; never one of the shell's 8180-8189.
inline std::uint16_t free_port() {
  static std::mutex claiming;
  std::lock_guard hold(claiming);
  const fs::path dir = fs::temp_directory_path() / "wendle-test-ports";
  std::error_code ignored;
  if (fs::create_directory(dir, ignored)) ::chmod(dir.c_str(), 01777);  // shared by every user's tests
  static std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0;; ++attempt) {
    const auto port = static_cast<std::uint16_t>(range(pick));
    // Without the folder (after many refusals) the bind below is the only check.
    int claim = -1;
    if (attempt < 1000) {
      claim = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (claim < 0) continue;
      if (::flock(claim, LOCK_EX | LOCK_NB) != 0) {
        ::close(claim);
        continue;
      }
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (bound) return port;  // the claim stays open for as long as this process runs
    if (claim >= 0) ::close(claim);
  }
}

// Time that runs `scale` times faster than the wall: tests with real
// children cross seconds of back-off and polling in tenths of the time,
// consistently across threads.
class FastClock final : public core::Clock {
 public:
  explicit FastClock(int scale = 10) : scale_(scale), start_(std::chrono::steady_clock::now()) {}
  TimePoint now() const override { return start_ + (std::chrono::steady_clock::now() - start_) * scale_; }
  std::int64_t epoch_ms() const override {
    return epoch_start_ + std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count();
  }
  void sleep_for(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d / scale_);
  }

 private:
  int scale_;
  TimePoint start_;
  std::int64_t epoch_start_ = 1'750'000'000'000;
};

using testing_support::eventually;

// The environment of the real program in a test folder of its own: its home,
// data folder and XDG folders (0700) under `dir`, no bundle id of the
// caller's, and the web port `port`.
inline core::EnvBlock program_env(const fs::path& dir, const std::string& port) {
  core::EnvBlock env = core::EnvBlock::inherit();
  fs::create_directories(dir / "home");
  env.set("HOME", (dir / "home").string());
  env.set("KEELWORK_DATA_DIR", (dir / "data").string());
  env.set("KEELWORK_WEB_PORT", port);
  for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const fs::path p = dir / xdg;
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all);
    env.set(xdg, p.string());
  }
  env.unset("KEELWORK_BUNDLE_ID");
  return env;
}

// A program of the test's with `env`, its standard output and error both
// appended to `log`.
inline core::Result<core::Child> spawn_logged(const fs::path& program, const core::EnvBlock& env,
                                              const fs::path& log) {
  core::SpawnOptions o;
  o.program = program.string();
  o.env = env;
  o.stdout_mode = core::OutputMode::AppendFile;
  o.stderr_mode = core::OutputMode::AppendFile;
  o.output_file = log;
  return core::spawn(o);
}

// Standard output of a shell command line written by the test itself.
inline std::string run_text(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// The child's exit status once it has ended, or nothing after `limit`.
inline std::optional<core::ExitStatus> wait_exit(core::Child& child, std::chrono::milliseconds limit) {
  std::optional<core::ExitStatus> status;
  eventually(
      [&] {
        auto polled = child.try_wait();
        if (polled && *polled) status = *polled;
        return status.has_value();
      },
      limit);
  return status;
}

inline fs::path standin_dir() { return fs::path(WENDLE_SOURCE_DIR) / "tests" / "fixtures" / "webserver"; }

// The packaged layout: dist/web/webServer.cjs (a copy, so the server's own
// folder is the temporary one), the renderer, the native manifest and file,
// the keys, and dist/bundled-node/bin/node pointing at the system's node.
inline void stage_server_root(const fs::path& root) {
  fs::create_directories(root / "dist" / "web");
  fs::create_directories(root / "dist" / "renderer");
  fs::create_directories(root / "dist" / "native");
  fs::create_directories(root / "dist" / "bundled-node" / "bin");
  const auto src = standin_dir();
  fs::copy_file(src / "webServer.cjs", root / "dist" / "web" / "webServer.cjs");
  fs::copy_file(src / "control-plane-public-keys.json", root / "dist" / "web" / "control-plane-public-keys.json");
  fs::copy_file(src / "renderer" / "index.html", root / "dist" / "renderer" / "index.html");
  fs::copy_file(src / "native" / "manifest.json", root / "dist" / "native" / "manifest.json");
  fs::copy_file(src / "native" / "better_sqlite3.node", root / "dist" / "native" / "better_sqlite3.node");
  fs::create_symlink("/usr/bin/node", root / "dist" / "bundled-node" / "bin" / "node");
}

// An isolated home, data folder and web port, with a server root under it.
struct WebEnv {
  testing_support::IsolatedHome home;
  std::uint16_t port = free_port();
  fs::path root = home.root() / "server";
  fs::path data = home.root() / "data";

  explicit WebEnv(bool stage = true) {
    home.env().set("KEELWORK_WEB_PORT", std::to_string(port));
    home.env().unset("KEELWORK_ENV_ASSIST_BRIDGE_URL");
    home.env().unset("KEELWORK_ENV_ASSIST_BRIDGE_TOKEN");
    home.env().unset("STANDIN_WEBSERVER_MODE");
    fs::create_directories(data);
    if (stage) stage_server_root(root);
  }
  fs::path log_dir() const { return home.home() / "Library" / "Application Support" / kTestBundleId / "logs"; }
};

struct Recorded {
  std::mutex m;
  std::vector<std::string> navigations;
  std::vector<wendle::MessageDialog> dialogs;
  std::vector<wendle::DialogAnswer> answers;
};

// The stand-in as a resident daemon: it writes "daemon.pid", with its own
// `ps` start time, and answers health on the environment's port.
struct ResidentStandIn {
  core::Child child;
  explicit ResidentStandIn(const WebEnv& env) {
    core::SpawnOptions o;
    o.program = "node";
    o.args = {(env.root / "dist/web/webServer.cjs").string()};
    o.env = core::EnvBlock::inherit().set("STANDIN_WEBSERVER_MODE", "daemon").set("WEB_PORT", std::to_string(env.port));
    auto c = core::spawn(o);
    if (!c) throw std::runtime_error(c.error().text());
    child = std::move(*c);
    if (!eventually([&] { return fs::exists(env.data / "daemon.pid") && wendle::probe_web_server_health(); })) {
      // No destructor runs for a constructor that throws: the daemon goes here.
      (void)child.send_signal(SIGKILL);
      (void)child.wait();
      throw std::runtime_error("daemon did not come up");
    }
  }
  ~ResidentStandIn() {
    (void)child.send_signal(SIGKILL);
    (void)child.wait();
  }
};

inline wendle::HostPtr make_host(const WebEnv& env, std::shared_ptr<core::Clock> clock,
                                 std::shared_ptr<Recorded> rec = std::make_shared<Recorded>()) {
  auto host = wendle::make_web_server_host(wendle::ShellIdentity{kTestBundleId, "9.8.7", "Tolvane"});
  host->clock = std::move(clock);
  fs::path root = env.root;
  host->hooks.resource_dir = [root]() -> std::optional<fs::path> { return root; };
  host->hooks.executable_path = []() -> std::optional<fs::path> { return fs::path("/nonexistent/keelwork-wendle"); };
  // Tests that want the bridge hand it over themselves.
  host->hooks.start_bridge_once = []() -> std::optional<wendle::BridgeHandOver> { return std::nullopt; };
  host->hooks.main_window_exists = [] { return true; };
  host->hooks.navigate_main_window = [rec](const std::string& url) -> core::Status {
    std::lock_guard lock(rec->m);
    rec->navigations.push_back(url);
    return core::ok();
  };
  host->hooks.reload_main_window = []() -> core::Status { return core::ok(); };
  host->hooks.show_error_dialog = [rec](const wendle::MessageDialog& d, wendle::DialogAnswer answer) {
    std::lock_guard lock(rec->m);
    rec->dialogs.push_back(d);
    rec->answers.push_back(std::move(answer));
  };
  return host;
}

// The records named `name` in a running shell's event log; a line still being
// written is passed over.
inline std::vector<nlohmann::json> live_events_named(const fs::path& log_dir, std::string_view name) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(log_dir / "desktop-shell-events.ndjson"));
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded() && record.value("event", "") == name) out.push_back(record);
  }
  return out;
}

inline std::vector<nlohmann::json> read_events(const WebEnv& env) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(env.log_dir() / "desktop-shell-events.ndjson"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

inline std::vector<nlohmann::json> events_named(const WebEnv& env, std::string_view name) {
  std::vector<nlohmann::json> out;
  for (auto& e : read_events(env)) {
    if (e.value("event", "") == name) out.push_back(e);
  }
  return out;
}

inline nlohmann::json boot_file(const WebEnv& env) {
  return nlohmann::json::parse(read_file(env.log_dir() / "desktop-shell-boot-latest.json"));
}

inline nlohmann::json standin_report(const WebEnv& env) {
  auto text = read_file(env.data / "standin-report.json");
  if (text.empty()) return nullptr;
  return nlohmann::json::parse(text, nullptr, false);
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace wsupport
