/*
 * Builds the application context from the built-in constants and checks the configuration, package
 * data, assets and icon it carries. The version and updater key parsers are tried on good and bad
 * input, the key parser also on a fresh pair made by the minisign program, which has to be on the
 * PATH. The last test spoils one constant at a time and expects the process to exit. The other
 * builds return a result that can be inspected.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/context.h"
#include "core/crypto.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace wendle;

// POSIX leaves this declaration to the program. run() passes it on, so a child sees the same
// environment as the test.
extern char** environ;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a program to its end and returns its exit status, or -1 if it could not be started or was
// ended by a signal. argv must name at least the program.
int run(const std::vector<std::string>& argv) {
  // The pointers borrow the strings of argv, which outlive the call. The closing null is how the
  // child finds the end of the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using testing_support::TempDir;

}  // namespace

TEST(AppContext, CarriesTheBuiltInConfiguration) {
  auto ctx = build_context_on_thread(embedded_asset_table());
  ASSERT_TRUE(ctx) << ctx.error();
  const AppConfig& c = ctx->config;
  EXPECT_EQ(c.product_name, "Tolvane");
  EXPECT_EQ(c.version, "0.34.2");
  EXPECT_EQ(c.identifier, "com.halvard.keelwork");
  EXPECT_EQ(c.content_security_policy.size(), 558u);
  EXPECT_EQ(c.dev_url.port, 8180);
  EXPECT_FALSE(c.freeze_prototype);

  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* main = c.window("main");
  // The lookup gives a null pointer for an unknown label, so the test must stop here before it
  // reads the fields.
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url.scheme, "about");
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->title, "Tolvane");
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 800);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 640);
  EXPECT_FALSE(main->max_width);
  EXPECT_TRUE(main->hidden_title);
  EXPECT_EQ(main->traffic_light_position->y, 26.2);
  EXPECT_EQ(main->background_color->r, 24);
  EXPECT_EQ(main->background_color->b, 27);

  const UpdaterSettings updater = c.updater();
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(updater.endpoints[0].ends_with("/releases/latest/download/latest.json"));
  // 152 base64 characters hold 112 to 114 bytes. A minisign key file with a full 16-digit id fits:
  // 39 bytes of comment text, the id, a newline and the 57-byte key line make 113.
  EXPECT_EQ(updater.pubkey.size(), 152u);
  EXPECT_TRUE(parse_minisign_public_key(updater.pubkey));
  EXPECT_EQ(c.plugins.at("updater").begin().key(), "endpoints");

  EXPECT_EQ(ctx->package_info.version.minor, 34u);
  EXPECT_EQ(ctx->package_info.crate_name, "keelwork-wendle");
  // The same address shows that the context refers to the embedded table and does not copy its
  // entries.
  EXPECT_EQ(ctx->assets->iter().data(), embedded_asset_table().iter().data());
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 4096u);
  EXPECT_FALSE(ctx->command_grants.empty());
}

TEST(AppContext, VersionsParseAsSemanticVersions) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Exactly three numbers are required, without leading zeros, and a hyphen must be followed by a
  // pre-release part.
  const Case cases[] = {{"0.34.2", true},  {"1.2.3-beta.1+build.5", true}, {"0.34", false}, {"0.34.2.1", false},
                        {"01.2.3", false}, {"1.2.x", false},               {"", false},     {"1.2.3-", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
  // The pre-release part ends at the plus sign, and neither part keeps its separator.
  auto v = parse_semver("1.2.3-beta.1+build.5");
  EXPECT_EQ(v->pre, "beta.1");
  EXPECT_EQ(v->build, "build.5");
}

TEST(AppContext, UpdaterKeyIsAMinisignPublicKeyOfTheConfiguredPair) {
  TempDir dir;
  const fs::path pub = dir.path() / "release.pub", key = dir.path() / "release.key";
  // -W makes a key pair without a password; otherwise minisign would ask for one and the test
  // would wait.
  ASSERT_EQ(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", key.string()}), 0);
  const std::string file = read_file(pub);
  // The file's length follows its key id, whose leading zeros minisign
  // drops: one key in sixteen gives a shorter file, so only its form is
  // fixed (a comment line, then the 56-character key line).
  ASSERT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  const auto key_line = file.find('\n');
  ASSERT_NE(key_line, std::string::npos) << file;
  // The key line is the base64 of 42 bytes (2 for the algorithm, 8 for the key id, 32 for the
  // key), which is 56 characters, plus the newline.
  ASSERT_EQ(file.size() - key_line - 1, 57u) << file;
  // The configuration holds the whole file encoded once more, comment line included, so the key
  // itself is in base64 twice.
  const std::string base64 = core::base64_encode(file);

  auto parsed = parse_minisign_public_key(base64);
  ASSERT_TRUE(parsed) << parsed.error();
  // The comment names the key id (minisign drops its leading zeros).
  ASSERT_EQ(parsed->key_id.size(), 16u);
  // The parsed id always has 16 digits, so its zeros are cut to match the file: "0A1..." is
  // written as "A1...".
  const std::string id = parsed->key_id.substr(parsed->key_id.find_first_not_of('0'));
  // The words before the id and the newline after it pin both ends, so a part of the id cannot
  // match.
  EXPECT_NE(file.find("public key " + id + "\n"), std::string::npos) << file;

  ContextConstants constants = builtin_context_constants();
  constants.updater_pubkey = base64;
  auto ctx = build_app_context(embedded_asset_table(), constants);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->config.updater().pubkey, base64);

  for (std::string_view bad : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"})
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
}

TEST(AppContextDeathTest, AFailingBuildExitsWith101) {
  // The child starts the test binary anew instead of going on from a bare fork, which matters when
  // threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string_view name;
    // The lambdas below capture nothing, so they convert to plain function pointers.
    void (*spoil)(ContextConstants&);
  };
  const Case cases[] = {
      {"dev url", [](ContextConstants& c) { c.dev_url = "http://local host:8180/"; }},
      {"window url", [](ContextConstants& c) { c.main_window_url = "blank"; }},
      {"version", [](ContextConstants& c) { c.version = "0.34"; }},
      {"updater endpoint", [](ContextConstants& c) { c.updater_endpoint = "http://example.com/releases/latest/download/latest.json"; }},
      {"updater key", [](ContextConstants& c) { c.updater_pubkey = "AAAA"; }},
  };
  for (const auto& c : cases) {
    // Fresh constants for each case keep one spoiled value from causing the failure of the next.
    ContextConstants constants = builtin_context_constants();
    c.spoil(constants);
    // The build runs in a child process, so its exit does not end the loop. Both the status and
    // the message on stderr must match.
    EXPECT_EXIT(build_context_or_exit(embedded_asset_table(), constants), ::testing::ExitedWithCode(101),
                "the generated Wendle `Context` panicked during creation\n")
        << c.name;
  }
}
