/*
 * Starts real child processes through the core runners and checks the text, status and timing that
 * come back. Most cases run the fixture program found by probe(), whose first argument selects its
 * behaviour. Time limits are tested on a FakeClock, whose time moves with the sleeps asked of it,
 * or on the real clock with wide bounds. Many tests end with expect_no_children(), which looks at
 * the whole test process, so a child left by one test can also fail a later one.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/runner.h"
#include "core/workers.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::fixture_bin;

std::string probe() { return fixture_bin("probe").string(); }

// No child of the test process is left behind, zombie or running.
void expect_no_children() {
  int status = 0;
  // Cleared first because waitpid leaves errno alone when it succeeds, and an old ECHILD would
  // then satisfy the second check.
  errno = 0;
  // With WNOHANG the call returns 0 while a child still runs and a pid when it reaps a zombie, so
  // only -1 with ECHILD means there is no child.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

struct OutcomeCase {
  const char* name;
  std::vector<std::string> args;
  bool success;
  std::string text;  // "{p}" stands for the program path
};

std::string expand(std::string text, const std::string& program) {
  // Replaces the first marker only, 3 being its length. A text without it comes back unchanged, so
  // each expected text can pass through here.
  if (auto pos = text.find("{p}"); pos != std::string::npos) text.replace(pos, 3, program);
  return text;
}

TEST(RunCommandWithTimeout, OutcomesOfProgramsThatEnd) {
  // U+3000 as its three UTF-8 bytes. A trim that knows only ASCII white space would leave them in
  // place.
  const std::string ideographic_space = "\xE3\x80\x80";
  // The arguments after "print" are the stdout text, the stderr text and the exit code. The
  // failing rows fix an order of fallback: trimmed stderr, then trimmed stdout when stderr is
  // blank, then a line built from the program path and its status. With "other" on stdout and " \n
  // message \n" on stderr, the error is "message".
  const std::vector<OutcomeCase> cases = {
      {"stdout trimmed, inner lines kept", {"print", " \n a\n\n b \t\n", "", "0"}, true, "a\n\n b"},
      {"unicode white space trimmed", {"print", ideographic_space + "x" + ideographic_space, "", "0"}, true, "x"},
      {"success ignores stderr", {"print", "", "warning only", "0"}, true, ""},
      {"invalid utf-8 output counts as empty", {"invalid-utf8"}, true, ""},
      {"stderr is the failure text", {"print", "other", " \n message \n", "2"}, false, "message"},
      {"stdout when stderr is blank", {"print", "  only out\n", " \n", "1"}, false, "only out"},
      {"status text when nothing written", {"print", "", "", "1"}, false, "{p} exited with status exit status: 1"},
      {"signal status text", {"self-signal", "TERM"}, false, "{p} exited with status signal: 15 (SIGTERM)"},
      {"arguments reach the program unchanged",
       {"args", "a b", "\"q\"", "$(echo no)", "*", ""},
       true,
       "[a b]\n[\"q\"]\n[$(echo no)]\n[*]\n[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core::run_command_with_timeout(probe(), c.args, 30);
    const std::string expected = expand(c.text, probe());
    if (c.success) {
      // ASSERT leaves the test on failure, so the line below does not read a value from a result
      // that holds an error.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, expected);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().text(), expected);
    }
  }
  expect_no_children();
}

TEST(RunCommandWithTimeout, MissingProgramFailsToRunAtOnce) {
  core::FakeClock clock;
  auto r = core::run_command_with_timeout("/nonexistent/wendle-probe", {}, 5, clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Failed to run /nonexistent/wendle-probe: No such file or directory");
  // A failed start is reported before the first poll, so no fake time may have passed.
  EXPECT_EQ(clock.sleep_count(), 0u);

  // A bare name gives the same wording as a path, with the name as the caller wrote it.
  auto by_name = core::run_command_with_timeout("wendle-no-such-program", {}, 5, clock);
  ASSERT_FALSE(by_name.has_value());
  EXPECT_EQ(by_name.error().text(), "Failed to run wendle-no-such-program: No such file or directory");
}

// Output far beyond a pipe's capacity is read while the program runs, so it
// ends on its own instead of blocking until the limit.
TEST(RunCommandWithTimeout, DrainsLargeOutputOnBothStreams) {
  // 1 << 20 is 1,048,576 bytes, sixteen times the 64 KiB that a Linux pipe holds by default.
  constexpr std::size_t kMiB = 1 << 20;
  auto out = core::run_command_with_timeout(probe(), {"flood", std::to_string(kMiB), "1", "0"}, 60);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->size(), kMiB);
  EXPECT_EQ(out->find_first_not_of('x'), std::string::npos);

  // The last two arguments are the stream and the exit code. This run floods stderr and exits with
  // 3, so the whole megabyte has to come back as the error text.
  auto err = core::run_command_with_timeout(probe(), {"flood", std::to_string(kMiB), "2", "3"}, 60);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text().size(), kMiB);
  expect_no_children();
}

TEST(RunCommandWithTimeout, KillsAndReapsAProgramAtItsLimit) {
  struct Case {
    std::uint64_t limit;
    std::chrono::milliseconds max_elapsed;
  };
  // With a limit of 2 the fake time must stop between 2000 and 2050 ms, at most one 50 ms poll
  // over. With a limit of 0 both bounds are 0, so the program is killed without any fake time
  // passing.
  for (const Case c : {Case{2, std::chrono::milliseconds(2050)}, Case{0, std::chrono::milliseconds(0)}}) {
    core::FakeClock clock;
    auto r = core::run_command_with_timeout(probe(), {"sleep", "60"}, c.limit, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), probe() + " timed out after " + std::to_string(c.limit) + "s");
    EXPECT_TRUE(r.error().is(core::ErrorKind::timed_out));
    EXPECT_GE(clock.elapsed(), std::chrono::seconds(c.limit));
    EXPECT_LE(clock.elapsed(), c.max_elapsed);
    expect_no_children();
  }
}

// A run that ends at its worker's stop: the shell's shutdown kills the
// program at once instead of joining the worker only at the program's limit;
// a run started once the stop was asked ends at once too, and one that does
// not ask to end at the stop runs to its end.
TEST(RunCommandWithTimeout, EndsAtTheWorkersStopWhenAsked) {
  struct Case {
    const char* what;
    bool timed;  // run_command_with_timeout, else run_to_completion
    bool end_at_stop;
  };
  for (const Case& c : {Case{"timed run", true, true}, Case{"run to completion", false, true},
                        Case{"timed run that does not ask", true, false}}) {
    SCOPED_TRACE(c.what);
    core::Workers owner;
    // Guards outcome, which the worker thread writes and the test thread reads.
    std::mutex mutex;
    std::optional<std::string> outcome;
    std::atomic<bool> started{false};
    auto run = [&] {
      // Set before the child is started, so the stop may come before or during the start. The
      // expected outcome is the same in both cases.
      started = true;
      // A program of 120 seconds outlasts the 60 that shutdown is given, so its worker can be
      // joined in time only if the program is killed. The run that does not ask sleeps for 1
      // second and ends by itself within that bound.
      const std::vector<std::string> args{"sleep", c.end_at_stop ? "120" : "1"};
      std::string got;
      if (c.timed) {
        auto r = core::run_command_with_timeout(probe(), args, 240, core::real_clock(),
                                                core::TimedRun{.end_at_worker_stop = c.end_at_stop});
        got = r ? "ok" : r.error().text();
      } else {
        core::RunOptions options;
        options.limit = std::chrono::minutes(4);
        options.end_at_worker_stop = c.end_at_stop;
        auto r = core::run_to_completion(probe(), args, options);
        // Here a killed program is still a result with a value, marked by timed_out, whereas the
        // timed run reports the kill as an error.
        got = !r ? r.error().text() : r->timed_out ? "killed" : "ended";
      }
      std::lock_guard lock(mutex);
      outcome = got;
    };
    ASSERT_TRUE(owner.start("runner", run));
    ASSERT_TRUE(testing_support::eventually([&] { return started.load(); }));
    const auto report = owner.shutdown(std::chrono::seconds(60));
    EXPECT_TRUE(report.left.empty()) << "joined within the bound";
    std::lock_guard lock(mutex);
    ASSERT_TRUE(outcome);
    if (!c.end_at_stop) {
      EXPECT_EQ(*outcome, "ok");
    } else if (c.timed) {
      // The stop is worded like the limit: the text names the full 240 seconds although far less
      // time has passed.
      EXPECT_EQ(*outcome, probe() + " timed out after 240s");
    } else {
      EXPECT_EQ(*outcome, "killed");
    }
    expect_no_children();
  }
  // Asked already when the run starts.
  core::Workers owner;
  std::atomic<bool> stop_seen{false};
  std::optional<std::string> late;
  // The worker waits for the stop before it starts its command, so the runner has to notice a stop
  // that is already set. Reacting only to a later request would let the program run for 120
  // seconds, past the shutdown's 60.
  ASSERT_TRUE(owner.start("late runner", [&](const core::StopToken& stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop_seen = true;
    auto r = core::run_command_with_timeout(probe(), {"sleep", "120"}, 240, core::real_clock(),
                                            core::TimedRun{.end_at_worker_stop = true});
    late = r ? "ok" : r.error().text();
  }));
  EXPECT_TRUE(owner.shutdown(std::chrono::seconds(60)).left.empty());
  // An empty left list means the worker was joined, so late can be read without a lock.
  ASSERT_TRUE(stop_seen && late);
  EXPECT_EQ(*late, probe() + " timed out after 240s");
  expect_no_children();
}

// A helper script that ignores SIGTERM and leaves a child of its own: at the
// limit the child goes too, instead of running on with its output held open.
TEST(RunCommandWithTimeout, AProgramKilledAtItsLimitTakesWhatItStartedWithIt) {
  testing_support::TempDir dir;
  const std::string pid_file = (dir.path() / "child.pid").string();
  // An ignored signal stays ignored across fork and exec, so the sleep ignores SIGTERM as well.
  // The pid is written to a temporary name and then renamed, so a kill midway cannot leave a
  // half-written pid file. The final wait keeps the shell alive until the limit.
  const std::string script = "trap '' TERM; sleep 1000 & echo $! > '" + pid_file + ".new'; mv '" + pid_file +
                             ".new' '" + pid_file + "'; wait";
  // The real clock is needed because the shell must have real time to start its child and write
  // the file.
  auto r = core::run_command_with_timeout("/bin/sh", {"-c", script}, 5, core::real_clock());
  ASSERT_FALSE(r.has_value());
  std::ifstream in(pid_file);
  pid_t child = 0;
  ASSERT_TRUE(in >> child) << "the script did not start its child within its limit";
  // Ended: gone, or a zombie for whoever adopted it to reap.
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The state letter follows the command name, which is in parentheses and may itself hold
    // spaces or parentheses, hence the search from the end. In "4321 (sleep) Z" the last ')' is at
    // index 11 and the state at 13.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  };
  // The sleep is a grandchild of the test, which waitpid does not report, so it is looked up by
  // pid under /proc.
  EXPECT_TRUE(testing_support::eventually(ended)) << "the script's child " << child << " is still running";
  // Keeps a failed run from leaving a process that sleeps for 1000 seconds.
  if (!ended()) ::kill(child, SIGKILL);
  expect_no_children();
}

TEST(RunCommandWithTimeout, PollsEveryFiftyMilliseconds) {
  core::FakeClock clock;
  (void)core::run_command_with_timeout(probe(), {"sleep", "60"}, 1, clock);
  // 1000 ms in steps of 50 ms makes 20 sleeps.
  EXPECT_EQ(clock.sleep_count(), 20u);
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(1000));
}

TEST(RunCommandWithTimeout, FakeClockWithRealPauseLetsAQuickProgramFinish) {
  core::FakeClock clock;
  // Without a real pause the fake 60 seconds could pass before the program has even started. They
  // hold 1200 polls of 50 ms, and 5 ms of real time at each gives the program about 6 seconds.
  clock.set_real_pause(std::chrono::milliseconds(5));
  std::vector<std::chrono::nanoseconds> seen;
  clock.set_sleep_hook([&](auto elapsed) { seen.push_back(elapsed); });
  auto r = core::run_command_with_timeout(probe(), {"print", "done", "", "0"}, 60, clock);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "done");
  ASSERT_EQ(seen.size(), clock.sleep_count());
  // The hook receives the total elapsed time after each sleep, so index 2 must hold 150 ms.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::chrono::milliseconds(50) * (i + 1));
}

TEST(RunToCompletion, FeedsInputAndCapturesBothStreams) {
  ::signal(SIGPIPE, SIG_DFL);  // a closed input must not end the caller either way
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int code;
    std::string out;
    std::string err;
  };
  // The second row shows that nothing is trimmed here. In the last row 4 << 20 is 4,194,304 bytes,
  // more than a pipe holds by default, so the program exits with input still unwritten. The broken
  // pipe must change neither its output nor its status.
  const std::vector<Case> cases = {
      {"input echoed", {"cat"}, std::string("line one\nline two\n"), 0, "line one\nline two\n", ""},
      {"both streams kept raw", {"print", " out ", " err ", "3"}, std::nullopt, 3, " out ", " err "},
      {"input ignored by a program that exits", {"print", "x", "", "0"}, std::string(4 << 20, 'i'), 0, "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::RunOptions options;
    options.stdin_data = c.input;
    auto r = core::run_to_completion(probe(), c.args, options);
    // An exit code such as 3 still gives a value. The missing program after the loop gives an
    // error instead.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->status.describe(), "exit status: " + std::to_string(c.code));
    EXPECT_EQ(r->stdout_text, c.out);
    EXPECT_EQ(r->stderr_text, c.err);
  }
  EXPECT_FALSE(core::run_to_completion("/nonexistent/lsof", {}).has_value());
  expect_no_children();
}

TEST(RunToCompletion, CLocaleEnvironmentForPs) {
  core::ScopedEnv env;
  // The test's own LC_ALL is set to something other than C, so the "C" read back can only come
  // from the environment passed in the options.
  env.set("LC_ALL", "de_DE.UTF-8").set("WENDLE_T_KEPT", "kept");
  core::RunOptions options;
  options.env = core::c_locale_env();
  auto lc = core::run_to_completion(probe(), {"env", "LC_ALL"}, options);
  auto kept = core::run_to_completion(probe(), {"env", "WENDLE_T_KEPT"}, options);
  ASSERT_TRUE(lc.has_value());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(lc->stdout_text, "C");
  EXPECT_EQ(kept->stdout_text, "kept");
}

}  // namespace

TEST(WaitOrKill, EndedKilledOrAlreadyReaped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool reap_first;
    bool killed;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"ends before the limit", {"print", "", "", "4"}, false, false, "exit status: 4"},
      {"runs past the limit", {"sleep", "60"}, false, true, "signal: 9 (SIGKILL)"},
      {"reaped before the call", {"print", "", "", "0"}, true, false, "exit status: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::SpawnOptions options;
    options.program = probe();
    options.args = c.args;
    auto child = core::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    if (c.reap_first) {
      // Reaps the child early. The kernel hands out an exit status only once, so wait_or_kill must
      // then get it from what the child object has kept.
      ASSERT_TRUE(child->wait().has_value());
    }
    core::FakeClock clock;
    // A program that ends by itself gets real time to do so.
    clock.set_real_pause(std::chrono::milliseconds(5));
    // The program to be killed gets one fake second. The others get a fake hour, so that a slow
    // start on a busy machine is not taken for an overrun.
    auto ended = core::wait_or_kill(*child, c.killed ? std::chrono::seconds(1) : std::chrono::hours(1), clock);
    EXPECT_EQ(ended.killed, c.killed);
    ASSERT_TRUE(ended.status.has_value()) << ended.wait_error << ended.kill_error;
    EXPECT_EQ(ended.status->describe(), c.status);
    EXPECT_TRUE(child->reaped().has_value());
    if (c.killed) {
      EXPECT_GE(clock.elapsed(), std::chrono::seconds(1));
    }
    expect_no_children();
  }
}
