// The stand-in server keeps the rest of the contract the quit path relies on:
// the ".dev-token" bearer on /api/quit-guard and /api/quit-intent, and its
// behaviours around end of input and SIGTERM.
#include <gtest/gtest.h>

#include "core/http_client.h"
#include "tests/webserver_supervise/support.h"
#include "webserver_supervise/health.h"
#include "webserver_supervise/launch.h"
#include "webserver_supervise/slots.h"

namespace {

using namespace wendle;
using wsupport::WebEnv;

// The mode is set before the start because the server process takes it from its environment. A
// failed start throws, since ASSERT macros cannot be used in a function that returns a value.
core::Child launch(WebEnv& env, const std::string& mode) {
  env.home.env().set("STANDIN_WEBSERVER_MODE", mode);
  auto host = wsupport::make_host(env, std::make_shared<wsupport::FastClock>());
  BootDiagnostics boot = begin_boot_record(host->identity, env.port);
  auto child = start_web_server_and_wait(*host, boot);
  if (!child) throw std::runtime_error(child.error().text());
  return std::move(*child);
}

TEST(StandIn, QuitEndpointsAnswerOnlyTheDevTokenBearer) {
  WebEnv env;
  core::Child child = launch(env, "running-tasks,armed-schedules");
  // Outside an application bundle the token lies beside the script.
  std::string token = wsupport::read_file(env.root / "dist/web/.dev-token");
  // Drops trailing newlines only. For an empty file npos + 1 wraps to 0, the whole string is
  // erased, and the size check below fails.
  token.erase(token.find_last_not_of("\n") + 1);
  ASSERT_EQ(token.size(), 36u);
  const std::string base = "http://localhost:" + std::to_string(env.port);

  // As long as the real token, so the 401 turns on the token's content and not on its length.
  auto refused = core::http_get(base + "/api/quit-guard", kHealthTimeout, std::string(36, 'f'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto guard = core::http_get(base + "/api/quit-guard", kHealthTimeout, token);
  ASSERT_TRUE(guard);
  EXPECT_EQ(nlohmann::json::parse(guard->body),
            (nlohmann::json{{"activeRuns", 2}, {"armedSchedules", 1}, {"language", "en"}}));
  auto intent = core::http_post_json(base + "/api/quit-intent", R"({"mode":"stop"})", kHealthTimeout, token);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->status, 200);
  // The report keeps the request body as raw text, so the expected entry is a string and not a
  // parsed object; one entry means one recorded intent.
  EXPECT_EQ(wsupport::standin_report(env)["quitIntents"], nlohmann::json::array({R"({"mode":"stop"})"}));

  child.close_stdin();
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "exit status: 0");
}

TEST(StandIn, BehavioursAroundEndOfInputAndSigterm) {
  struct Case {
    const char* mode;
    bool stops_at_eof;
    bool stops_at_sigterm;
  } cases[] = {
      {"healthy", true, true},
      {"ignore-eof", false, true},
      {"ignore-sigterm", true, false},
      {"ignore-eof,ignore-sigterm", false, false},
  };
  // A failed poll counts as "not ended yet", so it is tried again until `eventually` gives up.
  auto exits = [](core::Child& child) {
    return wsupport::eventually([&] { return child.try_wait().value_or(std::nullopt).has_value(); });
  };
  for (const auto& c : cases) {
    WebEnv env;
    core::Child child = launch(env, c.mode);
    // Input is still open here, so an exit at this point is due to the signal alone.
    ASSERT_TRUE(child.send_signal(SIGTERM));
    if (c.stops_at_sigterm) {
      EXPECT_TRUE(exits(child)) << c.mode;
      continue;
    }
    // It says so, and keeps serving.
    EXPECT_TRUE(wsupport::eventually([&] {
      return wsupport::read_file(env.log_dir() / "webserver-stdio.log").find("standin: SIGTERM ignored") != std::string::npos;
    })) << c.mode;
    // Asked only after the log line has appeared: signals arrive asynchronously, and an earlier
    // answer could come from before the server handled this one.
    EXPECT_TRUE(probe_web_server_health()) << c.mode;
    child.close_stdin();
    if (c.stops_at_eof) {
      EXPECT_TRUE(exits(child)) << c.mode;
      continue;
    }
    // Until the report exists standin_report gives null, and looking up a key in that is not true,
    // so the poll goes on.
    EXPECT_TRUE(wsupport::eventually([&] { return wsupport::standin_report(env)["stdinEnded"] == true; })) << c.mode;
    EXPECT_TRUE(probe_web_server_health()) << c.mode;
    core::FakeClock clock;
    // This mode ignores both gentler stops, so only SIGKILL, which a process cannot ignore,
    // accounts for the status below.
    stop_and_reap(child, clock, std::chrono::seconds(0));
    EXPECT_EQ(child.reaped()->describe(), "signal: 9 (SIGKILL)") << c.mode;
  }
}

TEST(StandIn, RootPageTellsTheShellTheRendererIsReady) {
  WebEnv env;
  core::Child child = launch(env, "healthy");
  auto page = core::http_get("http://localhost:" + std::to_string(env.port) + "/", kHealthTimeout);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Looks for the text in the served page; no script is run.
  EXPECT_NE(page->body.find("renderer-ready"), std::string::npos);
  core::FakeClock clock;
  stop_and_reap(child, clock, std::chrono::seconds(3));
}

}  // namespace
