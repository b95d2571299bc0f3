// The controller against the fake engine and the fake clock: capture frames,
// levels, muting, playback, commands, watchdog, recovery, failure and stop.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echotap/echotap.h"
#include "fakes.h"
#include "support.h"

namespace echotap {
namespace {

using testing::FakeClock;
using testing::FakeEngine;
using testing::Frame;
using testing::FrameCollector;
using testing::kAudio;
using testing::kDiagnostic;
using testing::kError;
using testing::kLevels;
using testing::kReady;

// The paths only fill required fields here: Rig hands the controller descriptors of pipes it has
// already opened.
Arguments default_arguments() {
  Arguments arguments;
  arguments.upstreamFifoPath = "up";
  arguments.downstreamFifoPath = "down";
  return arguments;
}

// One controller wired to pipes, the fake engine and the fake clock.
struct Rig {
  // The engine and the clock are declared before the controller that refers to them, so they are
  // also destroyed after it.
  FakeEngine engine;
  FakeClock clock;
  // -1 marks an end that isn't open. A test that closes down[1] itself must set it back to -1, or
  // the destructor would close that number a second time.
  int up[2] = {-1, -1};
  int down[2] = {-1, -1};
  std::unique_ptr<FrameCollector> upstream;
  std::unique_ptr<Echotap> controller;
  std::thread downstream_loop;

  // Guards the three vectors below, which the hooks fill from whichever thread the controller
  // calls them on.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<int> exits;
  // Runs parallel to exits: entry i tells whether "stopped" had already been printed when exit i
  // was asked for.
  std::vector<bool> stopped_logged_at_exit;

  // SIGPIPE is ignored so that a write to a pipe without a reader returns EPIPE instead of killing
  // the test program. The upstream pipe is enlarged to 1 MiB, since a write to a full pipe blocks.
  explicit Rig(Arguments arguments = default_arguments()) {
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe2(up, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(down, O_CLOEXEC), 0);
    ::fcntl(up[1], F_SETPIPE_SZ, 1 << 20);
    upstream = std::make_unique<FrameCollector>(up[0]);
    // The hooks capture this, so a Rig has to stay where it was built. The exit hook only records
    // the status and returns, so the controller's code runs on after asking for an exit.
    Hooks hooks{[this](const std::string& line) {
                  std::lock_guard lock(mutex);
                  lines.push_back(line);
                  cv.notify_all();
                },
                [this](int status) {
                  std::lock_guard lock(mutex);
                  exits.push_back(status);
                  stopped_logged_at_exit.push_back(std::find(lines.begin(), lines.end(), "stopped") != lines.end());
                  cv.notify_all();
                }};
    // The controller gets the write end of up and the read end of down. The Rig never closes those
    // two itself; it keeps down[1] to feed playback, and the collector reads up[0].
    controller = std::make_unique<Echotap>(arguments, engine, clock, hooks, up[1], down[0]);
  }
  // The order matters. Closing the write end gives the downstream loop its end of stream, so the
  // join can return; only then may the controller go, because that thread runs inside it. The
  // collector goes last, so the controller still has a reader while it is torn down.
  ~Rig() {
    if (down[1] >= 0) ::close(down[1]);
    if (downstream_loop.joinable()) downstream_loop.join();
    controller.reset();
    upstream.reset();
  }

  // A failed ASSERT in a helper returns from the helper only, so the calling test is marked as
  // failed but runs on.
  void start() { ASSERT_TRUE(controller->start().has_value()); }
  void run_downstream() { downstream_loop = std::thread([this] { controller->run_downstream_loop(); }); }
  void drain() { controller->recovery_queue().drain(); }
  // Takes an absolute time and doesn't wait for the recovery queue, unlike advance(), which takes
  // a step and then drains it so that queued work is finished before the test looks.
  void at(double t) { clock.advance(t - clock.now()); }
  void advance(double seconds) {
    clock.advance(seconds);
    drain();
  }
  // Moves time on with a captured buffer every half second.
  void capture_until(double t) {
    // From 0 to 1 this captures at 0.5, leaves the loop because 0.5 + 0.5 is not below 1, and
    // captures once more at exactly 1. Gaps never exceed half a second, so the watchdog stays
    // quiet over long waits.
    while (clock.now() + 0.5 < t) {
      advance(0.5);
      capture();
    }
    at(t);
    capture();
  }
  // Running sample index, so that each buffer takes up the tone where the last one ended.
  uint64_t position = 0;
  // One buffer is 1024 frames at 48 kHz, or 21.3 ms of sound, but capturing doesn't move the
  // clock; the test has to do that.
  void capture(double amplitude = 0.5) {
    engine.capture(testing::tone(440, amplitude, 48000, 1024, position));
    position += 1024;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Searches a copy, so the lock is held only while copying.
  bool logged(const std::string& line) {
    auto all = log();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Also true when the exits came before the call, as the condition is checked before waiting. The
  // limit is 20 seconds of real time, not of the fake clock.
  bool wait_exits(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return exits.size() >= n; });
  }
  // Everything written so far has been read back.
  std::vector<Frame> frames_after(const std::function<bool(const std::vector<Frame>&)>& done) {
    // ASSERT can't be used in a function that returns a value, so after a timeout the caller gets
    // whatever has arrived.
    EXPECT_TRUE(upstream->wait_for(done));
    return upstream->frames();
  }
  std::vector<Frame> frames_with(uint8_t kind, const std::string& text) {
    return frames_after([&](const auto& f) { return testing::has_frame(f, kind, text); });
  }
  std::vector<Frame> frames_count(size_t n) {
    return frames_after([&](const auto& f) { return f.size() >= n; });
  }
};

std::vector<uint8_t> kinds(const std::vector<Frame>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.push_back(f.kind);
  return out;
}

// Also true for an empty payload, so a test for silence has to check the length separately.
bool all_zero(const Frame& frame) {
  return std::all_of(frame.payload.begin(), frame.payload.end(), [](uint8_t b) { return b == 0; });
}

TEST(Capture, SendsReadyOnceThenAudioWithLevelsAtMostEveryTenthOfASecond) {
  Rig rig;
  rig.start();
  EXPECT_EQ(rig.engine.attached_rate, 24000.0);
  EXPECT_EQ(rig.engine.tap_frames, 1024u);
  EXPECT_TRUE(rig.engine.player_playing());
  // The fifth buffer comes at 85.3 ms, too soon for new levels, and the sixth at 106.7 ms. The
  // next levels would fall on an eleventh buffer, so ten buffers give exactly two levels frames.
  for (int i = 0; i < 10; ++i) {
    rig.at(i * 1024.0 / 48000.0);
    rig.capture();
  }
  auto frames = rig.frames_after([](const auto& f) { return testing::count_kind(f, kAudio) == 10; });
  // Buffers arrive every 21.3 ms: levels with the first and the sixth.
  const std::vector<uint8_t> expected = {kReady, kDiagnostic, kAudio, kLevels, kAudio, kAudio, kAudio,
                                         kAudio, kAudio, kLevels, kAudio, kAudio, kAudio, kAudio};
  EXPECT_EQ(kinds(frames), expected);
  EXPECT_TRUE(frames[0].is(kReady, "ready"));
  EXPECT_TRUE(frames[1].is(kDiagnostic, "capture-started"));
  size_t samples = 0;
  for (const auto& f : frames) {
    if (f.kind != kAudio) continue;
    EXPECT_EQ(f.payload.size() % 2, 0u);
    // 1024 frames at 48 kHz become 1024 / 3 = 341.3 samples upstream, so the count varies from
    // buffer to buffer and 343 leaves a little room.
    EXPECT_LE(f.payload.size() / 2, 343u);
    samples += f.payload.size() / 2;
  }
  // Ten buffers make about 3413 samples; the tolerance keeps the test from demanding an exact
  // count of the rate conversion.
  EXPECT_NEAR(static_cast<double>(samples), 10 * 1024 / 3.0, 60);
  // Frame 9 is the second levels frame in the expected order. A sine of amplitude 0.5 has a root
  // mean square of 0.5 / √2, about 0.354.
  const auto [input, playback] = frames[9].levels();
  EXPECT_NEAR(input, 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_EQ(playback, 0.0f);
  EXPECT_TRUE(rig.logged("input 1ch@48000Hz channelMap=[0]"));
  EXPECT_TRUE(rig.logged("capturing (first upstream frame produced)"));
}

TEST(Capture, MutingSendsSilenceOfTheSameLengthAndZeroInputLevel) {
  Rig rig;
  rig.start();
  rig.capture();
  rig.controller->handle("mute");
  // Steps of 0.2 s exceed the tenth of a second between levels, so each of the three buffers
  // brings its own levels frame.
  rig.at(0.2);
  rig.capture();
  rig.controller->handle("unmute");
  rig.at(0.4);
  rig.capture();
  auto frames = rig.frames_after([](const auto& f) { return testing::count_kind(f, kLevels) == 3; });
  std::vector<Frame> audio, levels;
  for (const auto& f : frames) {
    if (f.kind == kAudio) audio.push_back(f);
    if (f.kind == kLevels) levels.push_back(f);
  }
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_FALSE(all_zero(audio[0]));
  EXPECT_TRUE(all_zero(audio[1]));
  // About 341 samples make 682 bytes. Without this check an empty frame would pass as silence.
  EXPECT_GT(audio[1].payload.size(), 600u);
  EXPECT_FALSE(all_zero(audio[2]));
  EXPECT_GT(levels[0].levels().first, 0.3f);
  EXPECT_EQ(levels[1].levels().first, 0.0f);
  EXPECT_GT(levels[2].levels().first, 0.3f);
}

// Writes each sample low byte first: 8192 is 0x2000 and becomes 00 20.
std::vector<uint8_t> constant_pcm(size_t samples, int16_t value) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < samples; ++i) {
    out.push_back(static_cast<uint8_t>(value & 0xff));
    out.push_back(static_cast<uint8_t>((static_cast<uint16_t>(value) >> 8) & 0xff));
  }
  return out;
}

TEST(Capture, PlaybackLevelHoldsUntilTheQueuedPlaybackEnds) {
  Rig rig;
  rig.start();
  // 2400 samples at the player's 24000 Hz last 0.1 s, and 8192 / 32768 is 0.25. The signal is
  // constant, so its level is the same over any stretch.
  const auto quarter = constant_pcm(2400, 8192);  // 0.1 s at level 0.25
  struct Step {
    double at;
    int chunks_scheduled;  // scheduled just before capturing
    float expected_playback;
  };
  // Times must rise, as all steps share one clock. Neighbours lie at least 0.11 s apart, so every
  // capture is due a levels frame and the nth such frame belongs to the nth step.
  const std::vector<Step> steps = {
      {0.00, 1, 0.25f},  // queue ends at 0.1
      {0.11, 0, 0.0f},   // past the end
      {1.00, 2, 0.25f},  // two chunks at once: ends at 1.2
      {1.19, 0, 0.25f},
      {1.30, 0, 0.0f},
      {3.00, 1, 0.25f},  // after a gap the queue starts from now: ends at 3.1
      {3.20, 3, 0.0f},   // "clear" drops the queue
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    rig.at(steps[i].at);
    for (int c = 0; c < steps[i].chunks_scheduled; ++c) rig.controller->schedule_playback(quarter);
    // Comes after the scheduling and before the capture. Without the clear, three chunks queued at
    // 3.2 would last until 3.5 and the level would read 0.25.
    if (i == steps.size() - 1) rig.controller->handle("clear");
    rig.capture();
  }
  auto frames = rig.frames_after([&](const auto& f) { return testing::count_kind(f, kLevels) == steps.size(); });
  size_t n = 0;
  for (const auto& f : frames) {
    if (f.kind != kLevels) continue;
    SCOPED_TRACE(steps[n].at);
    EXPECT_FLOAT_EQ(f.levels().second, steps[n].expected_playback);
    ++n;
  }
  // 1 + 2 + 1 + 3 chunks: the fake engine's record keeps the buffers that "clear" dropped from
  // playback.
  EXPECT_EQ(rig.engine.scheduled.size(), 7u);
}

TEST(Playback, ReassemblesSamplesAcrossReadsAndStopsAtEndOfStream) {
  Rig rig;
  rig.start();
  rig.run_downstream();
  // The downstream reader schedules on its own thread: read the engine's
  // buffers under its lock.
  std::vector<std::vector<int16_t>> scheduled;
  // Polls for up to about 20 seconds of real time. Waiting for each buffer before the next write
  // also keeps the reads apart, as two writes lying in the pipe could be read as one.
  auto wait_scheduled = [&](size_t n) {
    for (int i = 0; i < 20000 && (scheduled = rig.engine.scheduled_buffers()).size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(scheduled.size(), n);
  };
  // An odd length on purpose: 8191 bytes are 4095 whole samples and one byte that must be held
  // until the next read.
  std::vector<uint8_t> first(8191);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(::write(rig.down[1], first.data(), first.size()), 8191);
  wait_scheduled(1);
  EXPECT_EQ(scheduled[0].size(), 4095u);
  // Becomes the high byte of the held sample. The byte kept back is 8190 * 7 modulo 256, or 0xF2,
  // so the sample is 0x80F2, which is -32526: the sign has to survive the split.
  const uint8_t last = 0x80;
  ASSERT_EQ(::write(rig.down[1], &last, 1), 1);
  wait_scheduled(2);
  ASSERT_EQ(scheduled[1].size(), 1u);
  EXPECT_EQ(scheduled[1][0], static_cast<int16_t>(first[8190] | (last << 8)));
  // 01 02 makes a sample at once, and 03 waits for the 04 of the next write.
  ASSERT_EQ(::write(rig.down[1], "\x01\x02\x03", 3), 3);
  wait_scheduled(3);
  ASSERT_EQ(::write(rig.down[1], "\x04", 1), 1);
  wait_scheduled(4);
  EXPECT_EQ(scheduled[2], std::vector<int16_t>{0x0201});
  EXPECT_EQ(scheduled[3], std::vector<int16_t>{0x0403});

  ::close(rig.down[1]);
  rig.down[1] = -1;
  ASSERT_TRUE(rig.wait_exits(1));
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  auto frames = rig.frames_with(kDiagnostic, "stopped");
  EXPECT_TRUE(frames.back().is(kDiagnostic, "stopped"));
  EXPECT_TRUE(rig.logged("stopped"));
}

TEST(Playback, AReadErrorIsSentUpstreamAndEndsWithOne) {
  Rig rig;
  rig.start();
  // A directory in place of the pipe: every read fails.
  const int directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  // Puts the directory behind the descriptor number the controller already holds. This has to come
  // before the loop starts, or its first read would wait on the pipe.
  ASSERT_EQ(::dup2(directory, rig.down[0]), rig.down[0]);
  ::close(directory);
  rig.run_downstream();
  ASSERT_TRUE(rig.wait_exits(1));
  EXPECT_EQ(rig.exits, std::vector<int>{1});
  auto frames = rig.frames_with(kDiagnostic, "stopped");
  const auto t = testing::texts(frames);
  ASSERT_GE(t.size(), 2u);
  // In these texts 4 is the kind of an error frame and 5 that of a diagnostic. The error must come
  // before "stopped", which is the last frame.
  EXPECT_EQ(t[t.size() - 2], "4:" + std::string(std::strerror(EISDIR)));
  EXPECT_EQ(t.back(), "5:stopped");
}

TEST(Commands, AreExactAfterTrimmingAndUnknownLinesAreReported) {
  struct Case {
    std::string line;
    bool mutes;
    std::string logged;  // empty: nothing is printed
  };
  // Trimming covers Unicode spaces and line separators, but not the zero-width space U+200B, nor a
  // byte that isn't valid UTF-8. A line with nothing left is ignored silently, and an unknown one
  // is reported as it came, with its spaces.
  const std::vector<Case> cases = {
      {"mute", true, ""},
      {"  mute \r", true, ""},
      {"MUTE", false, "ignored unknown command 'MUTE'"},
      {" Mute ", false, "ignored unknown command ' Mute '"},
      {"mute now", false, "ignored unknown command 'mute now'"},
      {"", false, ""},
      {"   ", false, ""},
      {"\u00a0mute\u3000", true, ""},
      {"\u2028\u0085", false, ""},
      {"\u200bmute", false, "ignored unknown command '\u200bmute'"},
      {"\xffmute", false, "ignored unknown command '\xffmute'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line '" + c.line + "'");
    // A fresh Rig for each case, since muting would carry over to the next.
    Rig rig;
    rig.start();
    // Lines printed by start() are skipped by count, so only what the command caused is compared.
    const size_t before = rig.log().size();
    rig.controller->handle(c.line);
    rig.capture();
    auto frames = rig.frames_after([](const auto& f) { return testing::count_kind(f, kAudio) == 1; });
    const auto audio = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.kind == kAudio; });
    EXPECT_EQ(all_zero(*audio), c.mutes);
    auto lines = rig.log();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // The first audio frame prints this line whatever the command was.
    std::erase(lines, "capturing (first upstream frame produced)");
    EXPECT_EQ(lines, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
  }
}

TEST(Commands, ClearDropsQueuedPlaybackAndResumesOnlyARunningEngine) {
  Rig rig;
  rig.start();
  rig.controller->handle("clear");
  EXPECT_EQ(rig.engine.player_stops, 1);
  EXPECT_TRUE(rig.engine.player_playing());

  rig.advance(5.0);  // no capture: the watchdog gives up and stops the engine
  ASSERT_FALSE(rig.engine.running());
  // Giving up may stop the player too, so the count is compared with its value just before the
  // command.
  const int stops = rig.engine.player_stops;
  rig.controller->handle("clear");
  EXPECT_EQ(rig.engine.player_stops, stops + 1);
  EXPECT_FALSE(rig.engine.player_playing());
}

TEST(Watchdog, ReportsAStallFourSecondsAfterTheLastBufferOnce) {
  Rig rig;
  rig.start();
  // Ticks at 1, 2 and 3 come before any buffer; the time since the start is still under the limit.
  rig.advance(3.0);
  rig.at(3.5);
  rig.capture();
  rig.advance(3.5);  // ticks at 4, 5, 6, 7: at most 3.5 s since the buffer
  EXPECT_FALSE(testing::has_frame(rig.upstream->frames(), kError, "AEC_CAPTURE_STALLED"));
  rig.advance(1.0);  // tick at 8: 4.5 s
  auto frames = rig.frames_with(kError, "AEC_CAPTURE_STALLED");
  const auto tail = testing::texts(frames);
  // A fatal failure sends two frames, first the diagnostic with "fatal:" and then the error with
  // the bare code.
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "5:fatal:AEC_CAPTURE_STALLED");
  EXPECT_EQ(tail.back(), "4:AEC_CAPTURE_STALLED");
  EXPECT_TRUE(rig.logged("fatal AEC_CAPTURE_STALLED"));
  // Capture is torn down; the process goes on until it is told to stop.
  EXPECT_FALSE(rig.engine.running());
  EXPECT_FALSE(rig.engine.has_tap());
  EXPECT_EQ(rig.engine.observer_count(), 0u);
  EXPECT_EQ(rig.clock.live_tickers(), 0u);
  EXPECT_TRUE(rig.exits.empty());

  // After the failure: no second report, no capture frames, playback dropped.
  const size_t count = rig.upstream->frames().size();
  rig.controller->schedule_configuration_recovery();
  rig.controller->schedule_playback(constant_pcm(100, 1000));
  rig.advance(10.0);
  EXPECT_TRUE(rig.engine.scheduled.empty());
  EXPECT_EQ(rig.controller->stop(0), 0);
  frames = rig.frames_with(kDiagnostic, "stopped");
  EXPECT_EQ(frames.size(), count + 1);
}

TEST(Watchdog, MutedCaptureIsNoStall) {
  Rig rig;
  rig.start();
  rig.controller->handle("mute");
  // Ten seconds, far beyond the limit. The watchdog goes by buffers arriving, not by what they
  // contain.
  for (int i = 1; i <= 20; ++i) {
    rig.advance(0.5);
    rig.capture();
  }
  rig.drain();
  EXPECT_FALSE(testing::has_frame(rig.upstream->frames(), kDiagnostic, "fatal:AEC_CAPTURE_STALLED"));
  EXPECT_TRUE(rig.engine.running());
}

TEST(Recovery, RebuildsThreeTimesInTenSecondsThenGivesUp) {
  struct Case {
    const char* name;
    std::vector<double> changes;
    std::vector<std::string> counts;  // the rebuild lines, in order
    bool gives_up;
  };
  // The window is inclusive. At 11.0 the change from 1 is exactly 10 s old and makes the new one
  // the fourth, so the controller gives up. At 11.5 it is 10.5 s old and dropped, leaving 2, 3 and
  // the new one: 3/3 again.
  const std::vector<Case> cases = {
      {"fourth change within the window", {1, 2, 3, 4}, {"1/3", "2/3", "3/3"}, true},
      {"oldest exactly ten seconds old still counts", {1, 2, 3, 11.0}, {"1/3", "2/3", "3/3"}, true},
      {"oldest dropped after ten and a half seconds", {1, 2, 3, 11.5}, {"1/3", "2/3", "3/3", "3/3"}, false},
      {"spread out", {1, 12, 23, 34}, {"1/3", "1/3", "1/3", "1/3"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    for (double t : c.changes) {
      rig.capture_until(t);
      rig.engine.stop();  // a configuration change stops the engine
      rig.engine.change_configuration();
      // Each change is handled before the next comes; otherwise they would fold into a single
      // rebuild.
      rig.drain();
    }
    std::vector<std::string> counts;
    for (const auto& line : rig.log()) {
      const std::string prefix = "configuration changed; rebuilding capture (";
      // Cuts off the prefix and the closing bracket, so "(1/3)" leaves "1/3".
      if (line.rfind(prefix, 0) == 0) counts.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
    EXPECT_EQ(counts, c.counts);
    // One start at the beginning and one per rebuild; the change that makes the controller give up
    // starts nothing.
    EXPECT_EQ(rig.engine.starts, 1 + static_cast<int>(c.counts.size()));
    auto frames = rig.frames_after([&](const auto& f) {
      // One "capture-started", then "configuration-changed" and "configuration-recovered" for each
      // rebuild. Giving up adds a diagnostic of its own, hence at least.
      return testing::count_kind(f, kDiagnostic) >= 1 + 2 * c.counts.size() &&
             (!c.gives_up || testing::has_frame(f, kError, "AEC_CONFIG_CHANGE_LOOP"));
    });
    size_t changed = 0, recovered = 0;
    for (const auto& f : frames) {
      changed += f.is(kDiagnostic, "configuration-changed");
      recovered += f.is(kDiagnostic, "configuration-recovered");
    }
    EXPECT_EQ(changed, c.counts.size());
    EXPECT_EQ(recovered, c.counts.size());
    EXPECT_EQ(testing::count_kind(frames, kReady), 1u);
    EXPECT_EQ(testing::has_frame(frames, kError, "AEC_CONFIG_CHANGE_LOOP"), c.gives_up);
    EXPECT_EQ(rig.engine.running(), !c.gives_up);
  }
}

TEST(Recovery, ChangesWhileOneIsPendingFoldIntoIt) {
  Rig rig;
  rig.start();
  std::promise<void> release;
  auto released = release.get_future().share();
  // Blocks the recovery queue before the changes come, so the first stays pending while the other
  // four arrive. The future is shared because the task takes a copy of it.
  rig.controller->recovery_queue().async([released] { released.wait(); });
  for (int i = 0; i < 5; ++i) rig.engine.change_configuration();
  release.set_value();
  rig.drain();
  // The first start and one rebuild for all five changes.
  EXPECT_EQ(rig.engine.starts, 2);
  rig.engine.change_configuration();  // pending is cleared afterwards
  rig.drain();
  EXPECT_EQ(rig.engine.starts, 3);
}

TEST(Recovery, AFailedRebuildIsFatalWithItsError) {
  Rig rig;
  rig.start();
  rig.engine.start_error = "device vanished";
  rig.engine.change_configuration();
  rig.drain();
  auto frames = rig.frames_with(kError, "AEC_CONFIG_RECOVERY_FAILED: device vanished");
  EXPECT_TRUE(testing::has_frame(frames, kDiagnostic, "fatal:AEC_CONFIG_RECOVERY_FAILED: device vanished"));
  EXPECT_FALSE(testing::has_frame(frames, kDiagnostic, "configuration-recovered"));
  // With the error cleared another rebuild would succeed and raise the count. It stays at 2, the
  // first start and the failed attempt, because nothing is rebuilt after a fatal failure.
  rig.engine.start_error.clear();
  rig.engine.change_configuration();
  rig.drain();
  EXPECT_EQ(rig.engine.starts, 2);
}

TEST(Start, FailuresComeBackAsTheirDescriptions) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"input voice processing", [](FakeEngine& e) { e.input_voice_processing_error = "no VP in"; }, "no VP in"},
      {"output voice processing", [](FakeEngine& e) { e.output_voice_processing_error = "no VP out"; }, "no VP out"},
      {"no converter", [](FakeEngine& e) { e.format = {48000, 0}; }, "failed to create PCM audio format"},
      {"engine start", [](FakeEngine& e) { e.start_error = "busy"; }, "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig.engine);
    auto started = rig.controller->start();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    // A failed start must not leave the watchdog ticking.
    EXPECT_EQ(rig.clock.live_tickers(), 0u);
  }
}

TEST(Start, SelectsTheNamedInputDeviceOrReportsWhyNot) {
  auto device = [](uint32_t id, const char* name, bool input) {
    AudioDevice d;
    d.id = id;
    // A null name leaves the device's name as it was constructed, so the list also holds an input
    // device without a given name.
    if (name) d.name = name;
    d.has_input = input;
    return d;
  };
  const std::vector<AudioDevice> devices = {
      device(1, "Speakers", false), device(2, nullptr, true),  device(3, "USB Mic", true),
      device(4, "USB Mic", true),   device(5, "Caf\xc3\xa9", true),
  };
  struct Case {
    std::string name;
    bool input_unit;
    int32_t status;
    std::vector<uint32_t> selected;
    std::string line;
  };
  // Only devices with an input count, case matters, and the first of two equal names wins, hence 3
  // and not 4. With status -50 the fake still records the attempt, but the controller carries on
  // with the default.
  const std::vector<Case> cases = {
      {"USB Mic", true, 0, {3}, "selected input device 'USB Mic'"},
      {"Speakers", true, 0, {}, "input device 'Speakers' not found; using system default"},
      {"usb mic", true, 0, {}, "input device 'usb mic' not found; using system default"},
      {"Cafe\xcc\x81", true, 0, {5}, "selected input device 'Cafe\xcc\x81'"},  // canonically equal
      {"USB Mic", false, 0, {}, "input device 'USB Mic' cannot be selected; using system default"},
      {"USB Mic", true, -50, {3}, "failed to select input device 'USB Mic' (OSStatus -50); using system default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Arguments arguments = default_arguments();
    arguments.inputDeviceName = c.name;
    Rig rig(arguments);
    rig.engine.device_list = devices;
    rig.engine.input_unit = c.input_unit;
    rig.engine.select_status = c.status;
    rig.start();
    EXPECT_EQ(rig.engine.selected, c.selected);
    EXPECT_TRUE(rig.logged(c.line));
    // Holds for every case: a device that can't be selected is reported but doesn't fail the
    // start.
    EXPECT_TRUE(rig.engine.running());
  }
}

TEST(Stop, RacingStopsGiveOneStoppedFrameAndExitAfterIt) {
  Rig rig;
  rig.start();
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds up the recovery queue, so the first stop can't finish its teardown while the others
  // arrive.
  rig.controller->recovery_queue().async([released] { released.wait(); });
  std::thread first([&] { rig.controller->stop_and_exit(0); });
  // Waiting for the frame makes it certain that the first stop has won before the other two begin.
  rig.frames_with(kDiagnostic, "stopped");  // the first stop waits on its teardown now
  std::thread second([&] { rig.controller->stop_and_exit(1); });
  std::thread third([&] { rig.controller->stop_and_exit(1); });
  release.set_value();
  first.join();
  second.join();
  third.join();
  // The later stops asked for status 1 but report the winner's 0.
  EXPECT_EQ(rig.exits, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(rig.stopped_logged_at_exit, (std::vector<bool>{true, true, true}));
  // End of file shows that the controller closed its write end, so no second "stopped" can follow
  // the frames counted below.
  ASSERT_TRUE(rig.upstream->wait_for_eof());
  auto frames = rig.upstream->frames();
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.is(kDiagnostic, "stopped"); }), 1);
  EXPECT_TRUE(frames.back().is(kDiagnostic, "stopped"));
  EXPECT_FALSE(rig.engine.running());
  EXPECT_FALSE(rig.engine.has_tap());
}

TEST(Stop, WakesTheReadLoopWhichClosesItsOwnDescriptor) {
  Rig rig;
  rig.start();
  std::promise<void> ended;
  auto loop_ended = ended.get_future();
  rig.downstream_loop = std::thread([&] {
    rig.controller->run_downstream_loop();
    ended.set_value();
  });
  ASSERT_EQ(::write(rig.down[1], "\x01\x02", 2), 2);
  // A scheduled buffer proves that the loop is running and has finished its first read.
  for (int i = 0; i < 20000 && rig.engine.scheduled.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop waits in its read now; the stop must not close that descriptor
  // under it, but wake it so it ends and closes it.
  EXPECT_EQ(rig.controller->stop(0), 0);
  ASSERT_EQ(loop_ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The write fails only once the read end is closed, which shows that the loop closed it on its
  // way out.
  EXPECT_EQ(::write(rig.down[1], "\x03\x04", 2), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(rig.exits.empty());  // the stopper ends the process, not the loop
  rig.frames_with(kDiagnostic, "stopped");
}

TEST(Stop, FromTheRecoveryQueueTearsDownInline) {
  Rig rig;
  rig.start();
  int status = -1;
  // Here stop() runs on the very queue that otherwise does the teardown. Waiting for that queue
  // from inside it would never end, so the teardown has to run in place.
  rig.controller->recovery_queue().sync([&] { status = rig.controller->stop(1); });
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(rig.engine.running());
  rig.frames_with(kDiagnostic, "stopped");
  rig.engine.change_configuration();
  rig.controller->schedule_configuration_recovery();
  rig.drain();
  // Neither the engine's change nor the direct request may start a stopped engine again.
  EXPECT_EQ(rig.engine.starts, 1);
}

TEST(Stop, AGoneReaderEndsTheProgramWithStatusZero) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> write;
  };
  // The broken pipe is noticed by whichever thread writes next, and each case puts that write in a
  // different place. On the recovery queue it also means stopping from within that queue.
  const std::vector<Case> cases = {
      {"from the capture thread", [](Rig& rig) { rig.capture(); }},
      {"from another thread", [](Rig& rig) { rig.controller->write_text_frame(OutputFrameKind::diagnostic, "x"); }},
      {"from the recovery queue", [](Rig& rig) {
         rig.engine.change_configuration();
         rig.drain();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.start();
    rig.upstream->close_reader();
    c.write(rig);
    ASSERT_TRUE(rig.wait_exits(1));
    EXPECT_EQ(rig.exits, std::vector<int>{0});
    // The printed line is checked, not the frame, as nobody is left to read one.
    EXPECT_TRUE(rig.logged("stopped"));
    EXPECT_FALSE(rig.engine.running());
  }
}

}  // namespace
}  // namespace echotap
