// The real program on a virtual display, driven by the stand-in server's
// driver page: a recorder (a stand-in ffmpeg that blocks in open() and
// ignores SIGTERM) and a voice capture (echotap on its simulated engine)
// run when the shell goes, by each way out; no capture child is left.
#include <signal.h>

#include "tests/main/setup/driver_program.h"

namespace {

using namespace driver_program;
using testing_support::read_file;

constexpr const char* kBlockingFfmpeg = R"(#!/bin/sh
for a in "$@"; do fifo="$a"; done
trap '' TERM
echo $$ >>"$STANDIN_FFMPEG_PIDS"
exec 3>"$fifo"
exec sleep 600
)";

using wsupport::process_gone;

class CaptureProgram : public DriverProgram {
 protected:
  void SetUp() override {
    DriverProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Only the tests' own program takes stand-in programs from the folder.
    if (!fs::exists(kTestExe)) GTEST_SKIP() << "needs the tests' own program (WENDLE_UPDATER_TEST_PROGRAM)";
    exe_ = kTestExe;
    fs::create_directories(programs_);
    std::ofstream(programs_ / "ffmpeg") << kBlockingFfmpeg;
    fs::permissions(programs_ / "ffmpeg", fs::perms::owner_all);
    env_.set("WENDLE_PROGRAM_DIR", programs_.string());
    env_.set("STANDIN_FFMPEG_PIDS", (dir_ / "ffmpeg.pids").string());
    env_.set("ECHOTAP_ENGINE", "sim");
    env_.set("ECHOTAP_SIM_INPUT", "silence");
  }

  void TearDown() override {
    DriverProgram::TearDown();
    for (pid_t pid : started_) {
      if (!process_gone(pid)) ::kill(pid, SIGKILL);
    }
  }

  // Starts the shell and both captures; answers their pids.
  std::pair<pid_t, pid_t> start_captures() {
    start_program();
    auto version = command("get_app_version");
    EXPECT_EQ(version["ok"], true) << version.dump() << "\n" << log();
    auto recorder = command("desktop_start_audio_rec");
    EXPECT_EQ(recorder["ok"], true) << recorder.dump() << "\n" << log();
    auto voice = command("desktop_start_voice_aec");
    EXPECT_EQ(voice["ok"], true) << voice.dump() << "\n" << log();
    if (recorder["ok"] != true || voice["ok"] != true) return {-1, -1};
    const pid_t rec = recorder["value"]["pid"];
    const pid_t aec = voice["value"]["pid"];
    started_ = {rec, aec};
    EXPECT_EQ(recorder["value"]["fifoPath"], (dir_ / "data" / "audio-capture.fifo").string());
    return {rec, aec};
  }

  fs::path programs_ = dir_ / "programs";
  std::vector<pid_t> started_;
};

TEST_F(CaptureProgram, EveryWayOutEndsTheCaptureChildren) {
  struct Case {
    const char* name;
    std::function<void()> quit;
    bool cleans_up;  // a killed shell runs no exit path
  };
  const Case cases[] = {
      {"termination signal", [&] { ASSERT_TRUE(shell_->send_signal(SIGTERM)); }, true},
      {"the page's quit, as the menu's", [&] { send("plugin:process|exit", {{"code", 0}}); }, true},
      {"a killed shell", [&] { ASSERT_TRUE(shell_->send_signal(SIGKILL)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(driver_, ec);
    fs::create_directories(driver_);
    seq_ = 0;
    auto [rec, aec] = start_captures();
    ASSERT_GT(rec, 0);
    ASSERT_FALSE(process_gone(rec));
    ASSERT_FALSE(process_gone(aec));

    c.quit();
    const auto status = wsupport::wait_exit(*shell_, 90s);
    ASSERT_TRUE(status) << "the program did not exit\n" << log();
    if (c.cleans_up) {
      EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe() << "\n" << log();
      // Reaped by the shell before it ended.
      EXPECT_TRUE(process_gone(rec)) << "ffmpeg outlived the shell\n" << log();
      EXPECT_TRUE(process_gone(aec)) << "echotap outlived the shell\n" << log();
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "data" / "audio-capture.fifo")));
    } else {
      // The last guard: the kernel ends them with the shell.
      EXPECT_TRUE(eventually([&] { return process_gone(rec) && process_gone(aec); }, 20s))
          << "a capture child outlived the killed shell";
    }
    shell_.reset();
    // The server ends when its input closes with the shell.
    const auto report = nlohmann::json::parse(read_file(dir_ / "data" / "standin-report.json"), nullptr, false);
    if (report.is_object() && report["pid"].is_number()) {
      const pid_t server = report["pid"];
      EXPECT_TRUE(eventually([&] { return process_gone(server); }, 30s));
    }
  }
}

}  // namespace
