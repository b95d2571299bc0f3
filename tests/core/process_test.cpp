/*
 * Starts real children through core::spawn, mostly a fixture program whose first argument picks
 * what it does, and checks what they print, what they inherit and how they end. Tests that read
 * captured output drain it to its end before they wait for the child. The last tests check status
 * texts, program paths and thread names without starting one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/process.h"
#include "core/program_paths.h"
#include "core/runner.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::fixture_bin;
using testing_support::read_file;
using testing_support::TempDir;

std::string read_all(core::UniqueFd fd) {
  // The captured end is non-blocking; wait for the end of file.
  std::string out;
  for (;;) {
    // A false from drain_fd ends the loop; after a true more may come, so the loop sleeps a
    // millisecond rather than spin.
    if (!core::drain_fd(fd.get(), out)) return out;
    ::usleep(1000);
  }
}

core::SpawnOptions probe(std::vector<std::string> args) {
  core::SpawnOptions o;
  o.program = fixture_bin("probe").string();
  o.args = std::move(args);
  o.stdout_mode = core::OutputMode::Capture;
  return o;
}

TEST(Spawn, ExplicitEnvironmentAndWorkingFolder) {
  TempDir dir;
  core::ScopedEnv env;
  env.set("WENDLE_INHERITED", "from-parent");
  auto block = core::EnvBlock::inherit();
  ASSERT_EQ(block.get("WENDLE_INHERITED"), "from-parent");
  // The block was just seen to hold WENDLE_INHERITED, so an <unset> from the child means the
  // removal took effect, not that the name was never inherited.
  block.set("WENDLE_ADDED", "yes").unset("WENDLE_INHERITED");

  struct Case {
    const char* variable;
    const char* expected;
  };
  for (const Case c : {Case{"WENDLE_ADDED", "yes"}, Case{"WENDLE_INHERITED", "<unset>"}}) {
    auto o = probe({"env", c.variable});
    o.env = block;
    auto child = core::spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ(read_all(child->take_stdout()), c.expected);
    EXPECT_TRUE(child->wait()->success());
  }

  auto o = probe({"pwd"});
  o.cwd = dir.path();
  auto child = core::spawn(o);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(read_all(child->take_stdout()), dir.path().string() + "\n");
  (void)child->wait();
}

TEST(Spawn, StdinPipeCarriesDataAndItsEndStopsTheChild) {
  auto o = probe({"cat"});
  o.stdin_mode = core::StdinMode::Pipe;
  auto child = core::spawn(o);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->write_stdin("KEELWORK_ENV_ASSIST_BRIDGE url token\n").has_value());
  // The child copies until its input ends, so this must come before read_all, which would
  // otherwise wait for ever.
  child->close_stdin();
  EXPECT_FALSE(child->write_stdin("x").has_value());
  EXPECT_EQ(read_all(child->take_stdout()), "KEELWORK_ENV_ASSIST_BRIDGE url token\n");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->describe(), "exit status: 0");
}

TEST(Spawn, BothStreamsAppendToOneFile) {
  TempDir dir;
  const auto log = dir / "webserver-stdio.log";
  // The line already there shows that the streams append: opening with truncation would lose it.
  testing_support::write_file(log, "earlier\n");
  auto o = probe({"print", "out\n", "err\n", "0"});
  o.stdout_mode = core::OutputMode::AppendFile;
  o.stderr_mode = core::OutputMode::AppendFile;
  o.output_file = log;
  auto child = core::spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->wait()->success());
  EXPECT_EQ(read_file(log), "earlier\nout\nerr\n");
}

// A descriptor the shell holds, even one opened without close-on-exec,
// never reaches a child; nor does the ignored SIGPIPE or a blocked mask.
TEST(Spawn, ChildGetsOnlyStandardStreamsAndDefaultSignals) {
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // F_DUPFD takes the lowest free number from 57 up and leaves close-on-exec off the copy. It must
  // be exactly 57, the number searched for in the child's list.
  const int leaked = ::fcntl(null_fd, F_DUPFD, 57);  // deliberately inheritable
  ::close(null_fd);
  ASSERT_EQ(leaked, 57);
  // An ignored signal and a blocked mask both pass through exec unless they are reset, so the
  // parent takes on one of each first.
  core::ignore_sigpipe();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);

  auto fds = core::spawn(probe({"fds"}));
  auto sig = core::spawn(probe({"sigstate"}));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Checked only once the mask is restored: a failed ASSERT returns at once and would leave
  // SIGTERM blocked for later tests.
  ASSERT_TRUE(fds.has_value());
  ASSERT_TRUE(sig.has_value());
  std::string fd_list = read_all(fds->take_stdout());
  std::string sig_state = read_all(sig->take_stdout());
  (void)fds->wait();
  (void)sig->wait();
  ::close(leaked);

  EXPECT_EQ(fd_list.find("\n57\n"), std::string::npos) << fd_list;
  EXPECT_NE(sig_state.find("SigBlk:\t0000000000000000"), std::string::npos) << sig_state;
  const auto ign = sig_state.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // The label with its tab is 8 characters, then come 16 hex digits. Signal n is bit n - 1, so
  // SIGPIPE, 13, is bit 12, or 0x1000.
  const auto ignored = std::stoull(sig_state.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << sig_state;
}

TEST(Child, WaitStatesAndSignals) {
  auto child = core::spawn(probe({"sleep", "30"}));
  ASSERT_TRUE(child.has_value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  // The outer result says whether asking worked; the optional inside is empty while the child
  // still runs.
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(child->send_signal(SIGKILL).has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
  // The handle remembers its status and never signals a reused pid.
  EXPECT_EQ(child->try_wait().value()->raw, status->raw);
  EXPECT_FALSE(child->send_signal(SIGTERM).has_value());
}

TEST(Child, ReapedElsewhereIsReportedAsNoChild) {
  auto child = core::spawn(probe({"print", "", "", "0"}));
  ASSERT_TRUE(child.has_value());
  int st = 0;
  // Reaping the child directly takes its status away from the handle, which must then report an
  // error and not make up an ending.
  ASSERT_EQ(::waitpid(child->pid(), &st, 0), child->pid());
  auto r = child->try_wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), core::ErrorKind::missing);
  EXPECT_FALSE(child->wait().has_value());
}

TEST(Spawn, MissingProgramIsAnError) {
  core::SpawnOptions o;
  o.program = "/nonexistent/node";
  // The failure to start comes back from spawn itself, not as a child that exits with a code.
  auto r = core::spawn(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "No such file or directory");
}

TEST(ExitStatus, DescribesEveryEnding) {
  struct Case {
    int raw;
    const char* text;
  };
  // Linux wait statuses keep the exit code in bits 8 to 15, the signal in the low seven and the
  // core dump flag in 0x80. So 1 << 8 is exit code 1, and SIGABRT | 0x80 is 134, signal 6 with a
  // core.
  const Case cases[] = {
      {0, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::ExitStatus{c.raw}.describe(), c.text);
}

TEST(ProgramPaths, OverridesAndStandInFolder) {
  EXPECT_EQ(core::program_path("swift"), "/usr/bin/swift");
  EXPECT_EQ(core::program_path("lsof"), "lsof");
  EXPECT_EQ(core::program_path("not-in-table"), "not-in-table");
  {
    core::ScopedProgramPath guard("lsof", "/tmp/stand-in/lsof");
    EXPECT_EQ(core::program_path("lsof"), "/tmp/stand-in/lsof");
  }
  EXPECT_EQ(core::program_path("lsof"), "lsof");

  core::ScopedEnv env;
  env.set("WENDLE_PROGRAM_DIR", fixture_bin("").string());
  // The program users run never turns the stand-in folder on.
  EXPECT_EQ(core::program_path("osascript"), "osascript");
  core::read_program_dir_from_environment();
  EXPECT_EQ(core::program_path("osascript"), fixture_bin("osascript").string());
  EXPECT_EQ(core::program_path("lsof"), "lsof");  // no stand-in there
  EXPECT_EQ(core::program_path("../bin/osascript"), "../bin/osascript");
  // Passing false turns the folder off although the variable is still set, so later tests get the
  // ordinary paths.
  core::read_program_dir_from_environment(false);
  EXPECT_EQ(core::program_path("osascript"), "osascript");
}

TEST(ThreadName, LongNamesAreCutToFifteenCharacters) {
  std::string name;
  std::thread t([&] {
    // Linux keeps 16 bytes for a thread name, the ending zero included, so 15 of these 24
    // characters remain. A thread of its own keeps the test's main thread from being renamed.
    core::set_current_thread_name("webserver-daemon-watcher");
    char buf[32] = {0};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    name = buf;
  });
  t.join();
  EXPECT_EQ(name, "webserver-daemo");
}

}  // namespace
