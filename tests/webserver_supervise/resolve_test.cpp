/*
 * Checks how the shell settles its web port, data folder, server script and Node binary from
 * environment variables and file locations. Where a lookup has an order of preference, the tests
 * put several candidates in place and show which one wins. The port's fallback notice is given
 * once per process, so one test process cannot check it for several values. For that, the program
 * starts itself again, and a variable in the child's environment makes it resolve the port and
 * exit before main.
 */
#include "webserver_supervise/resolve.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/webserver_supervise/support.h"

namespace {

using namespace wendle;
using testing_support::TempDir;
using testing_support::write_file;

void touch(const fs::path& p) { write_file(p, "x"); }

// The accepted form is one optional plus and then decimal digits, with a value up to 65535.
// Leading zeros do not mean octal: 0080 is 80. 65536 is one past the largest port and gives the
// default 8180, as do spaces, a minus sign, letters and an unset variable.
TEST(WebPort, AcceptsOnlyAnUnsignedDecimalWithOptionalPlus) {
  struct Case {
    const char* text;  // nullptr: unset
    std::uint16_t want;
  } cases[] = {
      {"8200", 8200}, {"+8200", 8200}, {"0080", 80},   {"0", 0},       {"65535", 65535},
      {"", 8180},     {" 8200", 8180}, {"8200 ", 8180}, {"-1", 8180},  {"+", 8180},
      {"65536", 8180}, {"82a0", 8180}, {"++80", 8180}, {nullptr, 8180},
  };
  for (const auto& c : cases) {
    core::ScopedEnv env;
    if (c.text) env.set("KEELWORK_WEB_PORT", c.text);
    else env.unset("KEELWORK_WEB_PORT");
    EXPECT_EQ(resolve_web_port(), c.want) << (c.text ? c.text : "(unset)");
  }
}

TEST(WebPort, FallbackNoticeQuotesTheValue) {
  EXPECT_EQ(web_port_fallback_notice("abc"), "KEELWORK_WEB_PORT=\"abc\" is not a port number (0-65535); using 8180");
  // A quote and a line break in the value are escaped, so the notice stays on one line and the end
  // of the value is clear.
  EXPECT_EQ(web_port_fallback_notice("8\"0\n"), "KEELWORK_WEB_PORT=\"8\\\"0\\n\" is not a port number (0-65535); using 8180");
}

// The child of the test below, in a process of its own (the notice is once
// per process): this test program started again with
// WENDLE_WEB_PORT_NOTICE_CHILD set resolves the port three times and exits
// before GoogleTest runs, so it is no test of its own. Exit status 0 when
// every answer was the fallback.
const bool web_port_notice_child = [] {
  // A namespace-scope variable like this one is initialized before main, which is what lets the
  // child leave before GoogleTest starts. In an ordinary run the environment variable is not set
  // and the tests go on.
  if (!core::env_get_nonempty("WENDLE_WEB_PORT_NOTICE_CHILD")) return false;
  int status = 0;
  for (int i = 0; i < 3; ++i)
    if (resolve_web_port() != 8180) status = 1;
  // _Exit runs no exit handlers and need not flush streams, so the notice is flushed first.
  std::fflush(nullptr);
  std::_Exit(status);
}();

TEST(WebPort, BadValueFallsBackAndSaysSoOncePerProcess) {
  TempDir dir;
  struct Case {
    const char* value;
    int notices;
  } cases[] = {{"abc", 1}, {"8200", 0}, {"", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const fs::path err = dir.path() / "err.txt";
    // The child's output is appended, so text left from the case before would be counted again.
    fs::remove(err);
    core::SpawnOptions o;
    o.program = "/proc/self/exe";
    o.env = core::EnvBlock::inherit();
    o.env->set("WENDLE_WEB_PORT_NOTICE_CHILD", "1");
    o.env->set("KEELWORK_WEB_PORT", c.value);
    o.stdout_mode = core::OutputMode::Null;
    o.stderr_mode = core::OutputMode::AppendFile;
    o.output_file = err;
    auto child = core::spawn(o);
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status);
    const std::string said = testing_support::read_file(err);
    // For 8200 the child exits with 1, because its answer is not the fallback; the status is
    // checked just for the values that are no port.
    if (c.notices > 0) {
      EXPECT_TRUE(status->success()) << "the fallback is 8180";
    }
    std::size_t count = 0;
    for (std::size_t at = said.find("KEELWORK_WEB_PORT="); at != std::string::npos;
         at = said.find("KEELWORK_WEB_PORT=", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(c.notices)) << said;
  }
}

// The child above is no registered test: run on their own, the port tests
// all run, and none is listed as skipped in every run of the suite.
TEST(WebPortChild, IsNoTestOfItsOwn) {
  TempDir dir;
  const fs::path out = dir.path() / "out.txt";
  core::SpawnOptions o;
  o.program = "/proc/self/exe";
  // The filter needs a dot right after WebPort, so it leaves out the WebPortChild suite and this
  // test does not start itself without end.
  o.args = {"--gtest_filter=WebPort.*"};
  o.env = core::EnvBlock::inherit();
  // If it were inherited, the child would exit before running a test.
  o.env->unset("WENDLE_WEB_PORT_NOTICE_CHILD");
  o.stdout_mode = core::OutputMode::AppendFile;
  o.stderr_mode = core::OutputMode::AppendFile;
  o.output_file = out;
  auto child = core::spawn(o);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status);
  const std::string said = testing_support::read_file(out);
  EXPECT_TRUE(status->success()) << said;
  EXPECT_EQ(said.find("SKIPPED"), std::string::npos) << said;
}

TEST(DataDir, FirstSetVariableWins) {
  core::ScopedEnv env;
  env.set("KEELWORK_DATA_DIR", "").set("HOME", "/h").set("USERPROFILE", "/u");
  EXPECT_EQ(resolve_data_dir(), fs::path(""));
  env.unset("KEELWORK_DATA_DIR");
  EXPECT_EQ(resolve_data_dir(), fs::path("/h/.keelwork"));
  env.unset("HOME");
  EXPECT_EQ(resolve_data_dir(), fs::path("/u/.keelwork"));
  env.unset("USERPROFILE");
  EXPECT_EQ(resolve_data_dir(), std::nullopt);
}

TEST(ScriptLocation, UpFolderWinsOverTheResourceFolder) {
  TempDir t;
  fs::path res = t / "Tolvane.app/Contents/Resources";
  touch(res / "_up_/dist/web/webServer.cjs");
  touch(res / "dist/web/webServer.cjs");
  auto found = locate_web_server_script({res, std::nullopt});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->server_root, res / "_up_");
  EXPECT_EQ(found->script, res / "_up_/dist/web/webServer.cjs");
}

TEST(ScriptLocation, PackagedShellFindsResourcesThroughItsExecutable) {
  TempDir t;
  fs::path contents = t / "Tolvane.app/Contents";
  touch(contents / "MacOS/keelwork-wendle");
  touch(contents / "Resources/dist/web/webServer.cjs");
  auto found = locate_web_server_script({std::nullopt, contents / "MacOS/keelwork-wendle"});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->server_root, contents / "Resources");
}

TEST(ScriptLocation, RepeatedCandidateIsTestedOnceAtItsFirstPlace) {
  TempDir t;
  fs::path contents = t / "Tolvane.app/Contents";
  // Nothing has been created under the folder, so the list comes from the paths alone and holds
  // places that may not exist.
  auto c = web_server_script_candidates({contents / "Resources", contents / "MacOS/keelwork-wendle"});
  // "Contents" is both the resource folder's parent and the executable's
  // folder's parent; "Contents/Resources" repeats the resource folder.
  EXPECT_EQ(c, (std::vector<fs::path>{contents / "Resources/_up_", contents / "Resources", contents,
                                       contents / "MacOS", t / "Tolvane.app"}));
  EXPECT_EQ(dedupe_candidate_paths({"/a/b", "/a//b", "/a/b/", "/c", "/a/b"}), (std::vector<fs::path>{"/a/b", "/c"}));
}

TEST(ScriptLocation, NothingFoundNamesTheRelativeLocation) {
  TempDir t;
  auto found = locate_web_server_script({t.path(), std::nullopt});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(),
            "Could not find dist/web/webServer.cjs in current directory, resource directory, or executable-relative "
            "paths");
}

TEST(NodeBinary, PackagedRuntimeComesFirstThenTheEnvironment) {
  TempDir t;
  core::ScopedEnv env;
  env.set("HOME", (t / "home").string()).set("NODE_BINARY", "/missing/node");
  auto cands = packaged_node_candidates(t / "root", t / "res");
  ASSERT_EQ(cands.size(), 18u);
  EXPECT_EQ(cands.front(), t / "root/dist/bundled-node/bin/node");
  // No packaged runtime exists yet, so NODE_BINARY decides. Its value is returned although no such
  // file was put in place.
  EXPECT_EQ(resolve_node_binary(t / "root", t / "res"), fs::path("/missing/node"));

  touch(t / "res/bundled-node/node");
  EXPECT_EQ(find_packaged_node(t / "root", t / "res"), t / "res/bundled-node/node");
  EXPECT_EQ(resolve_node_binary(t / "root", t / "res"), t / "res/bundled-node/node");
  fs::create_directories(t / "root/dist/bundled-node/bin/node");  // a folder is not a runtime
  EXPECT_EQ(find_packaged_node(t / "root", t / "res"), t / "res/bundled-node/node");
}

TEST(NodeBinary, NvmFoldersAreOrderedByBytesDescendingAndOnlyTheFirstIsTried) {
  if (fs::exists("/usr/local/bin/node") || fs::exists("/opt/homebrew/bin/node")) GTEST_SKIP() << "system node in the way";
  TempDir t;
  core::ScopedEnv env;
  env.set("HOME", (t / "home").string()).unset("NODE_BINARY");
  fs::path versions = t / "home/.nvm/versions/node";
  touch(versions / "v22.3.0/bin/node");
  touch(versions / "v9.11.2/bin/node");
  // By bytes, v9.11.2 sorts above v22.3.0 because '9' is greater than '2', although 22 is the
  // higher version.
  EXPECT_EQ(resolve_node_binary(t / "root", std::nullopt), versions / "v9.11.2/bin/node");
  // Only the file goes; the v9.11.2 folder still sorts first. Its node is missing, v22.3.0 is not
  // tried, and the answer is the bare name node.
  fs::remove(versions / "v9.11.2/bin/node");
  EXPECT_EQ(resolve_node_binary(t / "root", std::nullopt), fs::path("node"));
}

}  // namespace
