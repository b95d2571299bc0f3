// The microphone recorder: the macOS form against a stand-in ffmpeg (device
// probe, device choice, the twelve arguments, stop), and the Linux form
// against the real ffmpeg recording a tone from a private PulseAudio daemon.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <thread>

#include "core/env.h"
#include "core/fd.h"
#include "core/process.h"
#include "native_desktop/recorder_audio.h"
#include "tests/native_desktop/sound_server_standin.h"
#include "tests/support/eventually.h"

namespace wendle::native_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing_support::eventually;

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists_at(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

TEST(RecorderDevices, AudioSectionParsing) {
  const std::string probe =
      "[AVFoundation indev @ 0x1] AVFoundation video devices:\r\n"
      "[AVFoundation indev @ 0x1] [0] FaceTime HD Camera\n"
      "[AVFoundation indev @ 0x1] [1] Capture screen 0\n"
      "[AVFoundation indev @ 0x1] AVFoundation audio devices:\n"
      "[AVFoundation indev @ 0x1] [0] BlackHole 2ch\r\n"
      "[AVFoundation indev @ 0x1] [+1]   MacBook Pro Microphone  \n"
      "[AVFoundation indev @ 0x1] [x] [7] Not a number first\n"
      "no brackets here\n"
      "[AVFoundation indev @ 0x1] [4294967296] Too large\n"
      "[AVFoundation indev @ 0x1] [] Empty\n"
      "[AVFoundation indev @ 0x1] [4294967295]\n"
      "[AVFoundation indev @ 0x1] AVFoundation audio devices:\n"
      "[AVFoundation indev @ 0x1] [9] After a second heading";
  // Each line's first "[" is the log prefix's: only lines whose first
  // bracketed text is a number count, so the prefix form lists nothing.
  EXPECT_TRUE(parse_avfoundation_audio_devices(probe).empty());

  const std::string bare =
      "[0] Video device before the audio section\n"
      "AVFoundation audio devices:\n"
      "[0] BlackHole 2ch\r\n"
      "[+1]   MacBook Pro Microphone  \n"
      "[x] [7] Not a number first\n"
      "no brackets here\n"
      "[4294967296] Too large\n"
      "[] Empty\n"
      "[4294967295]\n"
      "AVFoundation audio devices:\n"
      "[9] After a second heading";
  EXPECT_EQ(parse_avfoundation_audio_devices(bare),
            (std::vector<RecorderDevice>{{0, "BlackHole 2ch"},
                                         {1, "MacBook Pro Microphone"},
                                         {4294967295u, ""},
                                         {9, "After a second heading"}}));
}

TEST(RecorderDevices, DeviceChoice) {
  struct Case {
    const char* name;
    std::vector<RecorderDevice> devices;
    const char* expected;
  };
  const Case cases[] = {
      {"built-in microphone first", {{0, "BlackHole 2ch"}, {1, "MacBook Pro Microphone"}}, ":1"},
      {"built-in beats plain", {{3, "USB Mic"}, {5, "MacBook Air Microphone"}}, ":5"},
      {"no loopback driver", {{0, "BlackHole 16ch"}, {1, "USB Mic"}}, ":1"},
      {"MacBook without Microphone is plain", {{0, "Soundflower"}, {2, "MacBook Speakers"}}, ":2"},
      {"only loopback drivers", {{2, "Soundflower (2ch)"}, {4, "Microsoft Teams Audio"}}, ":2"},
      {"every driver name", {{1, "LarkAudioDevice"}, {2, "BlackHole"}, {6, "Microsoft Teams Audio Device"}}, ":1"},
      {"case matters", {{0, "blackhole"}, {1, "macbook microphone"}}, ":0"},
      {"empty list", {}, ":0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_avfoundation_device(c.devices), c.expected);
  }
}

// A stand-in ffmpeg: the probe prints STANDIN_FFMPEG_DEVICES on standard
// error; a recording writes its arguments to STANDIN_FFMPEG_LOG (tagged with
// the stand-in's name and pid), then behaves as STANDIN_FFMPEG_MODE says:
//   (none)                  waits for a signal
//   block-open-ignore-term  ignores SIGTERM and opens the pipe for writing,
//                           which blocks until a reader comes
//   ignore-term             ignores SIGTERM and never opens the pipe
//   hold-open-until-gate    opens the pipe and writes "opened" into it; on
//                           SIGTERM ends only once STANDIN_FFMPEG_GATE exists
//   reopen-on-term          on SIGTERM opens the pipe's path for writing
//                           (creating a file there if it is gone), as a
//                           restarted open(O_CREAT) does, then ends
//   exit-after-open         ends with 3 once a reader has opened the pipe
//   fail-at-once            complains on standard error and ends with 1
//   silent-fail             ends with 1 and says nothing
//   alive                   writes "alive" into the pipe once a reader comes
constexpr const char* kStandinFfmpeg = R"(#!/bin/sh
for a in "$@"; do
  if [ "$a" = "-list_devices" ]; then printf '%b' "$STANDIN_FFMPEG_DEVICES" >&2; exit 1; fi
  fifo="$a"
done
case "$STANDIN_FFMPEG_MODE" in
  block-open-ignore-term|ignore-term) trap '' TERM ;;
  hold-open-until-gate) trap 'kill $! 2>/dev/null; while [ ! -e "$STANDIN_FFMPEG_GATE" ]; do sleep 0.05; done; exit 0' TERM ;;
  reopen-on-term) trap 'kill $! 2>/dev/null; exec 4>"$fifo"; exit 0' TERM ;;
esac
{ echo "TAG $$"; for a in "$@"; do echo "[$a]"; done; } >>"$STANDIN_FFMPEG_LOG"
case "$STANDIN_FFMPEG_MODE" in
  block-open-ignore-term) exec 3>"$fifo"; exec sleep 600 ;;
  hold-open-until-gate) exec 3>"$fifo"; echo opened >&3; sleep 600 & wait; exit 0 ;;
  reopen-on-term) sleep 600 & wait; exit 0 ;;
  exit-after-open) exec 3>"$fifo"; exit 3 ;;
  fail-at-once) printf 'ffmpeg version stand-in\nsize=       0kB time=00:00:00.00\rdefault: Connection refused\r\n' >&2; exit 1 ;;
  silent-fail) exit 1 ;;
  alive) exec 3>"$fifo"; echo alive >&3; exec sleep 600 ;;
esac
exec sleep 600
)";

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ignore_sigpipe();
    char tmpl[] = "/tmp/recorder-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ / "data";
    fs::create_directories(data_);
    env_.set("HOME", (root_ / "home").string())
        .set("KEELWORK_DATA_DIR", data_.string())
        .set("XDG_RUNTIME_DIR", (root_ / "run").string())
        .set("XDG_CONFIG_HOME", (root_ / "config").string())
        .set("KEELWORK_WEB_PORT", "18996")
        .set("STANDIN_FFMPEG_LOG", (root_ / "ffmpeg.log").string())
        .set("STANDIN_FFMPEG_DEVICES",
             "AVFoundation video devices:\\n[0] FaceTime HD Camera\\nAVFoundation audio devices:\\n"
             "[0] BlackHole 2ch\\n[1] MacBook Pro Microphone\\n");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path install(const std::string& folder, const char* tag = nullptr) {
    fs::create_directories(root_ / folder);
    const auto path = root_ / folder / "ffmpeg";
    std::string script = kStandinFfmpeg;
    if (tag) script.replace(script.find("TAG"), 3, tag);
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  AudioRecorderOptions macos_options() {
    AudioRecorderOptions o;
    o.form = RecorderInputForm::macos_avfoundation;
    o.ffmpeg_candidates = {root_ / "opt" / "ffmpeg", root_ / "local" / "ffmpeg", root_ / "usr" / "ffmpeg"};
    o.log = [sink = log_](const std::string& line) {
      std::lock_guard lock(sink->mutex);
      sink->lines.push_back(line);
    };
    return o;
  }
  bool logged(const std::string& needle) {
    std::lock_guard lock(log_->mutex);
    for (const auto& l : log_->lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // The recordings started so far: their tag line and arguments.
  std::vector<std::vector<std::string>> recordings() {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_file(root_ / "ffmpeg.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] != '[') {
        out.push_back({line});
      } else if (!out.empty()) {
        out.back().push_back(line.substr(1, line.size() - 2));
      }
    }
    return out;
  }
  pid_t tag_pid(const std::vector<std::string>& recording) {
    return static_cast<pid_t>(std::stol(recording[0].substr(recording[0].find(' ') + 1)));
  }

  fs::path root_;
  fs::path data_;
  core::ScopedEnv env_;
  // Shared with the recorder's exit watchers, which may log after the
  // recorder and this fixture are gone.
  struct LogSink {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
};

TEST_F(RecorderTest, MacosFormProbesChoosesRecordsAndStops) {
  install("local", "LOCAL");
  install("usr", "USR");
  AudioRecorder recorder(macos_options());
  auto started = recorder.start();
  ASSERT_TRUE(started) << started.error();
  const auto fifo = data_ / "audio-capture.fifo";
  const pid_t pid = (*started)["pid"].get<pid_t>();
  EXPECT_EQ(started->dump(), core::JsonValue({{"fifoPath", fifo.string()}, {"pid", pid}}).dump());
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logged("[AudioRec] Using audio device: :1"));

  ASSERT_TRUE(eventually([&] { return recordings().size() == 1; }));
  const auto recording = recordings()[0];
  EXPECT_EQ(recording[0].substr(0, 5), "LOCAL") << "the first existing candidate serves probe and recording";
  EXPECT_EQ(tag_pid(recording), pid);
  EXPECT_EQ(std::vector<std::string>(recording.begin() + 1, recording.end()),
            (std::vector<std::string>{"-f", "avfoundation", "-i", ":1", "-ar", "16000", "-ac", "1", "-f", "s16le",
                                      "-y", fifo.string()}));

  // A second start answers the running child and starts nothing.
  auto again = recorder.start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), started->dump());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recordings().size(), 1u);

  auto stopped = recorder.stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->dump(), "true");
  EXPECT_FALSE(recorder.running_pid());
  ASSERT_TRUE(eventually([&] { return logged("[AudioRec] ffmpeg process exited: wait status 15"); }));
  EXPECT_TRUE(eventually([&] { return process_gone(pid) && !exists_at(fifo); }));
}

TEST_F(RecorderTest, StartFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    bool fifo_left;
  };
  const Case cases[] = {
      {"no ffmpeg at any path", [] {}, "recorder_missing", false},
      {"data folder missing",
       [&] {
         install("usr");
         fs::remove_all(data_);
       },
       "mkfifo failed: No such file or directory", false},
      {"ffmpeg cannot be started",
       [&] { fs::permissions(install("opt"), fs::perms::owner_read); },
       "Failed to spawn ffmpeg: Permission denied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const char* d : {"opt", "local", "usr"}) fs::remove_all(root_ / d, ec);
    fs::create_directories(data_);
    fs::remove(data_ / "audio-capture.fifo", ec);
    c.arrange();
    AudioRecorder recorder(macos_options());
    auto started = recorder.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);
    EXPECT_EQ(exists_at(data_ / "audio-capture.fifo"), c.fifo_left);
    EXPECT_FALSE(recorder.running_pid());
  }
  // A probe that cannot start leaves the device at ":0".
  EXPECT_TRUE(logged("[AudioRec] Using audio device: :0"));
}

TEST_F(RecorderTest, ChildEndingOnItsOwnAndAQuickRestart) {
  install("usr");
  env_.set("STANDIN_FFMPEG_MODE", "exit-after-open");
  AudioRecorder recorder(macos_options());
  auto first = recorder.start();
  ASSERT_TRUE(first) << first.error();
  // A reader comes, and the child ends on its own.
  core::UniqueFd reader(::open((data_ / "audio-capture.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ASSERT_TRUE(eventually([&] { return !recorder.running_pid(); }));
  EXPECT_TRUE(logged("[AudioRec] ffmpeg process exited: wait status 768 (exit status: 3)"));
  // The pipe outlives the child until a stop removes it.
  EXPECT_TRUE(exists_at(data_ / "audio-capture.fifo"));
  ASSERT_TRUE(recorder.stop());
  EXPECT_FALSE(exists_at(data_ / "audio-capture.fifo"));

  // A stop followed at once by a start: the old child's exit must not clear
  // the new one, and a further stop signals the new one.
  env_.unset("STANDIN_FFMPEG_MODE");
  auto second = recorder.start();
  ASSERT_TRUE(second);
  ASSERT_TRUE(recorder.stop());
  auto third = recorder.start();
  ASSERT_TRUE(third);
  const pid_t second_pid = (*second)["pid"].get<pid_t>();
  const pid_t third_pid = (*third)["pid"].get<pid_t>();
  ASSERT_TRUE(eventually([&] { return process_gone(second_pid); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.running_pid(), third_pid);
  ASSERT_TRUE(recorder.stop());
  ASSERT_TRUE(eventually([&] { return process_gone(third_pid); }));
}

// A stop ends the child in every state, and the pipe is removed only once
// the child has been reaped: nothing is left at its path, neither the pipe
// nor a regular file made by a restarted open(O_CREAT).
TEST_F(RecorderTest, StopEndsTheChildInEveryStateAndLeavesNothingAtThePath) {
  install("usr");
  struct Case {
    const char* mode;
    const char* exit_status;
  };
  const Case cases[] = {
      {"", "wait status 15 (signal: 15 (SIGTERM))"},
      {"block-open-ignore-term", "wait status 9 (signal: 9 (SIGKILL))"},
      {"reopen-on-term", "wait status 0 (exit status: 0)"},
  };
  const auto fifo = data_ / "audio-capture.fifo";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    env_.set("STANDIN_FFMPEG_MODE", c.mode);
    AudioRecorder recorder(macos_options());
    auto started = recorder.start();
    ASSERT_TRUE(started) << started.error();
    const pid_t pid = (*started)["pid"].get<pid_t>();
    ASSERT_TRUE(eventually([&] { return recordings().size() == 1; }));

    auto stopped = recorder.stop();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->dump(), "true");
    EXPECT_FALSE(recorder.running_pid()) << "the slot is empty at once";
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 20s)) << "the child lives on after its stop";
    EXPECT_TRUE(eventually([&] { return logged(std::string("[AudioRec] ffmpeg process exited: ") + c.exit_status); }));
    EXPECT_TRUE(eventually([&] { return !exists_at(fifo); }, 10s))
        << "left at the pipe's path: " << (exists_at(fifo) && !fs::is_fifo(fifo) ? "a regular file" : "the pipe");
    std::error_code ec;
    fs::remove(root_ / "ffmpeg.log", ec);
  }
}

// A start right after a stop makes the pipe again only once the stopped
// child can no longer open the pipe's path: at once when it holds the pipe
// (or waits in its open, which the stop's release completes), after its
// reaping when it never opened it. The old child is reaped all the same,
// and its owner leaves the new pipe alone.
TEST_F(RecorderTest, AStartAfterAStopWaitsOnlyForAStoppedChildThatCouldOpenThePathAgain) {
  install("usr");
  struct Case {
    const char* mode;
    bool start_waits;
    const char* exit_status;
  };
  const Case cases[] = {
      {"ignore-term", true, "wait status 9 (signal: 9 (SIGKILL))"},
      {"block-open-ignore-term", false, "wait status 9 (signal: 9 (SIGKILL))"},
      {"hold-open-until-gate", false, "wait status 0 (exit status: 0)"},
  };
  const auto fifo = data_ / "audio-capture.fifo";
  const auto gate = root_ / "gate";
  env_.set("STANDIN_FFMPEG_GATE", gate.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::error_code ec;
    fs::remove(gate, ec);
    env_.set("STANDIN_FFMPEG_MODE", c.mode);
    AudioRecorderOptions o = macos_options();
    // Long where the test ends the old child itself; short where the start
    // must wait for its SIGKILL.
    o.kill_grace = c.start_waits ? 300ms : 120s;
    AudioRecorder recorder(o);
    auto first = recorder.start();
    ASSERT_TRUE(first) << first.error();
    const pid_t first_pid = (*first)["pid"].get<pid_t>();
    ASSERT_TRUE(eventually([&] { return recordings().size() == 1; }));
    core::UniqueFd reader;
    if (std::string_view(c.mode) == "hold-open-until-gate") {
      // Recording: past its open of the pipe.
      reader.reset(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader);
      std::string got;
      ASSERT_TRUE(eventually([&] {
        char buffer[16];
        const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
        return got.find("opened") != std::string::npos;
      }));
    }

    ASSERT_TRUE(recorder.stop());
    env_.unset("STANDIN_FFMPEG_MODE");
    auto second = recorder.start();
    ASSERT_TRUE(second) << second.error();
    const pid_t second_pid = (*second)["pid"].get<pid_t>();
    if (c.start_waits) {
      EXPECT_TRUE(process_gone(first_pid)) << "the new pipe was made while the stopped child could still open its path";
    } else {
      EXPECT_FALSE(process_gone(first_pid)) << "the start waited for the stopped child";
      if (std::string_view(c.mode) == "hold-open-until-gate") {
        std::ofstream(gate) << "";
      } else {
        ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
      }
    }
    EXPECT_TRUE(eventually([&] { return process_gone(first_pid); }, 20s)) << "the stopped child was never reaped";
    EXPECT_TRUE(eventually([&] { return logged(std::string("[AudioRec] ffmpeg process exited: ") + c.exit_status); }));
    ASSERT_TRUE(recorder.await_stopped(10s));
    EXPECT_TRUE(fs::is_fifo(fifo)) << "the new pipe went with the old child";
    EXPECT_EQ(recorder.running_pid(), second_pid);
    EXPECT_FALSE(process_gone(second_pid));
    ASSERT_TRUE(recorder.stop());
    ASSERT_TRUE(recorder.await_stopped(20s));
    fs::remove(root_ / "ffmpeg.log", ec);
    std::lock_guard lock(log_->mutex);
    log_->lines.clear();
  }
}

// The owner removes the pipe its own start made, never a newer one at the
// same path.
TEST_F(RecorderTest, TheStoppedChildsOwnerRemovesOnlyItsOwnPipe) {
  install("usr");
  env_.set("STANDIN_FFMPEG_MODE", "block-open-ignore-term");
  AudioRecorderOptions o = macos_options();
  AudioRecorder recorder(o);
  auto started = recorder.start();
  ASSERT_TRUE(started) << started.error();
  const pid_t pid = (*started)["pid"].get<pid_t>();
  const auto fifo = data_ / "audio-capture.fifo";
  ASSERT_TRUE(recorder.stop());
  // Another pipe takes the path while the child is still being ended.
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct stat newer {};
  ASSERT_EQ(::lstat(fifo.c_str(), &newer), 0);
  ASSERT_TRUE(eventually([&] { return process_gone(pid) && logged("[AudioRec] ffmpeg process exited: "); }, 20s));
  ASSERT_TRUE(recorder.await_stopped(10s));
  struct stat after {};
  ASSERT_EQ(::lstat(fifo.c_str(), &after), 0) << "the newer pipe was removed";
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
  EXPECT_EQ(after.st_ino, newer.st_ino);
}

// An ffmpeg that ends at once failed to start: the start says so in its own
// words, and nothing is recorded as running. The Linux form says that ffmpeg
// did start, with its status and its last error line; and when nothing
// listens on the sound server's socket, it says first that the sound server
// is not running and how to start it (ffmpeg's "Connection refused" or "No
// such process" do not). The Linux form's texts are in the shell's language.
TEST_F(RecorderTest, AnFfmpegThatEndsAtOnceFailsTheStart) {
  install("usr");
  const std::string socket_path = (root_ / "pulse-native").string();
  using testing_support::kRecordAgain;
  using testing_support::sound_server_not_running;
  struct Case {
    const char* mode;
    RecorderInputForm form;
    bool server_listens;
    std::string error;
    const char* language = "en";
  };
  const Case cases[] = {
      {"fail-at-once", RecorderInputForm::macos_avfoundation, false,
       "Failed to spawn ffmpeg: default: Connection refused"},
      {"silent-fail", RecorderInputForm::macos_avfoundation, false,
       "Failed to spawn ffmpeg: wait status 256 (exit status: 1)"},
      {"fail-at-once", RecorderInputForm::linux_pulse, true,
       "ffmpeg started and ended at once (exit status: 1): default: Connection refused"},
      {"silent-fail", RecorderInputForm::linux_pulse, true,
       "ffmpeg started and ended at once (exit status: 1), writing no error"},
      {"fail-at-once", RecorderInputForm::linux_pulse, false,
       sound_server_not_running("en", socket_path, kRecordAgain,
                                "ffmpeg started and ended at once (exit status: 1): default: Connection refused")},
      {"fail-at-once", RecorderInputForm::linux_pulse, true, "ffmpeg 启动后立即退出（exit status: 1）：default: Connection refused",
       "zh"},
      {"fail-at-once", RecorderInputForm::linux_pulse, false,
       sound_server_not_running("zh", socket_path, kRecordAgain,
                                "ffmpeg 启动后立即退出（exit status: 1）：default: Connection refused"),
       "zh"},
      {"fail-at-once", RecorderInputForm::macos_avfoundation, false,
       "Failed to spawn ffmpeg: default: Connection refused", "zh"},
  };
  env_.set("PULSE_SERVER", "unix:" + socket_path);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.server_listens ? ", a server listens, " : ", no server, ") + c.language);
    std::ofstream(data_ / "shell-language") << c.language;
    core::UniqueFd server;
    if (c.server_listens) server = testing_support::listen_as_sound_server(socket_path);
    env_.set("STANDIN_FFMPEG_MODE", c.mode);
    AudioRecorderOptions o = macos_options();
    o.form = c.form;
    // Longer than the shell's window, for a loaded machine: the start
    // answers as soon as the child has ended.
    o.early_exit_window = 30s;
    AudioRecorder recorder(o);
    auto started = recorder.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);
    EXPECT_FALSE(recorder.running_pid());
    EXPECT_FALSE(recorder.fifo_path());
    EXPECT_FALSE(exists_at(data_ / "audio-capture.fifo")) << "after the failed start";
    for (const auto& r : recordings()) EXPECT_TRUE(process_gone(tag_pid(r)));
    std::error_code ec;
    fs::remove(root_ / "ffmpeg.log", ec);
    fs::remove(socket_path, ec);
  }
}

TEST_F(RecorderTest, TheRealFfmpegWithoutASoundServerFailsTheStart) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh)";
  env_.set("PULSE_SERVER", "unix:" + (root_ / "no-sound-server").string());
  std::ofstream(data_ / "shell-language") << "en";
  AudioRecorderOptions o;
  o.form = RecorderInputForm::linux_pulse;
  o.ffmpeg_candidates = {"/usr/bin/ffmpeg"};
  o.early_exit_window = 30s;
  o.log = [](const std::string&) {};
  AudioRecorder recorder(o);
  auto started = recorder.start();
  ASSERT_FALSE(started) << started->dump();
  EXPECT_TRUE(started.error().text().starts_with("The sound server (PulseAudio or PipeWire) is not running: nothing "
                                          "listens at " + (root_ / "no-sound-server").string()))
      << started.error();
  EXPECT_NE(started.error().text().find("(ffmpeg started and ended at once (exit status: "), std::string::npos)
      << started.error();
  EXPECT_NE(started.error().text().find("): default: "), std::string::npos) << started.error();
  EXPECT_FALSE(recorder.running_pid());
  EXPECT_FALSE(exists_at(data_ / "audio-capture.fifo")) << "after the failed start";
  ASSERT_TRUE(recorder.stop());
  recorder.shut_down();
  ASSERT_TRUE(recorder.await_stopped(20s));
  EXPECT_FALSE(exists_at(data_ / "audio-capture.fifo")) << "after stop and quit";
}

// The shell's exit: the recording is ended and reaped before it goes on,
// and no later start begins another.
TEST_F(RecorderTest, ShutDownEndsTheRecordingAndRefusesLaterStarts) {
  install("usr");
  env_.set("STANDIN_FFMPEG_MODE", "block-open-ignore-term");
  AudioRecorder recorder(macos_options());
  auto started = recorder.start();
  ASSERT_TRUE(started) << started.error();
  const pid_t pid = (*started)["pid"].get<pid_t>();
  recorder.shut_down();
  ASSERT_TRUE(recorder.await_stopped(20s));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(exists_at(data_ / "audio-capture.fifo"));
  auto again = recorder.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Failed to spawn ffmpeg: the shell is quitting");
  EXPECT_EQ(recordings().size(), 1u);
}

// The children die with the shell, which the kernel ties to the thread that
// started them: a recorder started by a short-lived thread must live on.
TEST_F(RecorderTest, ARecordingOutlivesTheThreadThatStartedIt) {
  install("usr");
  env_.set("STANDIN_FFMPEG_MODE", "alive");
  AudioRecorder recorder(macos_options());
  std::optional<core::Result<core::JsonValue>> started;
  pid_t starter_tid = 0;
  std::thread([&] {
    starter_tid = static_cast<pid_t>(::gettid());
    started = recorder.start();
  }).join();
  ASSERT_TRUE(started && *started) << (started ? started->error().text() : "");
  // Gone from the task list: whatever its end sends has been sent.
  ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/self/task/" + std::to_string(starter_tid)); }));

  // Only a live child answers through the pipe.
  core::UniqueFd reader(::open((data_ / "audio-capture.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  std::string heard;
  ASSERT_TRUE(eventually([&] {
    char buffer[64];
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n > 0) heard.append(buffer, static_cast<std::size_t>(n));
    return heard.find("alive") != std::string::npos;
  })) << "the child did not outlive the thread that started it";
  EXPECT_EQ(recorder.running_pid(), (**started)["pid"].get<pid_t>());
  ASSERT_TRUE(recorder.stop());
}

// ---------------------------------------------------------------- Linux form

// A private PulseAudio daemon whose null sink's monitor is the default source:
// whatever is played comes back as the microphone.
class PrivatePulse {
 public:
  explicit PrivatePulse(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "test.pa") << "load-module module-null-sink sink_name=recorder_test rate=48000 channels=1\n"
                                    << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                    << (dir_ / "native").string() << "\n"
                                    << "set-default-sink recorder_test\n"
                                    << "set-default-source recorder_test.monitor\n";
    core::SpawnOptions o;
    o.program = "pulseaudio";
    o.args = {"--system=false", "-n", "-F", (dir_ / "test.pa").string(), "--exit-idle-time=-1", "--daemonize=no",
              "--use-pid-file=false", "--log-target=file:" + (dir_ / "daemon.log").string()};
    o.env = core::EnvBlock::inherit()
                .set("HOME", dir_.string())
                .set("XDG_RUNTIME_DIR", dir_.string())
                .set("PULSE_RUNTIME_PATH", dir_.string())
                .set("PULSE_STATE_PATH", dir_.string());
    o.stdout_mode = core::OutputMode::Null;
    o.stderr_mode = core::OutputMode::Null;
    auto child = core::spawn(o);
    if (child) daemon_ = std::move(*child);
  }
  ~PrivatePulse() {
    if (daemon_.pid() > 0) {
      (void)daemon_.send_signal(SIGTERM);
      (void)daemon_.wait();
    }
  }
  bool ready() {
    return eventually([&] { return fs::exists(dir_ / "native"); }, 20s);
  }
  std::string server() const { return "unix:" + (dir_ / "native").string(); }
  std::string log() const { return read_file(dir_ / "daemon.log"); }

 private:
  fs::path dir_;
  core::Child daemon_;
};

void write_tone_wav(const fs::path& path, double hz, double seconds) {
  const std::uint32_t rate = 48000;
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out.write("data", 4);
  u32(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(
        16000.0 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate))));
  }
}

TEST_F(RecorderTest, LinuxFormRecordsAToneFromThePulseAudioDefaultSource) {
  if (!fs::exists("/usr/bin/ffmpeg") || !fs::exists("/usr/bin/pulseaudio") || !fs::exists("/usr/bin/paplay")) {
    GTEST_SKIP() << "ffmpeg, pulseaudio or paplay is not installed (scripts/install-deps.sh)";
  }
  PrivatePulse pulse(root_ / "pulse");
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  env_.set("PULSE_SERVER", pulse.server());

  AudioRecorderOptions o;
  o.form = RecorderInputForm::linux_pulse;
  o.ffmpeg_candidates = {"/usr/bin/ffmpeg"};
  o.log = [sink = log_](const std::string& line) {
    std::lock_guard lock(sink->mutex);
    sink->lines.push_back(line);
  };
  AudioRecorder recorder(o);
  auto started = recorder.start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(logged("[AudioRec] Using audio device: default"));
  const std::string fifo = (*started)["fifoPath"];
  core::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);

  const double tone_hz = 1000.0;
  write_tone_wav(root_ / "tone.wav", tone_hz, 20.0);
  core::SpawnOptions play;
  play.program = "paplay";
  play.args = {(root_ / "tone.wav").string()};
  play.stdout_mode = core::OutputMode::Null;
  play.stderr_mode = core::OutputMode::Null;
  auto player = core::spawn(play);
  ASSERT_TRUE(player) << player.error();

  // Read s16le mono samples until a stretch of 0.5 s carries the tone.
  std::vector<std::int16_t> samples;
  std::string carry;
  std::optional<std::size_t> tone_at;
  const auto deadline = Clock::now() + 60s;
  while (!tone_at && Clock::now() < deadline) {
    pollfd p{reader.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[8192];
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n <= 0) {
      if (n == 0) std::this_thread::sleep_for(20ms);  // ffmpeg has not opened its end yet
      continue;
    }
    carry.append(buffer, static_cast<std::size_t>(n));
    const std::size_t whole = carry.size() / 2;
    for (std::size_t i = 0; i < whole; ++i) {
      samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(carry[2 * i]) |
                                                  static_cast<std::uint8_t>(carry[2 * i + 1]) << 8));
    }
    carry.erase(0, whole * 2);
    // Windows of 8,000 samples (0.5 s at 16 kHz), starting where it is loud.
    for (std::size_t start = 0; start + 8000 <= samples.size(); start += 1000) {
      double energy = 0;
      for (std::size_t i = start; i < start + 8000; ++i) energy += double(samples[i]) * samples[i];
      if (std::sqrt(energy / 8000) > 3000) {
        tone_at = start;
        break;
      }
    }
  }
  (void)player->send_signal(SIGTERM);
  (void)player->wait();
  ASSERT_TRUE(tone_at) << "no tone within the deadline; " << samples.size() << " samples read";

  // Sign changes in 0.5 s at 16,000 samples per second: two per period.
  std::size_t crossings = 0;
  for (std::size_t i = *tone_at + 1; i < *tone_at + 8000; ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  const double measured_hz = static_cast<double>(crossings) / 2.0 / 0.5;
  EXPECT_NEAR(measured_hz, tone_hz, 20.0);

  const pid_t pid = (*started)["pid"].get<pid_t>();
  ASSERT_TRUE(recorder.stop());
  ASSERT_TRUE(eventually([&] { return process_gone(pid) && !exists_at(fifo); }));
}

}  // namespace
}  // namespace wendle::native_desktop
