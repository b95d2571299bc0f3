/*
 * Points the environment at a fresh temporary root, then connects one ShellRuntime to the
 * simulated services, a state registry and a web server host. Tests act through rt_ and read
 * results back from sim_, app_ or the event log on disk. A derived fixture that overrides SetUp
 * calls this one first, because the members are empty until then.
 */
#pragma once
// A simulated shell for the setup tests: the simulated application and
// services, a runtime over them, private HOME, data and XDG folders, and a
// fake clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/env.h"
#include "shell_records/app_state.h"
#include "main/global_hotkeys.h"
#include "main/main_window.h"
#include "main/run_events.h"
#include "shell_records/shell_event_log.h"
#include "main/shell_runtime.h"
#include "platform/sim/sim_services.h"
#include "quit_guard/quit_coordinator.h"
#include "webserver_supervise/host.h"

namespace wendle::testing {

namespace fs = std::filesystem;

// mkdtemp replaces the six X characters inside pattern's own buffer, so made points into a local
// string and is copied into a path before that string ends. The stem "wendle-setup" can give
// /tmp/wendle-setup-a1B2c3.
inline fs::path make_temp_dir(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(made);
}

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("wendle-setup");
    home_ = root_ / "home";
    data_ = root_ / "data";
    fs::create_directories(home_);
    // Environment variables belong to the whole process and TearDown leaves them set; the next
    // SetUp points them at its own root.
    core::env_set("HOME", home_.string());
    core::env_set("KEELWORK_DATA_DIR", data_.string());
    for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      fs::path dir = root_ / xdg;
      fs::create_directories(dir);
      // Mode 0700 whatever the umask left, as the XDG specification asks of the runtime folder.
      fs::permissions(dir, fs::perms::owner_all);
      core::env_set(xdg, dir.string());
    }
    clock_ = std::make_shared<core::FakeClock>();
    app_ = platform::sim::SimApplication::create();
    sim_ = platform::sim::make_sim_services(app_);
    rt_ = std::make_shared<ShellRuntime>();
    rt_->app = app_;
    rt_->services = sim_.services();
    // Set before make_web_server_host, which is given the identity; events() also finds the log
    // folder through it.
    rt_->identity = ShellIdentity{"com.halvard.keelwork", "0.34.2", "Tolvane"};
    rt_->states = std::make_shared<StateRegistry>();
    rt_->states->manage(std::make_shared<AppState>());
    rt_->states->manage(std::make_shared<KeybindingHotkeysState>());
    coordinator_ = std::make_shared<QuitCoordinator>();
    rt_->states->manage(coordinator_);
    rt_->clock = clock_;
    rt_->web = make_web_server_host(rt_->identity);
    // The host gets the very AppState registered above, so that has to be managed before this
    // lookup.
    rt_->web->state = rt_->states->get<AppState>();
    rt_->web->clock = clock_;
    rt_->quit = interim_quit_operations();
  }

  void TearDown() override {
    // With an error code, a folder that cannot be removed does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Window "main" as the configuration builds it: hidden at about:blank.
  void create_main_window(bool visible = false) {
    platform::WindowDescription d;
    d.label = "main";
    d.visible = visible;
    ASSERT_TRUE(app_->create_window(d));
  }

  // An empty name returns the whole log in file order. A missing folder or file gives an empty
  // list, while a line that is not JSON throws and fails the test.
  std::vector<nlohmann::json> events(std::string_view name = {}) const {
    std::vector<nlohmann::json> out;
    auto dir = resolve_shell_log_dir(rt_->identity);
    if (!dir) return out;
    std::ifstream in(*dir / kShellEventLogFile);
    std::string line;
    while (std::getline(in, line)) {
      auto record = nlohmann::json::parse(line);
      if (name.empty() || record.value("event", "") == name) out.push_back(std::move(record));
    }
    return out;
  }

  // Emissions to every page, by event name, in order.
  std::vector<std::string> emitted() const {
    std::vector<std::string> out;
    for (const auto& call : app_->calls("emit")) out.push_back(call.args.at("event").get<std::string>());
    return out;
  }

  // A missing file reads as an empty string, so a test that must tell the two apart checks for
  // existence itself.
  std::string read_file(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_, home_, data_;
  std::shared_ptr<core::FakeClock> clock_;
  std::shared_ptr<platform::sim::SimApplication> app_;
  platform::sim::SimServices sim_;
  RuntimePtr rt_;
  std::shared_ptr<QuitCoordinator> coordinator_;
};

}  // namespace wendle::testing
