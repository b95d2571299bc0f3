// Voice capture control against real children: echotap itself on its
// simulated engine, and a stand-in that fails each way a start can fail.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "core/crypto.h"

#include "core/env.h"
#include "core/fd.h"
#include "core/process.h"
#include "native_desktop/voice_capture.h"
#include "native_desktop/voice_data_dir.h"
#include "platform/sim/sim_application.h"
#include "tests/native_desktop/sound_server_standin.h"
#include "tests/support/eventually.h"

namespace wendle::native_desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing_support::eventually;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
// ThreadSanitizer starts a thread of its own with the first thread a process
// creates: one thread made and joined first keeps it out of the counts. So
// does the thread that starts capture children, which lasts as long as the
// process.
std::size_t thread_count() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    core::SpawnOptions o;
    o.program = "/bin/true";
    o.die_with_shell = true;
    if (auto child = core::spawn(o)) (void)child->wait();
    return true;
  }();
  (void)warmed;
  return entries("/proc/self/task");
}
std::size_t fd_count() { return entries("/proc/self/fd"); }

bool is_fifo_0600(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_mode & 0777) == 0600;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class LogLines {
 public:
  VoiceLogSink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  bool contains(const std::string& needle) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class VoiceCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::ignore_sigpipe();
    char tmpl[] = "/tmp/voice-capture-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ / "data";
    env_.set("HOME", (root_ / "home").string())
        .set("KEELWORK_DATA_DIR", data_.string())
        .set("XDG_RUNTIME_DIR", (root_ / "run").string())
        .set("XDG_CONFIG_HOME", (root_ / "config").string())
        .set("XDG_DATA_HOME", (root_ / "share").string())
        .set("KEELWORK_WEB_PORT", "18995");
    app_ = platform::sim::SimApplication::create();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  VoiceAecOptions options(const std::filesystem::path& resources) {
    VoiceAecOptions o;
    o.resource_dir = [resources] { return std::optional<std::filesystem::path>(resources); };
    o.executable = [] { return std::optional<std::filesystem::path>(); };
    o.working_dir = [] { return std::optional<std::filesystem::path>(); };
    o.log = log_.sink();
    return o;
  }

  // The stand-in installed as the resources' echotap.
  std::filesystem::path install_standin() {
    const auto resources = root_ / "resources";
    std::filesystem::create_directories(resources / "scripts");
    std::filesystem::copy_file(VOICE_STANDIN_ECHOTAP, resources / "scripts" / "echotap");
    return resources;
  }

  std::vector<nlohmann::json> outputs() {
    std::vector<nlohmann::json> out;
    for (const auto& call : app_->calls("emit")) {
      if (call.args.value("event", "") == "voice-aec:output") out.push_back(call.args["payload"]);
    }
    return out;
  }
  std::size_t count_messages(const std::string& message) {
    std::size_t n = 0;
    for (const auto& p : outputs())
      if (p["kind"] == "error" && p["message"] == message) ++n;
    return n;
  }
  bool any_message_starting(const std::string& prefix) {
    for (const auto& p : outputs())
      if (p["message"].is_string() && p["message"].get<std::string>().rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::vector<pid_t> standin_pids() {
    std::vector<pid_t> pids;
    std::ifstream in(root_ / "standin.log");
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }

  std::filesystem::path root_;
  std::filesystem::path data_;
  core::ScopedEnv env_;
  LogLines log_;
  std::shared_ptr<platform::sim::SimApplication> app_;
};

TEST_F(VoiceCaptureTest, RealEchotapOnItsSimulatedEngine) {
  const auto playback = root_ / "played.raw";
  env_.set("ECHOTAP_ENGINE", "sim").set("ECHOTAP_SIM_INPUT", "tone:440:0.5").set("ECHOTAP_SIM_PLAYBACK_FILE",
                                                                                  playback.string());
  VoiceAecController voice(options(ECHOTAP_RESOURCES_DIR));

  auto started = voice.start(app_, std::string("  Sim Microphone  "));
  ASSERT_TRUE(started) << started.error();
  const auto up = data_ / "voice-aec-upstream.fifo";
  const auto down = data_ / "voice-aec-downstream.fifo";
  EXPECT_EQ(started->dump(), nlohmann::ordered_json({{"pid", (*started)["pid"]},
                                                     {"upstreamFifoPath", up.string()},
                                                     {"downstreamFifoPath", down.string()},
                                                     {"outputEvent", "voice-aec:output"}})
                                 .dump());
  EXPECT_TRUE(is_fifo_0600(up));
  EXPECT_TRUE(is_fifo_0600(down));

  // A second start, with another label, answers the running child.
  auto again = voice.start(app_, std::string("Another Device"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dump(), started->dump());

  // Audio of the tone and levels reach the pages.
  ASSERT_TRUE(eventually([&] {
    bool audio = false, levels = false;
    for (const auto& p : outputs()) {
      if (p["kind"] == "audio" && p["data"].get<std::string>().size() > 100) audio = true;
      if (p["kind"] == "levels" && p["mic"].is_number() && p["mic"].get<double>() > 0.01) levels = true;
    }
    return audio && levels;
  }));

  // Odd-length chunks: echotap keeps the odd byte for the next chunk, so the
  // played bytes are exactly the written ones.
  ASSERT_TRUE(voice.write_playback("AQID"));       // 01 02 03
  ASSERT_TRUE(voice.write_playback("BAUGBwgJ"));   // 04 05 06 07 08 09
  ASSERT_TRUE(voice.write_playback("Cg=="));       // 0a
  const std::string expected("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10);
  ASSERT_TRUE(eventually([&] { return read_file(playback).size() >= expected.size(); }));
  EXPECT_EQ(read_file(playback).substr(0, expected.size()), expected);

  // "mute" arrives: the microphone level drops to 0 and the audio to silence.
  ASSERT_TRUE(voice.control("mute"));
  const std::size_t before_mute = outputs().size();
  ASSERT_TRUE(eventually([&] {
    auto all = outputs();
    bool silent_audio = false, zero_level = false;
    for (std::size_t i = before_mute; i < all.size(); ++i) {
      const auto& p = all[i];
      if (p["kind"] == "levels" && p["mic"] == 0.0) zero_level = true;
      if (p["kind"] == "audio") {
        const std::string data = p["data"];
        silent_audio = data.find_first_not_of('A') == std::string::npos && !data.empty();
      }
    }
    return silent_audio && zero_level;
  }));
  ASSERT_TRUE(voice.control("unmute"));

  const pid_t pid = (*started)["pid"].get<pid_t>();
  ASSERT_TRUE(voice.stop());
  EXPECT_FALSE(voice.running_pid());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(up)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(down)));
  ASSERT_TRUE(eventually([&] { return log_.contains("[VoiceAEC] sidecar exited: "); }));
  ASSERT_TRUE(eventually([&] { return count_messages("voice AEC upstream FIFO closed") == 1; }));
  EXPECT_TRUE(process_gone(pid));
  // Nothing more comes: the exit was expected.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_messages("voice AEC upstream FIFO closed"), 1u);
  EXPECT_FALSE(any_message_starting("voice AEC sidecar exited unexpectedly"));
  EXPECT_TRUE(log_.contains("[VoiceAEC] ")) << "echotap's standard error is relayed";
}

TEST_F(VoiceCaptureTest, FailedStartsEndInTimeAndLeaveNothingBehind) {
  struct Case {
    const char* mode;
    const char* expected;
    bool installed = true;
    bool executable = true;
  };
  const std::string timed_out = "voice AEC sidecar startup timed out after 30s: timed out waiting on channel";
  const Case cases[] = {
      {"error-before-ready", "voice AEC sidecar failed to start: no microphone"},
      {"never-ready", timed_out.c_str()},
      {"hang-before-open", timed_out.c_str()},
      {"exit-before-open",
       "voice AEC sidecar startup timed out after 30s: channel is empty and sending half is closed"},
      {"missing", "echotap sidecar is missing; rebuild the macOS audio resources", false},
      {"not-executable", "failed to spawn voice AEC sidecar {}: Permission denied", true, false},
  };
  const auto limit = 1500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::error_code ec;
    std::filesystem::remove_all(root_ / "resources", ec);
    std::filesystem::remove_all(data_, ec);
    std::filesystem::remove(root_ / "standin.log", ec);
    app_->clear_calls();
    const auto resources = c.installed ? install_standin() : root_ / "resources";
    if (!c.executable) std::filesystem::permissions(resources / "scripts" / "echotap", std::filesystem::perms::owner_read);
    env_.set("STANDIN_ECHOTAP_MODE", c.mode).set("STANDIN_ECHOTAP_LOG", (root_ / "standin.log").string());

    const std::size_t threads = thread_count();
    const std::size_t fds = fd_count();
    auto o = options(resources);
    o.ready_limit = limit;
    o.open_limit = limit;
    VoiceAecController voice(o);
    const auto began = Clock::now();
    auto started = voice.start(app_, std::nullopt);
    const auto took = Clock::now() - began;
    ASSERT_FALSE(started);
    std::string expected = c.expected;
    if (auto at = expected.find("{}"); at != std::string::npos)
      expected.replace(at, 2, (resources / "scripts" / "echotap").string());
    EXPECT_EQ(started.error().text(), expected);
    EXPECT_LT(took, limit + 5s);
    EXPECT_FALSE(voice.running_pid());

    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data_ / "voice-aec-upstream.fifo")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data_ / "voice-aec-downstream.fifo")));
    if (!c.installed) {
      EXPECT_FALSE(std::filesystem::exists(data_)) << "nothing is created without echotap";
    }
    for (pid_t pid : standin_pids()) EXPECT_TRUE(process_gone(pid)) << "child " << pid << " was left behind";
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads; }, 10s))
        << thread_count() << " threads, " << threads << " before";
    EXPECT_EQ(fd_count(), fds);
  }
}

// echotap's Linux engine names PulseAudio when it cannot reach the sound
// server: where nothing listens on the server's socket, the start says first
// that the sound server is not running and how to start it, in the shell's
// language; with a server there, echotap's words stand alone.
TEST_F(VoiceCaptureTest, AStartWithoutASoundServerSaysSo) {
  const std::string socket_path = (root_ / "pulse-native").string();
  const std::string echotap_said = "voice AEC sidecar failed to start: PulseAudio: Connection refused";
  struct Case {
    bool server_listens;
    const char* language;
    std::string error;
  };
  using testing_support::kStartVoiceAgain;
  using testing_support::sound_server_not_running;
  const Case cases[] = {
      {true, "en", echotap_said},
      {false, "en", sound_server_not_running("en", socket_path, kStartVoiceAgain, echotap_said)},
      {false, "zh", sound_server_not_running("zh", socket_path, kStartVoiceAgain, echotap_said)},
  };
  const auto resources = install_standin();
  env_.set("STANDIN_ECHOTAP_MODE", "pulse-refused").set("PULSE_SERVER", "unix:" + socket_path);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server_listens ? "a server listens, " : "no server, ") + c.language);
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / "shell-language") << c.language;
    core::UniqueFd server;
    if (c.server_listens) server = testing_support::listen_as_sound_server(socket_path);
    VoiceAecController voice(options(resources));
    auto started = voice.start(app_, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);
    std::error_code ec;
    std::filesystem::remove(socket_path, ec);
  }
}

TEST_F(VoiceCaptureTest, ErrorFrameBeforeReadyAlsoReachesThePages) {
  env_.set("STANDIN_ECHOTAP_MODE", "error-before-ready");
  VoiceAecController voice(options(install_standin()));
  ASSERT_FALSE(voice.start(app_, std::nullopt));
  ASSERT_TRUE(eventually([&] { return count_messages("voice AEC upstream FIFO closed") == 1; }));
  EXPECT_EQ(count_messages("no microphone"), 1u);
}

TEST_F(VoiceCaptureTest, ExitAfterReadyIsReportedOnceAndTheNextStartSpawnsAgain) {
  env_.set("STANDIN_ECHOTAP_MODE", "ready-then-exit-on-clear");
  VoiceAecController voice(options(install_standin()));
  auto first = voice.start(app_, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(voice.control("clear"));  // the stand-in exits with status 1

  const std::string unexpected = "voice AEC sidecar exited unexpectedly: wait status 256 (exit status: 1)";
  ASSERT_TRUE(eventually([&] { return count_messages(unexpected) == 1; }));
  EXPECT_TRUE(log_.contains("[VoiceAEC] sidecar exited: wait status 256 (exit status: 1)"));
  EXPECT_FALSE(voice.running_pid());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data_ / "voice-aec-upstream.fifo")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(data_ / "voice-aec-downstream.fifo")));
  EXPECT_TRUE(eventually([&] { return count_messages("voice AEC upstream FIFO closed") == 1; }));
  EXPECT_EQ(voice.control("mute").error().text(), "voice AEC sidecar is not running");
  EXPECT_TRUE(eventually([&] { return log_.contains("[VoiceAEC] stand-in starting in mode"); }));

  auto second = voice.start(app_, std::nullopt);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)["pid"], (*first)["pid"]);
  ASSERT_TRUE(voice.stop());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count_messages(unexpected), 1u);
}

// Bytes waiting in a named pipe, seen through a read end of our own that
// never reads.
std::size_t bytes_in_pipe(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
}

// More than a pipe holds, so that a writer must wait for room.
std::string large_chunk() {
  const std::vector<std::uint8_t> bytes(256 * 1024, 0);
  return core::base64_encode(std::span<const std::uint8_t>(bytes));
}

// A helper that reads nothing: a playback write waits for room without
// holding the slot, so a command and a stop answer meanwhile; the stop ends
// the wait and then the helper, which ignores SIGTERM.
TEST_F(VoiceCaptureTest, AHelperThatNeverReadsHoldsNoCommandAndIsEndedByItsStop) {
  env_.set("STANDIN_ECHOTAP_MODE", "never-reads");
  auto o = options(install_standin());
  o.write_limit = 60s;  // longer than the test waits for anything
  VoiceAecController voice(o);
  auto started = voice.start(app_, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const pid_t pid = (*started)["pid"].get<pid_t>();
  core::UniqueFd watch(::open((data_ / "voice-aec-downstream.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(watch);

  const std::string chunk = large_chunk();
  auto write = std::async(std::launch::async, [&] { return voice.write_playback(chunk); });
  ASSERT_TRUE(eventually([&] { return bytes_in_pipe(watch.get()) > 0; })) << "the write never began";

  auto control = std::async(std::launch::async, [&] { return voice.control("mute"); });
  ASSERT_EQ(control.wait_for(20s), std::future_status::ready) << "the command waits behind the write";
  auto controlled = control.get();
  EXPECT_TRUE(controlled) << controlled.error();
  EXPECT_EQ(write.wait_for(0s), std::future_status::timeout) << "the write cannot have found room";

  auto stop = std::async(std::launch::async, [&] { return voice.stop(); });
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready) << "the stop waits behind the write";
  EXPECT_TRUE(stop.get());
  ASSERT_EQ(write.wait_for(20s), std::future_status::ready) << "the stop did not end the write's wait";
  auto written = write.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "failed to write voice AEC playback FIFO: Broken pipe");

  EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 20s)) << "the helper lives on after its stop";
  EXPECT_TRUE(eventually([&] { return log_.contains("[VoiceAEC] sidecar exited: wait status 9"); }));
  EXPECT_FALSE(any_message_starting("voice AEC sidecar exited unexpectedly"));
}

// A write that finds no room within the limit fails with the system's text;
// the helper runs on and the next command still answers.
TEST_F(VoiceCaptureTest, APlaybackWriteWaitsForRoomOnlyUpToItsLimit) {
  env_.set("STANDIN_ECHOTAP_MODE", "never-reads");
  auto o = options(install_standin());
  o.write_limit = 300ms;
  VoiceAecController voice(o);
  auto started = voice.start(app_, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  auto written = voice.write_playback(large_chunk());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "failed to write voice AEC playback FIFO: Resource temporarily unavailable");
  EXPECT_TRUE(voice.control("clear"));
  EXPECT_EQ(voice.running_pid(), (*started)["pid"].get<pid_t>());
  const pid_t pid = (*started)["pid"].get<pid_t>();
  voice.shut_down();
  ASSERT_TRUE(voice.await_stopped(20s));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(voice.start(app_, std::nullopt).error().text(), "voice AEC sidecar failed to start: the shell is quitting");
}

TEST_F(VoiceCaptureTest, CommandsCheckTheirInputBeforeTheSlot) {
  VoiceAecController voice(options(root_ / "nowhere"));
  struct Case {
    std::string data;
    std::string result;  // "true" or the error
  };
  const Case playback[] = {
      {"", "true"},
      {"abc", "invalid voice AEC playback payload: invalid base64 length"},
      {"AQ=", "invalid voice AEC playback payload: invalid base64 length"},
      {"AQ I", "invalid voice AEC playback payload: invalid base64 character"},
      {"AR==", "invalid voice AEC playback payload: invalid base64 trailing bits"},
      {"AQ==", "voice AEC sidecar is not running"},
  };
  for (const auto& c : playback) {
    SCOPED_TRACE(c.data);
    auto r = voice.write_playback(c.data);
    EXPECT_EQ(r ? r->dump() : r.error().text(), c.result);
  }
  const Case control[] = {
      {"Mute", "unsupported voice AEC command: Mute"},
      {"mute ", "unsupported voice AEC command: mute "},
      {"stop", "unsupported voice AEC command: stop"},
      {"mute", "voice AEC sidecar is not running"},
      {"unmute", "voice AEC sidecar is not running"},
      {"clear", "voice AEC sidecar is not running"},
  };
  for (const auto& c : control) {
    SCOPED_TRACE(c.data);
    auto r = voice.control(c.data);
    EXPECT_EQ(r ? r->dump() : r.error().text(), c.result);
  }
  auto stopped = voice.stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->dump(), "true");
}

TEST(VoiceCaptureHelpers, ArgumentsAndDeviceLabel) {
  const std::vector<std::string> base = {"--upstream-fifo", "/d/u.fifo", "--downstream-fifo", "/d/d.fifo"};
  struct Case {
    std::optional<std::string> label;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" \t\n ", {}},
      {"  USB Mic  ", {"--input-device", "USB Mic"}},
      {"MacBook Pro Microphone", {"--input-device", "MacBook Pro Microphone"}},
  };
  for (const auto& c : cases) {
    auto args = build_echotap_args("/d/u.fifo", "/d/d.fifo", c.label);
    ASSERT_TRUE(args);
    auto expected = base;
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(*args, expected);
  }
  EXPECT_EQ(build_echotap_args("/d/\xff.fifo", "/d/d.fifo", std::nullopt).error().text(),
            "voice AEC upstream FIFO path is not UTF-8");
  EXPECT_EQ(build_echotap_args("/d/u.fifo", "/d/\xff.fifo", std::nullopt).error().text(),
            "voice AEC downstream FIFO path is not UTF-8");
}

TEST(VoiceCaptureHelpers, EchotapIsLookedForInOrder) {
  EXPECT_EQ(echotap_candidates("/R", "/a/b/exe", "/w"),
            (std::vector<std::filesystem::path>{"/R/scripts/echotap", "/R/_up_/scripts/echotap", "/R/echotap",
                                                "/a/b/scripts/echotap", "/a/scripts/echotap", "/scripts/echotap",
                                                "/w/scripts/echotap"}));
  EXPECT_EQ(echotap_candidates(std::nullopt, std::nullopt, std::nullopt).size(), 0u);

  char tmpl[] = "/tmp/voice-find-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  std::filesystem::create_directories(root / "second");
  std::filesystem::create_directories(root / "first" / "echotap");  // a folder is no program
  std::ofstream(root / "second" / "echotap") << "x";                 // not executable: still chosen
  std::filesystem::create_symlink(root / "second" / "echotap", root / "link");
  EXPECT_EQ(*find_echotap_program({root / "missing", root / "first" / "echotap", root / "link", root / "second" / "echotap"}),
            root / "link");
  EXPECT_EQ(find_echotap_program({root / "missing"}).error().text(), kEchotapMissingError);
  std::filesystem::remove_all(root);
}

TEST(VoiceCaptureHelpers, DataFolderChoiceAndThePrivateFallback) {
  core::ScopedEnv env;
  env.set("KEELWORK_DATA_DIR", "/x/data").set("HOME", "/x/home");
  EXPECT_EQ(keelwork_data_dir().path, "/x/data");
  env.set("KEELWORK_DATA_DIR", "/x/\xff");
  EXPECT_EQ(keelwork_data_dir().path, "/x/home/.keelwork");
  env.unset("KEELWORK_DATA_DIR").unset("HOME");
  EXPECT_EQ(keelwork_data_dir().path, "/tmp/.keelwork");
  EXPECT_TRUE(keelwork_data_dir().temporary_fallback);

  char tmpl[] = "/tmp/voice-private-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  EXPECT_TRUE(check_private_folder(root));
  std::filesystem::create_symlink(root, root.string() + "-link");
  EXPECT_FALSE(check_private_folder(root.string() + "-link")) << "a link in /tmp could point anywhere";
  std::filesystem::remove(root.string() + "-link");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
    EXPECT_EQ(check_private_folder(root).error().text(), root.string() + " is owned by another user");
  }
  std::filesystem::remove_all(root);
}

TEST(VoiceCaptureHelpers, StderrRelayKeepsLinesAndStopsAtInvalidText) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one\r\ntwo\nlast", {"[VoiceAEC] one", "[VoiceAEC] two", "[VoiceAEC] last"}},
      {"\n\n", {"[VoiceAEC] ", "[VoiceAEC] "}},
      {"ok\nbad \xff\nnever\n", {"[VoiceAEC] ok"}},
      {std::string(20000, 'a') + "\n", {"[VoiceAEC] " + std::string(20000, 'a')}},
  };
  core::ignore_sigpipe();
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
      std::string_view rest = c.input;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
    std::vector<std::string> got;
    log_voice_aec_stderr(core::UniqueFd(fds[0]), [&](const std::string& l) { got.push_back(l); });
    writer.join();
    EXPECT_EQ(got, c.lines);
  }
}

}  // namespace
}  // namespace wendle::native_desktop
