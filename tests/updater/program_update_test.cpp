// The whole road with the real program (as built for the tests) on a virtual
// display: it finds the newer release on a local HTTPS server (trusted
// through the test CA given in the test-only setting), downloads it, verifies it, swaps its own bundle
// and restarts; what comes back is the new bundle's program. The program's
// version is compiled in, so the new bundle carries a small program that
// reports its version and path instead of a second build of the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "core/env.h"
#include "core/process.h"
#include "tests/webserver_supervise/support.h"
#include "update_fixtures.h"
#include "updater/updater.h"

namespace {

using namespace update_fixtures;
using namespace std::chrono_literals;

// The program the tests build for themselves: only it reads the updater's
// test-only settings.
const fs::path kBundle = fs::path(WENDLE_TEST_BUNDLE_DIR);
const fs::path kStagedProgram = fs::path(WENDLE_BUNDLE_DIR) / "Contents" / "MacOS" / "keelwork-wendle";

TEST(UpdateProgram, InstallSwapsTheBundleAndTheRestartStartsTheNewProgram) {
  ASSERT_TRUE(core::env_get_nonempty("DISPLAY")) << "runs on a virtual display";
  testing_support::TempDir dir;
  const fs::path apps = dir / "apps";
  fs::create_directories(apps);
  run_or_throw("cp", {"-a", kBundle.string(), (apps / "Tolvane.app").string()});
  const fs::path exe = apps / "Tolvane.app" / "Contents" / "MacOS" / "keelwork-wendle";

  const TestCa ca = make_test_ca(dir / "ca");
  const KeyPair key = make_key_pair(dir / "keys");
  ReleaseServer server(ca);
  auto entries = bundle_entries(
      "0.35.0",
      "#!/bin/sh\n"
      "echo \"version=$(cat \"$(dirname \"$0\")/../Resources/version.txt\") exe=$0\" > \"$UPDATE_TEST_MARKER\"\n");
  // The warm-up runs the new version's server script.
  entries.push_back({"Tolvane.app/Contents/Resources/dist", "", "", true});
  entries.push_back({"Tolvane.app/Contents/Resources/dist/web", "", "", true});
  entries.push_back({"Tolvane.app/Contents/Resources/dist/web/webServer.cjs",
                     "require('fs').writeFileSync(process.env.UPDATE_TEST_MARKER + '.warmup', "
                     "process.env.KEELWORK_COMPILE_WARMUP || '');\n"});
  const std::string archive = tar_gz(entries);
  server.publish("0.35.0", archive, sign(key, dir.path(), archive), wendle::updater::UpdaterOptions::default_target());

  core::EnvBlock env = wsupport::program_env(dir.path(), std::to_string(wsupport::free_port()));
  // The warm-up runs the stand-in server with the shell's environment.
  env.set("WEB_PORT", std::to_string(wsupport::free_port()));
  env.unset("STANDIN_WEBSERVER_MODE");
  env.unset("WENDLE_PLATFORM");
  env.set("CLOUD_API_URL", "http://127.0.0.1:1");
  env.set("WENDLE_UPDATER_TEST_ENDPOINT", server.endpoint());
  env.set("WENDLE_UPDATER_TEST_PUBKEY", key.setting());
  env.set("WENDLE_UPDATER_TEST_CA_FILE", ca.ca_pem.string());
  env.set("WENDLE_UPDATER_TEST_INSTALL_ON_START", "1");
  const fs::path marker = dir / "restarted.txt";
  env.set("UPDATE_TEST_MARKER", marker.string());

  auto shell = wsupport::spawn_logged(exe, env, dir / "shell.err");
  ASSERT_TRUE(shell) << shell.error();

  const bool came_back = wsupport::eventually([&] { return fs::exists(marker); }, 180s);
  const auto status = wsupport::wait_exit(*shell, 60s);
  if (!status) {
    (void)shell->send_signal(SIGKILL);
    (void)shell->wait();
  }
  const std::string err = read_file(dir / "shell.err");
  ASSERT_TRUE(came_back) << err;
  EXPECT_EQ(read_file(marker), "version=0.35.0 exe=" + exe.string() + "\n");
  EXPECT_TRUE(status.has_value()) << "the old program ends once the loop has ended";
  EXPECT_NE(err.find("[updater] download started, total size: Some(" + std::to_string(archive.size()) + ")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[updater] download finished, installing..."), std::string::npos) << err;
  EXPECT_NE(err.find("[updater] compile-cache warmup finished in "), std::string::npos) << err;
  EXPECT_EQ(read_file(marker.string() + ".warmup"), "1");
  EXPECT_EQ(read_file(apps / "Tolvane.app" / "Contents" / "Resources" / "version.txt"), "0.35.0");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Tolvane.app"});
}

// The next start clears what a killed install left beside the bundle, and
// only that.
TEST(UpdateProgram, StartRemovesWhatAKilledInstallLeft) {
  ASSERT_TRUE(core::env_get_nonempty("DISPLAY")) << "runs on a virtual display";
  testing_support::TempDir dir;
  const fs::path apps = dir / "apps";
  fs::create_directories(apps);
  run_or_throw("cp", {"-a", fs::path(WENDLE_BUNDLE_DIR).string(), (apps / "Tolvane.app").string()});
  const fs::path leftover = apps / ".Tolvane.app.update-Q7xw2p";
  write_file(leftover / "Tolvane.app" / "Contents" / "Resources" / "big.bin", std::string(1 << 20, 'x'));
  fs::create_directories(apps / "Other.app");

  core::EnvBlock env = wsupport::program_env(dir.path(), std::to_string(wsupport::free_port()));
  env.unset("WENDLE_PLATFORM");
  auto shell = wsupport::spawn_logged(apps / "Tolvane.app" / "Contents" / "MacOS" / "keelwork-wendle", env,
                                      dir / "shell.err");
  ASSERT_TRUE(shell) << shell.error();
  const bool cleared = wsupport::eventually([&] { return !fs::exists(leftover); }, 120s);
  (void)shell->send_signal(SIGTERM);
  if (!wsupport::wait_exit(*shell, 60s)) {
    (void)shell->send_signal(SIGKILL);
    (void)shell->wait();
  }
  EXPECT_TRUE(cleared) << read_file(dir / "shell.err");
  EXPECT_TRUE(fs::exists(apps / "Other.app"));
  EXPECT_TRUE(fs::exists(apps / "Tolvane.app" / "Contents" / "MacOS" / "keelwork-wendle"));
}

// The staged program holds no code that reads the updater's test-only
// settings; the tests' own program does.
TEST(UpdateProgram, OnlyTheTestProgramKnowsTheTestSettings) {
  const std::string staged = read_file(kStagedProgram);
  const std::string for_tests = read_file(kBundle / "Contents" / "MacOS" / "keelwork-wendle");
  ASSERT_FALSE(staged.empty());
  ASSERT_FALSE(for_tests.empty());
  for (const char* name : {"WENDLE_UPDATER_TEST_ENDPOINT", "WENDLE_UPDATER_TEST_PUBKEY", "WENDLE_UPDATER_TEST_CA_FILE",
                           "WENDLE_UPDATER_TEST_INSTALL_ON_START"}) {
    EXPECT_EQ(staged.find(name), std::string::npos) << name;
    EXPECT_NE(for_tests.find(name), std::string::npos) << name;
  }
}

}  // namespace
