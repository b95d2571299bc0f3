/*
 * Tests the mode in which the program posts one notification from its command line and exits. The
 * first tests take the steps singly: parsing the arguments, judging the program's path, and
 * run_notify_only with posters written here. The exit status tells how far a run got: 2 for bad
 * arguments, 3 for a path that is unknown or outside an app bundle, 4 for a failed post and 0 for
 * success. The last test starts the built program from a scratch folder and expects the same
 * statuses and error lines, so a changed message has to be changed in both tables.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "main/notify_only.h"
#include "main/notify_only_backend.h"
#include "platform/sim/sim_notifications.h"

extern char** environ;

namespace wendle {
namespace {

namespace fs = std::filesystem;

// The list starts with the mode flag, as the program's own path is not part of it; run() puts that
// in front. The four values differ, so two swapped fields would show.
std::vector<std::string> valid_args() {
  return {"--notify-only", "--title", "T", "--body", "B", "--id", "I", "--session", "S"};
}

// A valid call is nine strings: the mode flag, then four flags each followed by its value. The
// refused rows break one rule or more, such as a repeated or unknown flag, an empty value or a
// missing pair.
TEST(NotifyOnlyArgs, AcceptsExactlyTheFourPairsInAnyOrder) {
  struct Case {
    std::vector<std::string> args;
    // nullopt means the arguments must be refused as a whole; there is no partly filled request.
    std::optional<std::array<std::string, 4>> expected;  // title, body, id, session
  };
  // Two refused rows are filled up to nine strings, the one with "--title=T" and the one that
  // starts with "x", so that a check of the count alone cannot turn them away.
  const Case table[] = {
      {valid_args(), {{"T", "B", "I", "S"}}},
      {{"--notify-only", "--body", "B", "--session", "S", "--title", "T", "--id", "I"}, {{"T", "B", "I", "S"}}},
      // a value that looks like a flag is a value
      {{"--notify-only", "--title", "--body", "--body", "B", "--id", "I", "--session", "S"},
       {{"--body", "B", "I", "S"}}},
      {{"--notify-only", "--title", "T", "--title", "B", "--id", "I", "--session", "S"}, std::nullopt},
      {{"--notify-only", "--title", "T", "--body", "B", "--id", "I", "--sessions", "S"}, std::nullopt},
      {{"--notify-only", "--title", "", "--body", "B", "--id", "I", "--session", "S"}, std::nullopt},
      {{"--notify-only", "--title", "T", "--body", "B", "--id", "I"}, std::nullopt},
      {{"--notify-only", "--title", "T", "--body", "B", "--id", "I", "--session"}, std::nullopt},
      {{"--notify-only", "--title", "T", "--body", "B", "--id", "I", "--session", "S", "extra"}, std::nullopt},
      {{"--notify-only", "--title=T", "--body", "B", "--id", "I", "--session", "S", "x"}, std::nullopt},
      {{"--notify-Only", "--title", "T", "--body", "B", "--id", "I", "--session", "S"}, std::nullopt},
      {{"x", "--notify-only", "--title", "T", "--body", "B", "--id", "I", "--session"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : table) {
    // The brackets keep an empty argument visible in the failure text, as "[]".
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    auto parsed = parse_notify_only_args(c.args);
    // Ends the test when the two disagree, because the block below reads both optionals once
    // parsed is set.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->title, (*c.expected)[0]);
      EXPECT_EQ(parsed->body, (*c.expected)[1]);
      EXPECT_EQ(parsed->id, (*c.expected)[2]);
      EXPECT_EQ(parsed->session, (*c.expected)[3]);
    }
  }
}

// The match may sit anywhere in the path, as the row ending in bin/tool shows. A path that stops
// at "MacOS" with nothing after it does not count, and a change of case in either part breaks the
// match.
TEST(NotifyOnlyArgs, AppBundleRuleIsACaseSensitiveSubstring) {
  const std::pair<std::string_view, bool> table[] = {
      {"/Applications/Tolvane.app/Contents/MacOS/keelwork-wendle", true},
      {"/x/y.app/Contents/MacOS/bin/tool", true},
      {"/Applications/Tolvane.APP/Contents/MacOS/keelwork-wendle", false},
      {"/Applications/Tolvane.app/contents/macos/keelwork-wendle", false},
      {"/Applications/Tolvane.app/Contents/MacOS", false},
      {"/usr/local/bin/keelwork-wendle", false},
      {"", false},
  };
  for (const auto& [path, inside] : table) {
    EXPECT_EQ(is_running_from_app_bundle(path), inside) << path;
  }
}

// Each row fixes the status, the exact error text and how often the poster ran. The last one
// matters for statuses 2 and 3: nothing may be posted once a check has failed.
TEST(NotifyOnlyMode, StatusesAndMessagesInProcess) {
  int posts = 0;
  NotifyOnlyRequest seen;
  // Makes a poster that counts its calls, keeps the request and gives a fixed answer. The answer
  // is captured by copy because the parameter is gone once this lambda returns; posts and seen are
  // captured by reference and live as long as the test.
  auto poster_answering = [&](core::Status answer) {
    return [&, answer](const NotifyOnlyRequest& r) {
      ++posts;
      seen = r;
      return answer;
    };
  };
  const std::string inside = "/A/X.app/Contents/MacOS/keelwork-wendle";
  struct Case {
    std::vector<std::string> args;
    // nullopt stands for a program path that could not be found out. It ends like a path outside a
    // bundle, with status 3.
    std::optional<std::string> exe;
    NotifyOnlyPoster poster;
    int status;
    std::string err;
    int posts;
  };
  std::vector<Case> table;
  table.push_back({{"--notify-only"}, inside, poster_answering(core::ok()), 2,
                   "[native_notification] notify-only-invalid-args\n", 0});
  table.push_back({valid_args(), std::nullopt, poster_answering(core::ok()), 3,
                   "[native_notification] notify-only-backend-unavailable\n", 0});
  table.push_back({valid_args(), std::string("/usr/bin/keelwork-wendle"), poster_answering(core::ok()), 3,
                   "[native_notification] notify-only-backend-unavailable\n", 0});
  table.push_back({valid_args(), inside, poster_answering(core::ok()), 0, "", 1});
  // The poster's error text is put after "notify-only-post-failed: " unchanged.
  table.push_back({valid_args(), inside,
                   poster_answering(core::fail("UNUserNotificationCenter authorization denied")), 4,
                   "[native_notification] notify-only-post-failed: UNUserNotificationCenter "
                   "authorization denied\n",
                   1});
  // An exception from the poster must not leave run_notify_only. It becomes status 4 with a fixed
  // text, and the exception's own words, "framework raised", do not appear.
  table.push_back({valid_args(), inside,
                   [&](const NotifyOnlyRequest&) -> core::Status {
                     // Counted before the throw, so the row can still expect one post.
                     ++posts;
                     throw std::runtime_error("framework raised");
                   },
                   4, "[native_notification] notify-only-post-failed: notify-only-objective-c-exception\n", 1});
  for (auto& c : table) {
    SCOPED_TRACE(c.err);
    // The posters share this counter, so it starts again for each row.
    posts = 0;
    std::ostringstream err;
    NotifyOnlyEnvironment env{[&] { return c.exe; }, c.poster};
    EXPECT_EQ(run_notify_only(c.args, env, err), c.status);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(posts, c.posts);
  }
  // The throwing poster of the last row does not write to seen, so these are the values from the
  // row before it.
  EXPECT_EQ(seen.title, "T");
  EXPECT_EQ(seen.session, "S");
}

// Three posts cover both ids, an id alone and a session alone; the ids must arrive as user info
// and not in the identifier.
TEST(NotifyOnlyPost, CarriesTheIdsInUserInfoUnderAFreshIdentifier) {
  auto sim = std::make_shared<platform::sim::SimNotifications>();
  // The same object under two types: the code under test takes the interface, while sim gives
  // access to what was posted and to the authorization switch.
  std::shared_ptr<platform::Notifications> centre = sim;
  ASSERT_TRUE(post_user_notification(centre, "Title", "Body", std::string("n-1"), std::string("s-1")));
  ASSERT_TRUE(post_user_notification(centre, "Title", "Body", std::string("n-1"), std::nullopt));
  // A session without an id is not used.
  ASSERT_TRUE(post_user_notification(centre, "T", "B", std::nullopt, std::string("s-2")));
  auto posted = sim->posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].title, "Title");
  EXPECT_EQ(posted[0].body, "Body");
  // The whole map is compared, so an additional key would fail too.
  EXPECT_EQ(posted[0].user_info,
            (platform::UserInfo{{"qeltNotificationId", "n-1"}, {"qeltSessionId", "s-1"}}));
  EXPECT_EQ(posted[1].user_info, (platform::UserInfo{{"qeltNotificationId", "n-1"}}));
  EXPECT_TRUE(posted[2].user_info.empty());
  for (const auto& p : posted) {
    // The identifier is this prefix followed by one or more digits and nothing else.
    const std::string prefix = "tolvane-notification-";
    ASSERT_TRUE(p.identifier.starts_with(prefix)) << p.identifier;
    const std::string digits = p.identifier.substr(prefix.size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << p.identifier;
  }
  // Both posts carry the id "n-1" and still get different identifiers. The notification centre
  // replaces a notification when its identifier is used again, so a shared one would make the
  // second post wipe out the first.
  EXPECT_NE(posted[0].identifier, posted[1].identifier);

  // Authorization is taken away after three posts, so the count below must stay at three.
  sim->set_authorized(false);
  auto denied = post_user_notification(centre, "T", "B", std::nullopt, std::nullopt);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "UNUserNotificationCenter authorization denied");
  EXPECT_EQ(sim->posted().size(), 3u) << "nothing is added without authorization";
}

// ---------------------------------------------------------------- subprocess

struct ProcessRun {
  // Stays -1 when the program could not be started or was ended by a signal. An exit status is 0
  // or more, so no row can match it by accident.
  int status = -1;
  std::string err;
};

// Gives each test a folder of its own under /tmp that serves as home, data and XDG folders, and
// runs copies of the built program in it.
class NotifyOnlyProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/wendle-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"home", "data", "xdg/config", "xdg/data", "xdg/cache", "xdg/runtime"})
      fs::create_directories(root_ / d);
    // The XDG rules ask for a runtime folder that its owner alone can enter, mode 0700; replace
    // takes away the group and other bits left by the umask.
    fs::permissions(root_ / "xdg/runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A copy of the built program at `relative` under the test's folder.
  fs::path place_program(const fs::path& relative) {
    fs::path target = root_ / relative;
    fs::create_directories(target.parent_path());
    // A real copy, since the outcome depends on the path the program runs from.
    fs::copy_file(WENDLE_SHELL_EXE, target, fs::copy_options::overwrite_existing);
    // The program loads its toolkit module from beside itself.
    const fs::path module = fs::path(WENDLE_SHELL_EXE).parent_path() / "libkeelwork-wendle-toolkit.so";
    fs::copy_file(module, target.parent_path() / module.filename(), fs::copy_options::overwrite_existing);
    return target;
  }

  // Runs the program to its end and returns its exit status with all it wrote to stderr; stdout is
  // thrown away.
  ProcessRun run(const fs::path& program, const std::vector<std::string>& args,
          const std::vector<std::string>& extra_env) {
    // The environment is written out in full and not inherited, so the settings of the machine
    // running the tests do not reach the program.
    std::vector<std::string> env = {
        "HOME=" + (root_ / "home").string(),
        "KEELWORK_DATA_DIR=" + (root_ / "data").string(),
        "KEELWORK_WEB_PORT=0",
        "XDG_CONFIG_HOME=" + (root_ / "xdg/config").string(),
        "XDG_DATA_HOME=" + (root_ / "xdg/data").string(),
        "XDG_CACHE_HOME=" + (root_ / "xdg/cache").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "xdg/runtime").string(),
        "PATH=/usr/bin:/bin",
        // Every symbol of the toolkit module bound as it is loaded: one the
        // program does not export fails the load here.
        "LD_BIND_NOW=1",
    };
    // Appended, not merged: extra_env is for names that are not in the list above.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These hold pointers into argv_text and env, so neither vector may change from here until the
    // spawn. Both lists must end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    fs::path err_file = root_ / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // O_TRUNC matters, as each run of a test writes to the same file and would otherwise keep the
    // tail of a longer earlier text.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn takes argv[0] as a path and does no search in PATH. It returns the error number
    // directly, with 0 for success.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProcessRun result;
    // No child exists here, so there is nothing to wait for.
    if (rc != 0) return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read after waitpid has returned, when the program has written all it will write.
    std::ifstream in(err_file);
    result.err.assign(std::istreambuf_iterator<char>(in), {});
    return result;
  }

  fs::path root_;
};

TEST_F(NotifyOnlyProcess, ExitStatusesOfTheRealProgram) {
  // Two copies of one program that differ in their path alone, which decides between status 3 and
  // a post.
  const fs::path bare = place_program("bin/keelwork-wendle");
  const fs::path bundled = place_program("X.app/Contents/MacOS/keelwork-wendle");
  const std::vector<std::string> sim = {"WENDLE_PLATFORM=sim"};
  struct Case {
    std::string name;
    fs::path program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  // The row without a session runs outside a bundle and still expects 2, which fixes the order:
  // arguments are checked before the path. WENDLE_SIM_NOTIFICATIONS chooses how the simulated
  // service fails; the rows without it post normally.
  const Case table[] = {
      {"repeated flag", bundled,
       {"--notify-only", "--title", "T", "--title", "B", "--id", "I", "--session", "S"}, sim, 2,
       "[native_notification] notify-only-invalid-args\n"},
      {"missing session", bare, {"--notify-only", "--title", "T", "--body", "B", "--id", "I"}, sim, 2,
       "[native_notification] notify-only-invalid-args\n"},
      {"outside a bundle", bare, valid_args(), sim, 3,
       "[native_notification] notify-only-backend-unavailable\n"},
      {"posted", bundled, valid_args(), sim, 0, ""},
      {"authorization denied", bundled, valid_args(), {"WENDLE_PLATFORM=sim", "WENDLE_SIM_NOTIFICATIONS=denied"},
       4, "[native_notification] notify-only-post-failed: UNUserNotificationCenter authorization denied\n"},
      {"post refused", bundled, valid_args(), {"WENDLE_PLATFORM=sim", "WENDLE_SIM_NOTIFICATIONS=rejected"}, 4,
       "[native_notification] notify-only-post-failed: UNUserNotificationCenter rejected notification "
       "request\n"},
      {"no service", bundled, valid_args(), {"WENDLE_PLATFORM=sim", "WENDLE_SIM_NOTIFICATIONS=unavailable"}, 4,
       "[native_notification] notify-only-post-failed: UNUserNotificationCenter authorization request "
       "failed: Notification service unavailable\n"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    ProcessRun r = run(c.program, c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace wendle
