// The update commands through the router, on the simulated platform: the
// updater is pointed at a local HTTPS release server through the test-only
// settings, finds the newer release, swaps the bundle and asks for the
// restart; a failed install gives the shell its server back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "context/context.h"
#include "core/env.h"
#include "core/program_paths.h"
#include "main/router.h"
#include "updater/commands.h"
#include "main/updater_test_settings.h"
#include "platform/sim/sim_application.h"
#include "platform/sim/sim_services.h"
#include "quit_guard/quit_coordinator.h"
#include "tests/main/router/router_test_support.h"
#include "tests/support/eventually.h"
#include "update_fixtures.h"
#include "updater/updater.h"

namespace wendle {
namespace {

using namespace update_fixtures;
using namespace std::chrono_literals;

using testing_support::eventually;

// Each test gets its own temporary home with an installed 0.34.2 bundle, a release server and a
// simulated application. The commands run in the test's process, but restarts and page reloads are
// only recorded, so the test can go on and look at the result.
class UpdateCommands : public ::testing::Test {
 protected:
  // The order matters. The server needs the CA files, the settings need the port the server got,
  // and the commands need the bundle path and the managed states.
  void SetUp() override {
    ca_ = make_test_ca(home_.root() / "ca");
    key_ = make_key_pair(home_.root() / "keys");
    server_ = std::make_unique<ReleaseServer>(ca_);
    bundle_ = home_.root() / "apps" / "Tolvane.app";
    // The installed bundle is laid out from the same entry list that the release archives use, so
    // before and after the swap the two differ only in version.txt. Directories come before their
    // contents in the list, which lets the links be created without further checks.
    for (const auto& e : bundle_entries("0.34.2")) {
      const fs::path p = home_.root() / "apps" / e.path;
      if (e.directory) fs::create_directories(p);
      else if (!e.link.empty()) fs::create_symlink(e.link, p);
      else write_file(p, e.content);
    }
    home_.env().set("WENDLE_UPDATER_TEST_ENDPOINT", server_->endpoint());
    home_.env().set("WENDLE_UPDATER_TEST_PUBKEY", key_.setting());
    home_.env().set("WENDLE_UPDATER_TEST_CA_FILE", ca_.ca_pem.string());
    home_.env().set("CLOUD_API_URL", "http://127.0.0.1:1");
    // Runs after the four variables are set, because it takes the settings from the environment as
    // it stands at this call.
    use_updater_test_settings_from_environment();

    auto context = std::make_shared<Context>();
    // Matches the version.txt of the bundle on disk. The check reports it as current_version, and
    // 0.35.0 counts as newer than it.
    context->config.version = "0.34.2";
    states_->manage(context);
    states_->manage(coordinator_);
    states_->manage(std::make_shared<platform::Services>(sim_.services()));
    // The first callback hands out the simulated application, the second answers true, and the
    // third only counts calls in reloads_, which the failed-install test reads.
    states_->manage(std::make_shared<UpdateShell>(UpdateShell{
        [app = app_] { return std::shared_ptr<platform::Application>(app); }, [] { return true; },
        [this] { ++reloads_; }}));
    auto handlers = std::make_shared<CommandRegistry>();
    // The path of the program inside the temporary bundle ties the install to this bundle and not
    // to the one the test binary runs from.
    EXPECT_TRUE(handlers->add(update_commands(states_, bundle_ / "Contents" / "MacOS" / "keelwork-wendle")));
    router_ = RouterContext{states_, handlers, nullptr};
  }

  // Routes one command and returns its answer box without waiting. The caller chooses how long to
  // wait: an empty result means no answer came in time, while a filled box holds either a value or
  // an error.
  std::shared_ptr<test::AnswerBox> call(const std::string& command, core::JsonValue payload = core::JsonValue::object()) {
    auto box = std::make_shared<test::AnswerBox>();
    test::PageCall c = test::make_call(command, std::move(payload), box);
    c.request.app = app_;
    EXPECT_TRUE(test::route(c, router_));
    return box;
  }

  std::string installed_version() { return read_file(bundle_ / "Contents" / "Resources" / "version.txt"); }

  testing_support::IsolatedHome home_;
  TestCa ca_;
  KeyPair key_;
  std::unique_ptr<ReleaseServer> server_;
  fs::path bundle_;
  std::shared_ptr<platform::sim::SimApplication> app_ = platform::sim::SimApplication::create();
  platform::sim::SimServices sim_ = platform::sim::make_sim_services(app_);
  std::shared_ptr<QuitCoordinator> coordinator_ = std::make_shared<QuitCoordinator>();
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  RouterContext router_;
  std::atomic<int> reloads_{0};
};

TEST_F(UpdateCommands, CheckFindsTheReleaseAndInstallSwapsAndAsksForTheRestart) {
  // The archive is signed as the exact bytes the server will send, and it is published under the
  // default target so that the updater finds an entry for this machine.
  const std::string archive = tar_gz(bundle_entries("0.35.0"));
  server_->publish("0.35.0", archive, sign(key_, home_.root(), archive), updater::UpdaterOptions::default_target());

  auto checked = call("check_for_update")->wait(60s);
  ASSERT_TRUE(checked && checked->value) << (checked ? checked->value.error().text() : "no answer");
  // The manifest's pub_date 2025-03-01T09:05:00Z comes back in another form, as 2025-03-01
  // 9:05:00.0 +00:00:00, with no leading zero on the hour. Fields the manifest lacks are present
  // as null.
  EXPECT_EQ(checked->value->dump(),
            R"({"has_update":true,"check_failed":false,"current_version":"0.34.2","latest_version":"0.35.0",)"
            R"("release_notes":"New things","date":"2025-03-01 9:05:00.0 +00:00:00","force_update":null,)"
            R"("download_url":null,"file_size":null,"sha256":null})");

  auto installing = call("install_update");
  // Polls the application instead of the answer box, because a successful install leaves the box
  // empty.
  ASSERT_TRUE(eventually([&] { return app_->restart_requested(); }, 60s));
  EXPECT_EQ(installed_version(), "0.35.0");
  EXPECT_FALSE(installing->wait(1s)) << "the call is never answered: the process restarts";
}

TEST_F(UpdateCommands, FailedInstallAfterTheUpdateStopGivesTheServerBack) {
  const std::string archive = tar_gz(bundle_entries("0.35.0"));
  server_->publish("0.35.0", archive, sign(key_, home_.root(), archive), updater::UpdaterOptions::default_target());
  // Replaces only the served bytes. The manifest keeps the signature of the untouched archive, so
  // the download itself succeeds and the verification is what fails. It has to follow publish,
  // which sets the bytes too.
  server_->serve_archive_bytes(archive + "tampered");
  coordinator_->update_shutdown = true;  // the page stopped the server for the update
  auto answer = call("install_update")->wait(60s);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->value);
  EXPECT_EQ(answer->value.error().text(), "Failed to install update: signature verification failed");
  EXPECT_EQ(installed_version(), "0.34.2");
  EXPECT_FALSE(app_->restart_requested());
  EXPECT_FALSE(coordinator_->update_shutdown) << "quitting asks the guard again";
  // Exactly one reload is expected. It is polled because it need not have happened by the time the
  // answer arrives.
  EXPECT_TRUE(eventually([&] { return reloads_.load() == 1; }, 60s));
}

// The simulated desktop opens the page the macOS way: a detached `open` with
// the URL as its only argument.
TEST_F(UpdateCommands, OpenUpdateUrlStartsOpenDetached) {
  const fs::path bin = home_.root() / "bin";
  fs::create_directories(bin);
  // Each run of the script leaves one file here with its arguments, session, standard streams and
  // parent. The script notes its stdout before the block that redirects it, otherwise it would
  // record its own output file.
  const fs::path logs = home_.root() / "open-runs";
  fs::create_directories(logs);
  // One file per run, moved in once complete, so a reader never sees half.
  write_file(bin / "open",
             "#!/bin/sh\n"
             "[ -n \"$FAIL_OPEN\" ] && exit 3\n"
             "out=$(readlink /proc/$$/fd/1)\n"
             "{ printf 'argc=%s\\n' \"$#\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
             "  printf 'leader=%s\\n' \"$(awk -v p=$$ '{print ($6 == p) ? \"yes\" : \"no\"}' /proc/$$/stat)\"\n"
             "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
             "  printf 'stdout=%s\\n' \"$out\"\n"
             "  printf 'ppid-is-shell=%s\\n' \"$([ $PPID = " + std::to_string(::getpid()) + " ] && echo yes || echo no)\"\n"
             "} > \"" + logs.string() + "/.run-$$\"\n"
             "mv \"" + logs.string() + "/.run-$$\" \"" + logs.string() + "/run-$$\"\n");
  // The script is started as a program, so it needs the execute bit.
  fs::permissions(bin / "open", fs::perms::owner_all);
  core::ScopedProgramPath open("open", (bin / "open").string());

  struct Case {
    const char* url;
    std::string error;
  };
  // The second address ends in a query, so the refusal shows that the .zip is recognised even with
  // ?x=1 behind it.
  const Case refused[] = {
      {"http://example.com/releases", "Update URL must use HTTPS"},
      {"https://example.com/Tolvane.zip?x=1",
       "Update URL points at a binary download; only release pages (HTML) are allowed here. Use the native "
       "updater for verified installers."},
  };
  for (const auto& c : refused) {
    auto answer = call("open_update_url", core::JsonValue{{"url", c.url}})->wait();
    ASSERT_TRUE(answer && !answer->value) << c.url;
    EXPECT_EQ(answer->value.error().text(), c.error);
  }

  // The $(touch x) and the & would change or split the argument if a shell ever read the address.
  // The recorded argument must equal it character for character.
  const std::string page = "https://example.com/releases/tag/v0.35.0?q=$(touch x)&b=2";
  auto answer = call("open_update_url", core::JsonValue{{"url", page}})->wait();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->value) << answer->value.error();
  EXPECT_TRUE(answer->value->is_null());
  auto runs = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(logs))
      if (e.path().filename().string().starts_with("run-")) found.push_back(e.path());
    return found;
  };
  ASSERT_TRUE(eventually([&] { return !runs().empty(); }, 60s));
  ASSERT_EQ(runs().size(), 1u) << "the refused URLs never reach the program";
  // leader=yes means the session id, field 6 of the process's stat line, equals its own pid.
  // Together with the null streams and a parent other than this process, that shows the detached
  // start.
  EXPECT_EQ(read_file(runs().front()), "argc=1\narg=" + page +
                                "\nleader=yes\nstdin=/dev/null\nstdout=/dev/null\nppid-is-shell=no\n");

  // A program that starts but then fails is not seen; one that cannot start is.
  core::env_set("FAIL_OPEN", "1");
  auto failing = call("open_update_url", core::JsonValue{{"url", "https://example.com/r"}})->wait();
  core::env_unset("FAIL_OPEN");
  ASSERT_TRUE(failing && failing->value) << failing->value.error();
  // Points the same name at a file that does not exist, so the start itself fails and the system's
  // error text reaches the answer.
  core::ScopedProgramPath missing("open", (bin / "no-such-open").string());
  auto failed = call("open_update_url", core::JsonValue{{"url", "https://example.com/r"}})->wait();
  ASSERT_TRUE(failed && !failed->value);
  EXPECT_EQ(failed->value.error().text(), "Failed to open update URL: No such file or directory");
  // Still the one run from the accepted page: the failing script exits before it writes its file,
  // and the missing program never ran.
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_TRUE(sim_.opener->opened().empty()) << "the simulated desktop opens the macOS way";
}

// The bundle from SetUp has no server script under Resources, so there is nothing to warm up and
// the command answers null instead of an error.
TEST_F(UpdateCommands, WarmUpWithoutAServerScriptAnswersNullAtOnce) {
  auto answer = call("warm_compile_cache_after_install")->wait();
  ASSERT_TRUE(answer && answer->value);
  EXPECT_TRUE(answer->value->is_null());
}

}  // namespace
}  // namespace wendle
