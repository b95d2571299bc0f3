// The echotap program itself on the simulated engine, over real named pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "support.h"

namespace echotap::testing {
namespace {

// Compared with the whole of standard error, so an extra line fails the test as well.
const std::string kUsageLine =
    "echotap: usage: echotap --upstream-fifo <path> --downstream-fifo <path> [--input-device <name>]\n";

// Runs one program with its standard input held open by the test and its standard error gathered
// by a thread. The mutex covers just the gathered text; the process state has no lock, so one test
// thread should make the calls.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], err[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child inherited the write end
    // of its own standard input, close_stdin() would never give it an end of file. The copies made
    // by dup2 below do not carry the flag.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> environment = env;
    for (char** e = environ; *e; ++e) {
      // Settings left in the developer's own shell are filtered out, so the program sees just the
      // ECHOTAP_ variables that the test passes.
      if (std::string(*e).rfind("ECHOTAP_", 0) != 0) environment.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    // These arrays point into the strings of `args` and `environment`, so neither may change until
    // posix_spawn has returned. Both arrays need the closing null pointer.
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    // The child has its own copies by now. The parent must drop its write end of the error pipe,
    // or the reader thread would wait forever for an end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(err[1]);
    stdin_ = in[1];
    // Reading all the time also keeps the child from blocking on a full error pipe while the test
    // is busy elsewhere.
    stderr_reader_ = std::thread([this, fd = err[0]] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        stderr_.append(buffer, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  // The join comes last because the thread ends at the end of file, which needs the child gone. A
  // child that nobody waited for is killed and then reaped by wait(), leaving no zombie.
  ~Child() {
    close_stdin();
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }

  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    ASSERT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Can be called twice: the -1 keeps the destructor from closing a descriptor number that may
  // have been reused.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The raw wait status; the child is killed if it has not ended in time.
  int wait() {
    // A process can be reaped once, so later calls answer from the stored status.
    if (reaped_) return status_;
    // 4000 tries of 5 ms allow about 20 seconds.
    for (int i = 0; i < 4000; ++i) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "echotap did not end";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    return status_;
  }
  // A death by signal comes back negative, -15 for SIGTERM, and so cannot be mistaken for an exit
  // code from 0 to 255.
  int exit_code() {
    const int status = wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  std::string err() {
    // After the child has been reaped, joining makes sure its last lines have been read. Before
    // that, the result is a snapshot that may still grow, so tests call exit_code() first when
    // they compare the full text.
    if (reaped_ && stderr_reader_.joinable()) stderr_reader_.join();
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  // Searches everything gathered so far, so text that arrived before the call also counts.
  bool wait_err(const std::string& text) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stderr_.find(text) != std::string::npos; });
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string stderr_;
  std::thread stderr_reader_;
};

// echotap started on two fresh 0600 pipes in a private folder, both ends opened
// as the shell opens them: upstream for reading first.
struct Session {
  // Declared first because the paths below are built from it, and so destroyed last, after the
  // child and the collector that use its files.
  TempDir dir;
  std::string up = (dir / "voice-aec-upstream.fifo").string();
  std::string down = (dir / "voice-aec-downstream.fifo").string();
  std::string playback = (dir / "played.raw").string();
  std::unique_ptr<Child> child;
  std::unique_ptr<FrameCollector> upstream;
  int downstream = -1;

  // SIGPIPE is ignored so that a write to a pipe without a reader returns an error for an
  // assertion to report, instead of ending the test process.
  explicit Session(std::vector<std::string> env, std::vector<std::string> extra_args = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::mkfifo(up.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(down.c_str(), 0600), 0);
    env.push_back("ECHOTAP_ENGINE=sim");
    env.push_back("ECHOTAP_SIM_PLAYBACK_FILE=" + playback);
    std::vector<std::string> args = {ECHOTAP_PROGRAM, "--upstream-fifo", up, "--downstream-fifo", down};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    child = std::make_unique<Child>(args, env);
    // A non-blocking open for reading succeeds at once, without waiting for a writer.
    upstream = std::make_unique<FrameCollector>(::open(up.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // A non-blocking open for writing fails until the other side has the pipe open for reading, so
    // it is retried for about 20 seconds while the child gets there.
    for (int i = 0; i < 4000 && downstream < 0; ++i) {
      downstream = ::open(down.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (downstream < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The flags are cleared next, making the descriptor blocking again, so that play() waits for
    // room in the pipe instead of writing a part.
    EXPECT_GE(downstream, 0);
    ::fcntl(downstream, F_SETFL, 0);
  }
  // The child goes before the upstream collector, so its pipe still has a reader until the process
  // has ended.
  ~Session() {
    close_downstream();
    child.reset();
    upstream.reset();
  }
  void close_downstream() {
    if (downstream >= 0) ::close(downstream);
    downstream = -1;
  }
  void play(const std::vector<uint8_t>& pcm) {
    ASSERT_EQ(::write(downstream, pcm.data(), pcm.size()), static_cast<ssize_t>(pcm.size()));
  }
  // The result is a fresh snapshot and can hold frames that came after the awaited one. A timeout
  // is recorded as a failure, yet the caller still gets the frames.
  std::vector<Frame> wait_frame(uint8_t kind, const std::string& text) {
    EXPECT_TRUE(upstream->wait_for([&](const auto& f) { return has_frame(f, kind, text); }))
        << "no frame " << int(kind) << " '" << text << "'";
    return upstream->frames();
  }
  // Reads the whole file again on each call; a file that does not exist yet gives an empty vector.
  std::vector<uint8_t> played() {
    std::ifstream in(playback, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool wait_played(const std::function<bool(const std::vector<uint8_t>&)>& done) {
    for (int i = 0; i < 4000; ++i) {
      if (done(played())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// Writes the low byte first: -1234 is 0xFB2E and becomes 2E FB. The result has two bytes per
// sample.
std::vector<uint8_t> pcm_of(size_t samples, int16_t value) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < samples; ++i) {
    out.push_back(static_cast<uint8_t>(value & 0xff));
    out.push_back(static_cast<uint8_t>((static_cast<uint16_t>(value) >> 8) & 0xff));
  }
  return out;
}

// An empty payload also counts as silent, so a test that needs real buffers of zeros must check
// the size too.
bool silent(const Frame& f) {
  return std::all_of(f.payload.begin(), f.payload.end(), [](uint8_t b) { return b == 0; });
}

// Covers no options, a missing second pipe, an option without its value, an unknown option, and a
// device without pipes.
TEST(Program, BadCommandLinesPrintTheUsageAndExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--upstream-fifo", "/tmp/u"},
      {"--upstream-fifo", "/tmp/u", "--downstream-fifo"},
      {"--upstream-fifo", "/tmp/u", "--downstream-fifo", "/tmp/d", "--loud", "yes"},
      {"--input-device", "Mic"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> args = {ECHOTAP_PROGRAM};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(args.size());
    Child child(args, {"ECHOTAP_ENGINE=sim"});
    // Asking for the exit code first reaps the child, which lets err() return the complete text.
    EXPECT_EQ(child.exit_code(), 2);
    EXPECT_EQ(child.err(), kUsageLine);
  }
}

// Both options name the same missing path, so the expected message does not depend on which pipe
// is opened first.
TEST(Program, APipeThatCannotBeOpenedExitsWithOne) {
  TempDir dir;
  const std::string missing = (dir / "absent.fifo").string();
  Child child({ECHOTAP_PROGRAM, "--upstream-fifo", missing, "--downstream-fifo", missing}, {"ECHOTAP_ENGINE=sim"});
  EXPECT_EQ(child.exit_code(), 1);
  EXPECT_EQ(child.err(), "echotap: failed to open FIFO: " + missing + "\n");
}

// Nobody opens the other end of either pipe, so the program cannot get past its first open.
TEST(Program, WaitsForItsReaderAndStillYieldsToSigterm) {
  TempDir dir;
  const std::string up = (dir / "up.fifo").string(), down = (dir / "down.fifo").string();
  ASSERT_EQ(::mkfifo(up.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(down.c_str(), 0600), 0);
  Child child({ECHOTAP_PROGRAM, "--upstream-fifo", up, "--downstream-fifo", down}, {"ECHOTAP_ENGINE=sim"});
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid(), &status, WNOHANG), 0);  // waiting in its open
  ::kill(child.pid(), SIGTERM);
  // Ended by the signal itself, with nothing printed, unlike a running session, where SIGTERM
  // leads to an orderly stop and exit code 0.
  EXPECT_EQ(child.exit_code(), -SIGTERM);
  EXPECT_EQ(child.err(), "");
}

// One session goes through capture, playback and the commands in turn, so later steps compare with
// counts taken just before them. The spaces around the device name must be gone in the message
// checked below.
TEST(Program, CapturesPlaysAndObeysCommands) {
  Session s({"ECHOTAP_SIM_INPUT=tone:440:0.5", "ECHOTAP_SIM_DEVICES=out:Speakers;USB Mic"},
            {"--input-device", " USB Mic "});
  s.upstream->wait_for([](const auto& f) { return count_kind(f, kAudio) >= 40 && count_kind(f, kLevels) >= 4; });
  auto frames = s.upstream->frames();
  ASSERT_GE(frames.size(), 3u);
  // These three frames open the stream in this order: the engine runs before "ready" goes out, and
  // capture is announced after it.
  EXPECT_TRUE(frames[0].is(kDiagnostic, "engine-started"));
  EXPECT_TRUE(frames[1].is(kReady, "ready"));
  EXPECT_TRUE(frames[2].is(kDiagnostic, "capture-started"));
  EXPECT_EQ(count_kind(frames, kReady), 1u);

  // 16 kHz mono: the 440 Hz tone keeps its pitch and 1024 frames at 48 kHz
  // become about 341 samples.
  std::vector<int16_t> audio;
  size_t buffers = 0;
  for (const auto& f : frames) {
    if (f.kind == kLevels) {
      EXPECT_EQ(f.payload.size(), 8u);
      // The first level is the root mean square of the input. For a sine of amplitude 0.5 that is
      // 0.5 / √2, about 0.354.
      EXPECT_NEAR(f.levels().first, 0.5 / std::sqrt(2.0), 0.03);
    }
    if (f.kind != kAudio) continue;
    ++buffers;
    const auto samples = f.samples();
    audio.insert(audio.end(), samples.begin(), samples.end());
  }
  EXPECT_NEAR(static_cast<double>(audio.size()) / static_cast<double>(buffers), 1024 / 3.0, 3.0);
  int crossings = 0;
  // A sine rises through zero once per period. 40 buffers hold about 13,650 samples, or 0.85 s at
  // 16 kHz, giving some 375 crossings; one more or less shifts the result by about 1.2 Hz, well
  // inside the 6 Hz allowed.
  for (size_t i = 1; i < audio.size(); ++i) crossings += audio[i - 1] < 0 && audio[i] >= 0;
  EXPECT_NEAR(crossings * 16000.0 / static_cast<double>(audio.size()), 440.0, 6.0);
  EXPECT_TRUE(s.child->wait_err("echotap: selected input device 'USB Mic'\n"));

  // Playback written downstream comes out of the player unchanged, in order,
  // even when a write splits a sample.
  std::vector<uint8_t> speech;
  // 4801 bytes are 2400 samples and one half, which the single byte sent next completes. The
  // stepping pattern makes lost or swapped bytes visible.
  for (int i = 0; i < 4801; ++i) speech.push_back(static_cast<uint8_t>(i * 13));
  s.play({speech.begin(), speech.begin() + 4801});
  s.play({0x5a});
  speech.push_back(0x5a);
  // Waits for at least the full length, then compares exactly, so surplus bytes would fail too.
  EXPECT_TRUE(s.wait_played([&](const auto& p) { return p.size() >= speech.size(); }));
  EXPECT_EQ(s.played(), speech);

  // The leading spaces check that a command is trimmed before it is matched.
  s.child->send("  mute\n");
  const size_t before_mute = s.upstream->frames().size();
  s.upstream->wait_for([&](const auto& f) {
    // Asking for more than 20 further frames leaves time for audio captured before the command to
    // pass through.
    return f.size() > before_mute + 20 && f.back().kind == kAudio && silent(f.back());
  });
  frames = s.upstream->frames();
  ASSERT_TRUE(silent(frames.back()));
  // Muting replaces the samples but keeps the stream going: about 341 samples of two bytes are
  // some 682 bytes.
  EXPECT_GT(frames.back().payload.size(), 600u);
  s.upstream->wait_for([](const auto& f) { return f.back().kind == kLevels; });
  EXPECT_EQ(s.upstream->frames().back().levels().first, 0.0f);
  s.child->send("unmute\n");
  s.upstream->wait_for([](const auto& f) { return f.back().kind == kAudio && !silent(f.back()); });

  // "clear" drops what is queued; what follows plays at once.
  const size_t already = s.played().size();
  // 48,000 samples make 96,000 bytes, enough for a good part to be queued still when "clear"
  // arrives.
  const auto long_speech = pcm_of(24000 * 2, 3000);
  s.play(long_speech);
  // More than 960 new bytes in the file show that this speech has started to play.
  EXPECT_TRUE(s.wait_played([&](const auto& p) { return p.size() > already + 960; }));
  // The root mean square of a constant signal is its own size, here 3000 / 32768 or about 0.0916.
  const float speech_level = 3000.0f / 32768.0f;
  EXPECT_TRUE(s.upstream->wait_for([&](const auto& f) {
    return f.back().kind == kLevels && std::abs(f.back().levels().second - speech_level) < 1e-4f;
  }));
  // Taken before the command is sent, so a zero level reported earlier cannot satisfy the wait.
  const size_t before_clear = s.upstream->frames().size();
  s.child->send("clear\n");
  // The playback level drops to 0 at once, long before the queue would have ended.
  EXPECT_TRUE(s.upstream->wait_for([&](const auto& f) {
    return f.size() > before_clear && f.back().kind == kLevels && f.back().levels().second == 0.0f;
  }));
  const auto marker = pcm_of(480, -1234);
  s.play(marker);
  EXPECT_TRUE(s.wait_played([&](const auto& p) {
    // The size is tested first, as otherwise the subtraction would point before the start of a
    // short file.
    return p.size() >= marker.size() && std::equal(marker.begin(), marker.end(), p.end() - static_cast<std::ptrdiff_t>(marker.size()));
  }));
  // Less came out than was written, which shows that "clear" dropped part of the speech.
  EXPECT_LT(s.played().size(), already + long_speech.size() + marker.size());

  // Commands are case-sensitive, and an unknown one is reported without ending the program.
  s.child->send("MUTE\n");
  EXPECT_TRUE(s.child->wait_err("echotap: ignored unknown command 'MUTE'\n"));
  s.child->close_stdin();
  EXPECT_EQ(s.child->exit_code(), 0);
  ASSERT_TRUE(s.upstream->wait_for_eof());
  EXPECT_TRUE(s.upstream->frames().back().is(kDiagnostic, "stopped"));
  const std::string err = s.child->err();
  EXPECT_NE(err.find("echotap: input 1ch@48000Hz channelMap=[0]\n"), std::string::npos);
  EXPECT_NE(err.find("echotap: engine started; waiting for first capture frame\n"), std::string::npos);
  EXPECT_NE(err.find("echotap: capturing (first upstream frame produced)\n"), std::string::npos);
  EXPECT_TRUE(err.ends_with("echotap: stopped\n")) << err;
}

TEST(Program, EveryWayOfEndingStopsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Session&)> end;
    // False where the test itself closed the reading end and has no pipe left to check.
    bool stopped_frame_read;
  };
  const std::vector<Case> cases = {
      {"end of standard input", [](Session& s) { s.child->close_stdin(); }, true},
      {"SIGTERM", [](Session& s) { ::kill(s.child->pid(), SIGTERM); }, true},
      {"SIGINT", [](Session& s) { ::kill(s.child->pid(), SIGINT); }, true},
      {"end of the downstream pipe", [](Session& s) { s.close_downstream(); }, true},
      {"upstream reader gone", [](Session& s) { s.upstream->close_reader(); }, false},
      {"SIGTERM racing end of input", [](Session& s) {
         ::kill(s.child->pid(), SIGTERM);
         // Three reasons to stop arrive almost together; the count at the end of the loop checks
         // that they still give a single "stopped" frame.
         s.child->close_stdin();
         s.close_downstream();
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s({});
    // Waiting for "ready" makes sure that the ending meets a running program and not one still
    // starting.
    s.wait_frame(kReady, "ready");
    c.end(s);
    EXPECT_EQ(s.child->exit_code(), 0);
    const std::string err = s.child->err();
    EXPECT_TRUE(err.ends_with("echotap: stopped\n")) << err;
    if (!c.stopped_frame_read) continue;
    ASSERT_TRUE(s.upstream->wait_for_eof());
    const auto frames = s.upstream->frames();
    EXPECT_TRUE(frames.back().is(kDiagnostic, "stopped"));
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.is(kDiagnostic, "stopped"); }), 1);
  }
}

TEST(Program, AParentThatStopsReadingCanStillStopItInTime) {
  // Each engine second passes in a tenth of a real one.
  Session s({"ECHOTAP_SIM_TIME_SCALE=10"});
  s.wait_frame(kReady, "ready");
  s.upstream->pause();
  // Wait until the pipe is full: capture is then held up by the parent.
  int fd = ::open(s.up.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a second reader, never reading
  // This descriptor is there to ask the pipe for its size and fill level, which takes no bytes out
  // of it.
  ASSERT_GE(fd, 0);
  // (The pipe fills in pages: it counts as full once it stops growing.)
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  int last = -1;
  for (int i = 0; i < 400; ++i) {
    int queued = 0;
    ::ioctl(fd, FIONREAD, &queued);
    // Unchanged since the look 100 ms earlier and at least half full, so the writer is being held
    // up.
    if (queued >= capacity / 2 && queued == last) break;
    last = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Well past the stall limit of engine time while the pipe stays full.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(s.child->pid(), SIGTERM);
  // The 1.5 s slept above at scale 10 stand for 15 seconds of engine time with the pipe blocked.
  EXPECT_EQ(s.child->exit_code(), 0);  // within the wait's bound, not killed
  ::close(fd);
  // Bytes left in the pipe outlive the program while a reader has it open, so the collector can
  // still drain them and then meet the end of file.
  s.upstream->resume();
  ASSERT_TRUE(s.upstream->wait_for_eof());
  const std::string err = s.child->err();
  EXPECT_EQ(err.find("fatal"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("echotap: stopped\n")) << err;
  // Capture held up by a slow reader must not be taken for an engine that delivers nothing.
  EXPECT_FALSE(has_frame(s.upstream->frames(), kError, "AEC_CAPTURE_STALLED"));
  EXPECT_EQ(s.upstream->partial_bytes(), 0u);  // only whole frames on the pipe
}

// The script stops capture at 0.5 s of engine time. The fatal report does not end the process: it
// goes on reading its inputs until SIGTERM, and then exits with 0.
TEST(Program, ACaptureStallIsReportedAndTheProgramWaitsToBeStopped) {
  Session s({"ECHOTAP_SIM_SCRIPT=0.5:stall", "ECHOTAP_SIM_TIME_SCALE=10"});
  auto frames = s.wait_frame(kError, "AEC_CAPTURE_STALLED");
  const auto t = texts(frames);
  ASSERT_GE(t.size(), 2u);
  // Texts carry their frame kind as a prefix. The diagnostic comes just before the error frame,
  // which is the last one here.
  EXPECT_EQ(t[t.size() - 2], "5:fatal:AEC_CAPTURE_STALLED");
  EXPECT_TRUE(s.child->wait_err("echotap: fatal AEC_CAPTURE_STALLED\n"));
  s.play(pcm_of(2400, 100));  // still read, not played
  s.child->send("clear\n");
  ::kill(s.child->pid(), SIGTERM);
  EXPECT_EQ(s.child->exit_code(), 0);
  ASSERT_TRUE(s.upstream->wait_for_eof());
  frames = s.upstream->frames();
  EXPECT_TRUE(frames.back().is(kDiagnostic, "stopped"));
  // Nothing may come between the error and "stopped", although playback and a command were sent in
  // the meantime.
  EXPECT_EQ(frames[frames.size() - 2].kind, kError);
}

// What a recovery sends, after the start's own frames and before "stopped".
std::vector<std::string> recovery_texts(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const std::string& t : texts(frames)) {
    if (t != "5:engine-started" && t != "3:ready" && t != "5:capture-started" && t != "5:stopped") out.push_back(t);
  }
  return out;
}

size_t audio_after(const std::vector<Frame>& frames, const std::string& text) {
  // The size of the list stands for "not found", which gives 0. The loop has no early exit, so
  // with repeated texts the count starts at the last match.
  size_t at = frames.size();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].kind != kAudio && frames[i].text() == text) at = i;
  }
  return at == frames.size() ? 0 : count_kind({frames.begin() + static_cast<std::ptrdiff_t>(at), frames.end()}, kAudio);
}

// Configuration changes and stalls scripted on the simulated engine, each
// case ended by SIGTERM once its last frame is out. The time scale lets the
// engine's seconds pass faster; the margins that matter (0.5 s of the
// 10 s window) stay wide in real time.
TEST(Program, RecoversFromConfigurationChangesUntilItMustGiveUp) {
  const std::string changed = "5:configuration-changed", recovered = "5:configuration-recovered";
  const std::string rebuilt = "echotap: configuration recovery restarted engine\n";
  auto count = [](int n) { return "echotap: configuration changed; rebuilding capture (" + std::to_string(n) + "/3)\n"; };
  // `frames` must match the recovery frames exactly, while `lines` must appear in order but may
  // have other lines between them.
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> frames;  // recovery frames, in order
    std::vector<std::string> lines;   // standard-error lines, in order
    bool runs_on;                     // capture goes on after the last of them
  };
  // The count covers a sliding ten-second window. With changes at 1, 2, 3 and 11.5 s, the last
  // window reaches back to 1.5 s, so the first has dropped out and the message says 3/3 again.
  // With four inside one second, the fourth is fatal and sends no "configuration-changed". Adding
  // a device counts as a change too.
  const std::vector<Case> cases = {
      {"one change, then running on",
       {"ECHOTAP_SIM_SCRIPT=1:config-change", "ECHOTAP_SIM_TIME_SCALE=5"},
       {changed, recovered},
       {count(1), rebuilt},
       true},
      {"three recoveries, then a fourth change within ten seconds",
       {"ECHOTAP_SIM_SCRIPT=0.25:config-change;0.5:config-change;0.75:device-add:Headset;1.0:config-change"},
       {changed, recovered, changed, recovered, changed, recovered, "5:fatal:AEC_CONFIG_CHANGE_LOOP",
        "4:AEC_CONFIG_CHANGE_LOOP"},
       {count(1), count(2), count(3), "echotap: fatal AEC_CONFIG_CHANGE_LOOP\n"},
       false},
      {"a change 10.5 s after the first of three",
       {"ECHOTAP_SIM_SCRIPT=1:config-change;2:config-change;3:config-change;11.5:config-change",
        "ECHOTAP_SIM_TIME_SCALE=2"},
       {changed, recovered, changed, recovered, changed, recovered, changed, recovered},
       {count(1), rebuilt, count(2), rebuilt, count(3), rebuilt, count(3), rebuilt},
       true},
      {"a stall after a recovery",
       {"ECHOTAP_SIM_SCRIPT=1:config-change;2:stall", "ECHOTAP_SIM_TIME_SCALE=5"},
       {changed, recovered, "5:fatal:AEC_CAPTURE_STALLED", "4:AEC_CAPTURE_STALLED"},
       {count(1), rebuilt, "echotap: fatal AEC_CAPTURE_STALLED\n"},
       false},
      {"a rebuild that cannot start the engine",
       {"ECHOTAP_SIM_SCRIPT=1:fail-start;1.5:config-change", "ECHOTAP_SIM_TIME_SCALE=5"},
       {changed, "5:fatal:AEC_CONFIG_RECOVERY_FAILED: the simulated engine could not start",
        "4:AEC_CONFIG_RECOVERY_FAILED: the simulated engine could not start"},
       {count(1), "echotap: fatal AEC_CONFIG_RECOVERY_FAILED: the simulated engine could not start\n"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.env);
    // Cuts the two characters of the kind prefix, such as "5:", because audio_after() compares
    // bare frame texts.
    const std::string last = c.frames.back().substr(2);
    // Running on means well over a second of engine time of capture after
    // the last recovery (150 buffers of 1024 frames at 48 kHz).
    EXPECT_TRUE(s.upstream->wait_for([&](const auto& f) {
      // 150 buffers are 153,600 frames, or 3.2 s at 48 kHz.
      return recovery_texts(f).size() >= c.frames.size() && (!c.runs_on || audio_after(f, last) >= 150);
    })) << ::testing::PrintToString(recovery_texts(s.upstream->frames()));
    ::kill(s.child->pid(), SIGTERM);
    EXPECT_EQ(s.child->exit_code(), 0);
    ASSERT_TRUE(s.upstream->wait_for_eof());
    const auto frames = s.upstream->frames();
    // The wait above accepts more frames than expected; this comparison after the exit does not.
    EXPECT_EQ(recovery_texts(frames), c.frames);
    EXPECT_TRUE(frames.back().is(kDiagnostic, "stopped"));
    // A recovery must not announce "ready" a second time.
    EXPECT_EQ(count_kind(frames, kReady), 1u);
    if (!c.runs_on) {
      EXPECT_EQ(audio_after(frames, last), 0u);  // no capture after the fatal report
    }
    const std::string err = s.child->err();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = err.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << " in order in\n" << err;
      // Moving past the match makes a line that is listed twice, as count(3) is, appear twice in
      // the output.
      at += line.size();
    }
    if (c.runs_on) {
      EXPECT_EQ(err.find("fatal"), std::string::npos) << err;
    }
    EXPECT_TRUE(err.ends_with("echotap: stopped\n")) << err;
  }
}

// A start that fails ends the program by itself, without a signal. "ready" is never sent, but
// "stopped" still closes the stream, and the exit code is 1 where a requested stop gives 0.
TEST(Program, AFailedStartSendsItsErrorThenStopsWithOne) {
  Session s({"ECHOTAP_SIM_FAIL=input-voice-processing"});
  ASSERT_TRUE(s.upstream->wait_for_eof());
  const auto t = texts(s.upstream->frames());
  EXPECT_EQ(t, (std::vector<std::string>{"4:voice processing is unavailable on the input node", "5:stopped"}));
  EXPECT_EQ(s.child->exit_code(), 1);
  EXPECT_EQ(s.child->err(),
            "echotap: failed to start: voice processing is unavailable on the input node\necho"
            "tap: stopped\n");
}

}  // namespace
}  // namespace echotap::testing
