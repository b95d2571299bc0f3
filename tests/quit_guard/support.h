#pragma once
// A quit shell on the simulated platform, pointed at an isolated home, data
// folder and web port; an in-process stand-in for the two quit endpoints; and
// recorders for standard-error lines and process exits.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell_records/app_state.h"
#include "platform/sim/sim_services.h"
#include "quit_guard/quit_shell.h"
#include "tests/webserver_supervise/support.h"

namespace qsupport {

namespace fs = std::filesystem;
using wsupport::WebEnv;

inline constexpr const char* kToken = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

struct Recorder {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<int> exits;

  std::vector<std::string> snapshot_lines() {
    std::lock_guard lock(m);
    return lines;
  }
  std::vector<int> snapshot_exits() {
    std::lock_guard lock(m);
    return exits;
  }
  bool said(std::string_view line) {
    std::lock_guard lock(m);
    for (const auto& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
};

// The simulated application with windows "main" and "pip", its services, a
// host on the isolated environment and the quit shell over them.
struct QuitEnv {
  WebEnv web_env;
  std::shared_ptr<platform::sim::SimApplication> app = platform::sim::SimApplication::create();
  platform::sim::SimServices sim = platform::sim::make_sim_services(app);
  std::shared_ptr<wendle::QuitCoordinator> coordinator = std::make_shared<wendle::QuitCoordinator>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::atomic<bool> trusted{true};
  wendle::QuitShellPtr shell;

  explicit QuitEnv(std::shared_ptr<core::Clock> clock = std::make_shared<core::RealClock>(), bool stage = true)
      : web_env(stage) {
    auto host = wsupport::make_host(web_env, std::move(clock));
    // The notification service answers only inside an application bundle.
    host->hooks.executable_path = []() -> std::optional<fs::path> {
      return fs::path("/Applications/Tolvane.app/Contents/MacOS/keelwork-wendle");
    };
    shell = wendle::make_quit_shell(app, sim.services(), host, coordinator);
    shell->server_trusted = [this] { return trusted.load(); };
    auto r = rec;
    shell->print_error = [r](std::string_view line) {
      std::lock_guard lock(r->m);
      r->lines.emplace_back(line);
    };
    shell->end_process = [r](int status) {
      std::lock_guard lock(r->m);
      r->exits.push_back(status);
    };
    for (const char* label : {"main", "pip"}) {
      platform::WindowDescription d;
      d.label = label;
      (void)app->create_window(d);
    }
  }

  // A dialog answer still running on its worker holds the shell and uses the
  // folders and hooks here: it ends before they go.
  ~QuitEnv() { (void)sim.dialogs->wait_until_answered(std::chrono::seconds(120)); }
  QuitEnv(const QuitEnv&) = delete;
  QuitEnv& operator=(const QuitEnv&) = delete;

  // The first dialog open within `limit`; the main loop runs meanwhile, for
  // the quit flow's window calls wait for it.
  std::optional<platform::MessageDialog> dialog_shown(std::chrono::milliseconds limit) {
    if (!app->run_until([&] { return !sim.dialogs->open_dialogs().empty(); }, limit)) return std::nullopt;
    return sim.dialogs->open_dialogs().front();
  }

  fs::path server_dir() const { return web_env.root / "dist" / "web"; }
  void write_token(std::string_view text = kToken) const { wsupport::write_file(server_dir() / ".dev-token", text); }
  std::vector<nlohmann::json> events(std::string_view name) const { return wsupport::events_named(web_env, name); }
};

// /api/quit-guard and /api/quit-intent on the isolated web port; records the
// bearer of every request.
class QuitEndpoints {
 public:
  explicit QuitEndpoints(std::uint16_t port) {
    server_.Get("/api/quit-guard", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      auth_.push_back(req.get_header_value("Authorization"));
      res.status = guard_status_;
      res.set_content(guard_body_, "application/json");
    });
    server_.Post("/api/quit-intent", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_);
      auth_.push_back(req.get_header_value("Authorization"));
      intents_.push_back(req.body);
      res.status = intent_status_;
      res.set_content("{\"ok\":true}", "application/json");
    });
    if (!server_.bind_to_port("127.0.0.1", port)) throw std::runtime_error("stub bind failed");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server that has not begun to listen.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~QuitEndpoints() {
    server_.stop();
    thread_.join();
  }
  void answer_guard(int status, std::string body) {
    std::lock_guard lock(m_);
    guard_status_ = status;
    guard_body_ = std::move(body);
  }
  void answer_intent(int status) {
    std::lock_guard lock(m_);
    intent_status_ = status;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(m_);
    return auth_;
  }
  std::vector<std::string> intents() {
    std::lock_guard lock(m_);
    return intents_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex m_;
  int guard_status_ = 200;
  std::string guard_body_ = R"({"activeRuns":0,"armedSchedules":0,"language":"en"})";
  int intent_status_ = 200;
  std::vector<std::string> auth_;
  std::vector<std::string> intents_;
};

}  // namespace qsupport
