// The six audio commands: run off the
// caller's thread one at a time per group, answered from there.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/env.h"
#include "core/process.h"

#include "main/router.h"
#include "native_desktop/voice_commands.h"
#include "router_test_support.h"

namespace wendle {
namespace {

using namespace std::chrono_literals;
using test::json;

// The first test looks each name up exactly as spelled here, so renaming a command on one side
// only makes that lookup return null and stops the test at its ASSERT_NE.
constexpr const char* kAudioCommands[] = {"desktop_start_voice_aec", "desktop_write_voice_aec_playback",
                                          "desktop_control_voice_aec", "desktop_stop_voice_aec",
                                          "desktop_start_audio_rec", "desktop_stop_audio_rec"};

TEST(VoiceCommands, TheSixRunOffTheCallersThread) {
  CommandRegistry registry;
  ASSERT_TRUE(registry.add(voice_commands()));
  for (const char* name : kAudioCommands) {
    SCOPED_TRACE(name);
    const auto* decl = registry.find(name);
    ASSERT_NE(decl, nullptr);
    // This checks only the declared kind. The tests that follow check what it leads to: which
    // calls wait for each other and which thread answers them.
    EXPECT_EQ(decl->run.kind, RunKind::serial_queue);
  }
}

// The handler table is shared by pointer with each context made from it, while context() creates a
// new StateRegistry on each call. The tests therefore take one context and send all their calls
// through it.
struct Routed {
  std::shared_ptr<CommandRegistry> handlers = std::make_shared<CommandRegistry>();
  RouterContext context() { return RouterContext{std::make_shared<StateRegistry>(), handlers}; }
};

TEST(VoiceCommands, AStartThatWaitsHoldsNeitherTheCallerNorTheOtherGroup) {
  std::promise<void> gate;
  // A shared_future can be copied along with the lambda that captures it, and waited on by each
  // copy. A plain future is move-only.
  auto held = gate.get_future().share();
  native_desktop::VoiceAecOptions options;
  // Blocks the start inside its search for the sidecar. Once released, this lookup and the two
  // below all return nullopt, so the start ends with the "sidecar is missing" answer and launches
  // no process.
  options.resource_dir = [held] {
    held.wait();  // the start is busy until the test lets it go on
    return std::optional<std::filesystem::path>();
  };
  options.executable = [] { return std::optional<std::filesystem::path>(); };
  options.working_dir = [] { return std::optional<std::filesystem::path>(); };
  native_desktop::AudioRecorderOptions recorder_options;
  // With no candidates the recorder fails with "recorder_missing" straight away, whatever is
  // installed on the machine.
  recorder_options.ffmpeg_candidates = {};
  Routed routed;
  ASSERT_TRUE(routed.handlers->add(voice_commands(std::make_shared<native_desktop::VoiceAecController>(options),
                                                  std::make_shared<native_desktop::AudioRecorder>(recorder_options))));
  auto context = routed.context();

  auto start = std::make_shared<test::AnswerBox>();
  auto control = std::make_shared<test::AnswerBox>();
  auto recorder = std::make_shared<test::AnswerBox>();
  // The gate is opened further down by this same thread, so a start that ran on the caller's
  // thread would hang here. The control call is sent second so that it has to queue behind the
  // held start.
  test::invoke(test::make_call("desktop_start_voice_aec", json(R"({"inputDeviceLabel":"Mic"})"), start), context);
  test::invoke(test::make_call("desktop_control_voice_aec", json(R"({"command":"mute"})"), control), context);
  test::invoke(test::make_call("desktop_start_audio_rec", json("{}"), recorder), context);

  // The recorder's queue is not behind the voice start.
  auto rec = recorder->wait();
  ASSERT_TRUE(rec);
  EXPECT_EQ(test::describe(rec->value), "recorder_missing");
  EXPECT_NE(rec->thread, std::this_thread::get_id());
  // These two checks must come before set_value(). While the gate is shut the start cannot finish,
  // but afterwards it could answer at any moment.
  EXPECT_FALSE(start->answered());
  EXPECT_FALSE(control->answered()) << "voice commands run one at a time, in order";

  gate.set_value();
  auto started = start->wait();
  auto controlled = control->wait();
  ASSERT_TRUE(started && controlled);
  EXPECT_EQ(test::describe(started->value), "echotap sidecar is missing; rebuild the macOS audio resources");
  // The start ahead of it failed, so the control finds no sidecar. The answer fits the order in
  // which the two calls were sent.
  EXPECT_EQ(test::describe(controlled->value), "voice AEC sidecar is not running");
  EXPECT_NE(started->thread, std::this_thread::get_id());
  EXPECT_EQ(started->thread, controlled->thread);
  EXPECT_EQ(start->answers(), 1);
}

// A playback write that waits for room runs on a queue of its own: the
// commands and the stop behind it answer meanwhile.
TEST(VoiceCommands, AWriteThatWaitsHoldsNeitherACommandNorAStop) {
  namespace fs = std::filesystem;
  // Writing to a pipe that has no reader raises SIGPIPE, which by default ends the whole process.
  // When it is ignored, the write returns EPIPE instead.
  core::ignore_sigpipe();
  // mkdtemp fills in the X characters in place, so this has to be a writable array, and root may
  // only be built from it after the call.
  char tmpl[] = "/tmp/voice-commands-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  core::ScopedEnv env;
  // Set before the start so that the data directory, and the FIFO the test opens in it, lie under
  // the temporary root. In this mode the copied sidecar leaves playback data unread, which is what
  // keeps the write below waiting.
  env.set("HOME", (root / "home").string())
      .set("KEELWORK_DATA_DIR", (root / "data").string())
      .set("STANDIN_ECHOTAP_MODE", "never-reads");
  fs::create_directories(root / "resources" / "scripts");
  fs::copy_file(VOICE_STANDIN_ECHOTAP, root / "resources" / "scripts" / "echotap");

  native_desktop::VoiceAecOptions options;
  options.resource_dir = [root] { return std::optional<fs::path>(root / "resources"); };
  options.executable = [] { return std::optional<fs::path>(); };
  options.working_dir = [] { return std::optional<fs::path>(); };
  // Longer than the 20-second waits below, so the write cannot run into its own limit while the
  // test checks that it is still held.
  options.write_limit = std::chrono::seconds(60);
  options.log = [](const std::string&) {};
  auto voice = std::make_shared<native_desktop::VoiceAecController>(options);
  Routed routed;
  ASSERT_TRUE(routed.handlers->add(voice_commands(voice)));
  auto context = routed.context();
  // Returns the box without waiting. The write below is left pending this way, while the other
  // calls chain wait() to it.
  auto call = [&](const char* command, core::JsonValue payload) {
    auto box = std::make_shared<test::AnswerBox>();
    test::invoke(test::make_call(command, std::move(payload), box), context);
    return box;
  };

  auto started = call("desktop_start_voice_aec", json("{}"))->wait(std::chrono::seconds(30));
  ASSERT_TRUE(started && started->value) << (started ? test::describe(started->value) : "no answer");
  // With O_NONBLOCK, opening a FIFO for reading returns at once even if nobody has it open for
  // writing. The descriptor is never read from, as that would make room for the write. It only
  // serves to ask how much is queued.
  core::UniqueFd watch(::open((root / "data" / "voice-aec-downstream.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(watch);
  // Four base64 characters carry three bytes, so 400,000 of them decode to 300,000 without
  // padding. That is far more than the 65,536 bytes a Linux pipe holds by default.
  auto write = call("desktop_write_voice_aec_playback",
                    core::JsonValue{{"data", std::string(4 * 100000, 'A')}});  // 300,000 bytes
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int queued = 0;
  // Bytes in the FIFO prove that the write is under way. Without this wait the control could be
  // answered before the write began, and the test would show nothing. A failed ioctl counts as
  // "not yet", and the deadline bounds the loop.
  while ((::ioctl(watch.get(), FIONREAD, &queued) != 0 || queued == 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(queued, 0) << "the write never began";

  auto controlled = call("desktop_control_voice_aec", json(R"({"command":"mute"})"))->wait(std::chrono::seconds(20));
  ASSERT_TRUE(controlled) << "the command waits behind the write";
  EXPECT_EQ(test::describe(controlled->value), "<ok: true>");
  // Still unanswered after the control has come back, so the two really did overlap.
  EXPECT_FALSE(write->answered());
  auto stopped = call("desktop_stop_voice_aec", json("{}"))->wait(std::chrono::seconds(20));
  ASSERT_TRUE(stopped) << "the stop waits behind the write";
  EXPECT_EQ(test::describe(stopped->value), "<ok: true>");
  auto written = write->wait(std::chrono::seconds(20));
  ASSERT_TRUE(written);
  // The watch descriptor is still open, so the FIFO has not lost its last reader. It is the stop
  // that ends the held write, well before write_limit.
  EXPECT_EQ(test::describe(written->value), "failed to write voice AEC playback FIFO: Broken pipe");
  // The answer to the stop need not mean that the shutdown is over, so wait for it before deleting
  // the directory it works in.
  EXPECT_TRUE(voice->await_stopped(std::chrono::seconds(20)));
  watch.reset();
  fs::remove_all(root);
}

TEST(VoiceCommands, ArgumentsAreDecodedByTheRouter) {
  Routed routed;
  ASSERT_TRUE(routed.handlers->add(voice_commands()));
  auto context = routed.context();
  struct Case {
    const char* command;
    const char* payload;
    const char* answer;
  };
  // No sidecar runs here, which pins the order of the checks: "Mute" is refused for its spelling
  // (case matters) and "abc" for its length, 3 not being a multiple of 4, rather than for the
  // absent sidecar. Empty data and a stop with nothing running both succeed.
  const Case cases[] = {
      {"desktop_control_voice_aec", "{}",
       "invalid args `command` for command `desktop_control_voice_aec`: command desktop_control_voice_aec missing "
       "required key command"},
      {"desktop_control_voice_aec", R"({"command":"Mute"})", "unsupported voice AEC command: Mute"},
      {"desktop_write_voice_aec_playback", R"({"data":""})", "<ok: true>"},
      {"desktop_write_voice_aec_playback", R"({"data":"abc"})",
       "invalid voice AEC playback payload: invalid base64 length"},
      {"desktop_stop_voice_aec", "{}", "<ok: true>"},
      {"desktop_stop_audio_rec", "{}", "<ok: true>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto box = std::make_shared<test::AnswerBox>();
    test::invoke(test::make_call(c.command, json(c.payload), box), context);
    auto answer = box->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(test::describe(answer->value), c.answer);
  }
}

}  // namespace
}  // namespace wendle
