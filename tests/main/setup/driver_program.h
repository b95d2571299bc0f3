#pragma once
// The real program on a virtual display inside the test's own network
// namespace, its window "main" showing the stand-in server's driver page:
// a test leaves a command for the page as a file and reads the page's
// answer, and the events its listeners noted, from files beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/webserver_supervise/support.h"

namespace driver_program {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kExe = fs::path(WENDLE_BUNDLE_DIR) / "Contents" / "MacOS" / "keelwork-wendle";
// The program the tests build for themselves: it reads the updater's
// test-only settings, which the staged program ignores.
inline const fs::path kTestExe = fs::path(WENDLE_TEST_BUNDLE_DIR) / "Contents" / "MacOS" / "keelwork-wendle";

using testing_support::eventually;

using wsupport::run_text;

class DriverProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core::env_get_nonempty("DISPLAY")) << "runs on a virtual display";
    if (!core::env_get_nonempty("WENDLE_PRIVATE_NET")) {
      GTEST_SKIP() << "needs a private network namespace for a granted web port";
    }
    // Inside this test's own network namespace: no port of the machine.
    env_ = wsupport::program_env(dir_.path(), "8181");
    env_.set("STANDIN_WEBSERVER_MODE", "driver");
    fs::create_directories(driver_);
    env_.unset("WENDLE_PLATFORM");
  }

  void TearDown() override {
    if (shell_ && !shell_->reaped()) {
      (void)shell_->send_signal(SIGTERM);
      (void)shell_->wait();
    }
    if (dunst_ && !dunst_->reaped()) {
      (void)dunst_->send_signal(SIGTERM);
      (void)dunst_->wait();
    }
  }

  // A stand-in desktop opener, first on the program's PATH, that only
  // records what it was asked to open, one line each, in `opened_`.
  void use_recording_opener() {
    fs::create_directories(bin_);
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened_.string() << "'\n";
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    env_.set("PATH", bin_.string() + ":" + core::env_get("PATH").value_or("/usr/bin:/bin"));
  }

  void start_program() {
    auto child = wsupport::spawn_logged(exe_, env_, dir_ / "shell.err");
    ASSERT_TRUE(child) << child.error();
    shell_.emplace(std::move(*child));
  }

  // Leaves one driver record for the page ({"command", "args"}, or
  // {"listen"}); answers its number.
  int send_record(const nlohmann::json& record) {
    const int seq = ++seq_;
    const auto tmp = driver_ / fmt::format("cmd-{}.tmp", seq);
    std::ofstream(tmp) << record.dump();
    fs::rename(tmp, driver_ / fmt::format("cmd-{}.json", seq));
    return seq;
  }
  int send(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return send_record({{"command", name}, {"args", std::move(args)}});
  }

  // The result record {"ok", "value"} or {"ok", "error"} of record `seq`.
  nlohmann::json result(int seq, std::chrono::milliseconds limit = 60s) {
    const auto file = driver_ / fmt::format("result-{}.json", seq);
    if (!eventually([&] { return fs::exists(file); }, limit)) return {{"ok", false}, {"error", "no answer"}};
    return nlohmann::json::parse(testing_support::read_file(file), nullptr, false);
  }

  nlohmann::json run(const nlohmann::json& record) { return result(send_record(record)); }
  nlohmann::json command(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return result(send(name, std::move(args)));
  }

  // The events the page's listeners noted, in order; only those named
  // `name` when one is given.
  std::vector<nlohmann::json> events(const std::optional<std::string>& name = std::nullopt) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(testing_support::read_file(driver_ / "notes.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("kind", "") != "event") continue;
      if (name && j.value("event", "") != *name) continue;
      out.push_back(j);
    }
    return out;
  }

  std::string log() const { return testing_support::read_file(dir_ / "shell.err"); }

  testing_support::TempDir dir_;
  fs::path driver_ = dir_ / "data" / "driver";
  core::EnvBlock env_;
  fs::path exe_ = kExe;  // the program start_program starts
  std::optional<core::Child> shell_;
  int seq_ = 0;
  fs::path bin_ = dir_ / "bin";
  fs::path opened_ = dir_ / "opened.txt";
  // A notification service the test started; it ends after the program.
  std::optional<core::Child> dunst_;
};

}  // namespace driver_program
