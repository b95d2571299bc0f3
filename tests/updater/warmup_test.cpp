// The compile-cache warm-up child: its environment, its folder and its kill
// at the limit, with a stand-in Node runtime.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <sstream>

#include "tests/support/temp_dir.h"
#include "tests/webserver_supervise/support.h"
#include "updater/compile_warmup.h"

namespace wendle::updater {
namespace {

using testing_support::read_file;
using testing_support::write_file;

// Lays out an app bundle in an isolated home, with a shell script in place of the bundled node.
// warm_compile_cache therefore starts a real child process, and the tests read back what that
// child saw from child.env.
class WarmupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resources_ = home_.root() / "Tolvane.app" / "Contents" / "Resources";
    write_file(resources_ / "dist" / "web" / "webServer.cjs", "// server\n");
    const fs::path node = resources_ / "dist" / "bundled-node" / "bin" / "node";
    // The report is written under a temporary name and then renamed, so child.env never appears
    // half written. With WARMUP_TEST_HANG set, the script also leaves a background sleep, notes
    // its pid, and turns itself into a longer sleep through exec.
    write_file(node,
               "#!/bin/sh\n"
               "{ env; echo \"ARG=$1\"; echo \"CWD=$(pwd)\"; [ -d \"$KEELWORK_DATA_DIR\" ] && echo DIR_EXISTS=1; }"
               " > \"$WARMUP_TEST_OUT.tmp\"\n"
               "mv \"$WARMUP_TEST_OUT.tmp\" \"$WARMUP_TEST_OUT\"\n"
               "if [ -n \"$WARMUP_TEST_HANG\" ]; then\n"
               "  sleep 300 & echo $! > \"$WARMUP_TEST_OUT.grandchild\"\n"
               "  exec sleep 600\n"
               "fi\n");
    fs::permissions(node, fs::perms::owner_all);
    home_.env().set("WARMUP_TEST_OUT", (home_.root() / "child.env").string());
    home_.env().set("KEELWORK_DATA_DIR", (home_.root() / "data").string());
    // "nested" is left out on purpose: temp_root below points at it, so the warm-up has to create
    // it.
    fs::create_directories(home_.root() / "tmp");
  }

  WarmupOptions options() {
    WarmupOptions o;
    // These lambdas capture the fixture, so the options must not outlive the test.
    o.resource_dir = [this] { return std::optional<fs::path>(resources_); };
    o.executable = [] { return std::optional<fs::path>(); };
    o.temp_root = [this] { return std::optional<fs::path>(home_.root() / "tmp" / "nested"); };
    o.log = [this](const std::string& line) { lines_.push_back(line); };
    return o;
  }

  // Splits at the first '=', so a value that contains '=' stays whole. Lines without one are
  // dropped.
  std::map<std::string, std::string> child_env() {
    std::map<std::string, std::string> out;
    std::istringstream in(read_file(home_.root() / "child.env"));
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  // Alive and not a zombie waiting for whoever adopted it.
  static bool running(pid_t pid) {
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain ')', hence the search from the end. In "42 (sleep) S 1" the last ')' is at index 9
    // and the state at 11. Text without a ')' counts as not running.
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  testing_support::IsolatedHome home_;
  fs::path resources_;
  std::vector<std::string> lines_;
};

TEST_F(WarmupTest, ChildEnvironmentAndFolder) {
  // Set to the opposite of what the child must see, to prove that the warm-up overrides an
  // inherited value.
  home_.env().set("NODE_ENV", "development");
  // The unseeded round has to come first, because the database written for the second one stays on
  // disk.
  for (bool seed : {false, true}) {
    SCOPED_TRACE(seed ? "with seed database" : "without seed database");
    if (seed) write_file(home_.root() / "data" / "keelwork.db", "db");
    lines_.clear();
    warm_compile_cache(options());
    auto env = child_env();
    const std::string warmup_dir = env["KEELWORK_DATA_DIR"];
    EXPECT_TRUE(fs::path(warmup_dir).filename().string().starts_with(
        "tolvane-compile-warmup-" + std::to_string(::getpid()) + "-"))
        << warmup_dir;
    EXPECT_EQ(fs::path(warmup_dir).parent_path(), home_.root() / "tmp" / "nested");
    EXPECT_EQ(env["DIR_EXISTS"], "1");
    EXPECT_FALSE(fs::exists(warmup_dir));  // removed after the run
    EXPECT_EQ(env["KEELWORK_COMPILE_WARMUP"], "1");
    // The cache folder belongs to the shell's real data folder, although the child's own
    // KEELWORK_DATA_DIR now names the throwaway one.
    EXPECT_EQ(env["KEELWORK_COMPILE_CACHE_DIR"], (home_.root() / "data" / "cache" / "v8-compile-cache").string());
    EXPECT_EQ(env["KEELWORK_E2E"], "1");
    EXPECT_EQ(env["KEELWORK_RENDERER_HOT_UPDATE"], "false");
    EXPECT_EQ(env["NODE_ENV"], "production");
    EXPECT_EQ(env["TOLVANE_BUNDLED_RUNTIME_ROOT"], resources_.string());
    EXPECT_EQ(env["TOLVANE_RESOURCE_DIR"], resources_.string());
    EXPECT_EQ(env["ARG"], (resources_ / "dist" / "web" / "webServer.cjs").string());
    EXPECT_EQ(env["CWD"], resources_.string());
    EXPECT_EQ(env["HOME"], home_.home().string());  // the shell's own environment underneath
    if (seed) {
      EXPECT_EQ(env["KEELWORK_WARMUP_SEED_DB"], (home_.root() / "data" / "keelwork.db").string());
    } else {
      // Uses count, since operator[] would insert an empty entry and could not tell an unset
      // variable from an empty one.
      EXPECT_EQ(env.count("KEELWORK_WARMUP_SEED_DB"), 0u);
    }
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("[updater] compile-cache warmup finished in ")) << lines_[0];
  }
  EXPECT_FALSE(fs::exists(home_.root() / "data" / "cache"));  // only passed on, never created
}

TEST_F(WarmupTest, ChildIsKilledAtTheLimit) {
  home_.env().set("WARMUP_TEST_HANG", "1");
  auto o = options();
  o.limit = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  warm_compile_cache(o);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the limit was waited out. The upper one is far below the child's
  // 600 s sleep, yet leaves room for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(60));
  ASSERT_EQ(lines_.size(), 1u);
  // About the limit: "1.5…s" or a little more on a loaded machine.
  EXPECT_TRUE(lines_[0].starts_with("[updater] compile-cache warmup finished in ")) << lines_[0];
  // "ms" also ends in "s", so the second condition is what rules out a time below one second.
  EXPECT_TRUE(lines_[0].ends_with("s") && !lines_[0].ends_with("ms")) << lines_[0];
  const auto env = child_env();
  EXPECT_FALSE(fs::exists(env.at("KEELWORK_DATA_DIR")));
  // The killed child was reaped: no process of ours is still sleeping.
  EXPECT_TRUE(fs::is_empty(home_.root() / "tmp" / "nested"));
  // What the child started went with it.
  const std::string started = read_file(home_.root() / "child.env.grandchild");
  ASSERT_FALSE(started.empty()) << "the stand-in started no child of its own";
  const pid_t grandchild = std::stoi(started);
  // Polls because the process may need a moment to disappear after the kill.
  const bool gone = wsupport::eventually([&] { return !running(grandchild); });
  // Keeps a failed run from leaving a 300 s sleeper behind.
  if (!gone) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone) << "the warm-up's own child " << grandchild << " outlived it";
}

TEST_F(WarmupTest, MissingScriptOrDataFolderDoesNothing) {
  fs::remove_all(resources_ / "dist" / "web");
  auto o = options();
  o.resource_dir = [] { return std::optional<fs::path>(); };
  warm_compile_cache(o);
  // A skipped warm-up logs nothing, whereas one killed at its limit still logs its duration.
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(fs::exists(home_.root() / "child.env"));
  o = options();
  o.data_dir = [] { return std::optional<fs::path>(); };
  warm_compile_cache(o);
  EXPECT_TRUE(lines_.empty());
}

TEST(WarmupElapsed, FormatTable) {
  using namespace std::chrono;
  // The unit is the largest one that gives a whole part of at least 1, and trailing zeros of the
  // fraction are dropped: 12,500 µs becomes "12.5ms". Zero falls through to "0ns".
  const std::pair<nanoseconds, const char*> cases[] = {
      {milliseconds(4250), "4.25s"}, {milliseconds(730), "730ms"}, {seconds(20), "20s"},
      {nanoseconds(20'003'000'001), "20.003000001s"}, {microseconds(12'500), "12.5ms"},
      {nanoseconds(1'500), "1.5µs"}, {nanoseconds(80), "80ns"}, {nanoseconds(0), "0ns"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(format_elapsed(d), want);
}

}  // namespace
}  // namespace wendle::updater
