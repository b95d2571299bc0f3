// The bundle's own web server on its own: the shell's child contract, and
// the page's routes refusing what another site or path could send them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/webserver_supervise/support.h"
#include "webserver_supervise/launch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script comes from the source tree, not from an assembled bundle.
const fs::path kDemoServer = fs::path(WENDLE_SOURCE_DIR) / "resources" / "demo-server" / "webServer.cjs";

// Each test starts its own node process on its own port and data folder, because gtest builds a
// new fixture per test. What one test writes can't be seen by the next.
class DemoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SpawnOptions o;
    o.program = "node";
    o.args = {kDemoServer.string()};
    // The child keeps the test's environment apart from these three values. The boot token is the
    // value the first test later proves against the health answer.
    o.env = core::EnvBlock::inherit()
                .set("WEB_PORT", std::to_string(port_))
                .set("KEELWORK_WENDLE_BOOT_TOKEN", "0123abcd")
                .set("KEELWORK_DATA_DIR", (dir_ / "data").string());
    // The test holds the writing end of this pipe. Closing it is how a test and TearDown ask the
    // server to end.
    o.stdin_mode = core::StdinMode::Pipe;
    auto child = core::spawn(o);
    ASSERT_TRUE(child) << child.error();
    server_.emplace(std::move(*child));
    // The test body must not start before the server listens. Here only the arrival of an answer
    // counts, not its status.
    ASSERT_TRUE(testing_support::eventually([&] { return core::http_get(url("/api/health"), 1s).has_value(); }, 30s));
  }
  // gtest calls this even when SetUp failed, so server_ may be empty. The first test has already
  // closed the input and seen the exit, and both steps are then repeated on an ended child.
  void TearDown() override {
    if (!server_) return;
    server_->close_stdin();
    // After SIGKILL the wait collects the process, so none is left behind holding the port or the
    // data folder.
    if (!wsupport::wait_exit(*server_, 10s)) {
      (void)server_->send_signal(SIGKILL);
      (void)server_->wait();
    }
  }
  std::string url(const std::string& path) const { return "http://localhost:" + std::to_string(port_) + path; }

  // Declared before server_ and so destroyed after it: the data folder outlives the child that
  // writes there.
  testing_support::TempDir dir_;
  std::uint16_t port_ = wsupport::free_port();
  std::optional<core::Child> server_;
};

TEST_F(DemoServer, ProvesTheBootTokenAndEndsWithItsInput) {
  auto answer = core::http_get(url("/api/health?bootChallenge=c0ffee"), 2s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(wendle::health_body_proves(answer->body, "0123abcd", "c0ffee")) << answer->body;
  // The same body must fail with a different token; otherwise a check that accepts any body would
  // pass too.
  EXPECT_FALSE(wendle::health_body_proves(answer->body, "another", "c0ffee"));

  // The quit guard answers only the bearer the server left in the data folder.
  const std::string token = testing_support::read_file(dir_ / "data" / ".dev-token");
  core::HttpRequest guard;
  guard.url = url("/api/quit-guard");
  // Takes the first line: "abc\n" gives "abc". Without a newline, find answers npos and the whole
  // text is used.
  guard.bearer = token.substr(0, token.find('\n'));
  auto allowed = core::http_request(guard);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(nlohmann::json::parse(allowed->body)["activeRuns"], 0);
  // Only the bearer changes between the two requests, so the 401 can come from nothing else.
  guard.bearer = "not-the-token";
  EXPECT_EQ(core::http_request(guard)->status, 401);

  server_->close_stdin();
  auto status = wsupport::wait_exit(*server_, 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe();
}

TEST_F(DemoServer, ThePagesRoutesRefuseOtherSitesAndOtherFiles) {
  fs::create_directories(dir_ / "data" / "native-desktop" / "screenshots");
  testing_support::write_file(dir_ / "data" / "native-desktop" / "screenshots" / "native_screenshot_1.jpg", "jpeg");
  // The path "..%2f..%2f.dev-token" climbs from data/native-desktop/screenshots to
  // data/.dev-token, the token file that the first test reads. Its 404 therefore hides a file the
  // server does leave there.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    int status;
  } cases[] = {
      {"the page's own note", "POST", "/demo/note", {}, "application/json", 200},
      {"a note sent as a simple request", "POST", "/demo/note", {}, "text/plain", 403},
      {"a note from another site", "POST", "/demo/note", {{"Origin", "http://elsewhere.example"}}, "application/json",
       403},
      {"a calendar read from another site", "POST", "/demo/calendar", {{"Origin", "http://elsewhere.example"}},
       "application/json", 403},
      {"the server's facts by another name", "GET", "/demo/server", {{"Host", "rebound.example:" + std::to_string(port_)}},
       "", 403},
      {"the page by another name", "GET", "/", {{"Host", "rebound.example:" + std::to_string(port_)}}, "", 403},
      {"a screenshot the shell wrote", "GET", "/demo/shots/native_screenshot_1.jpg", {}, "", 200},
      {"another file of the data folder", "GET", "/demo/shots/..%2f..%2f.dev-token", {}, "", 404},
      {"a file by another name", "GET", "/demo/shots/secret.jpg", {}, "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::HttpRequest r;
    r.method = c.method;
    r.url = url(c.path);
    r.headers = c.headers;
    // The POST cases share one body, so their statuses differ through path, headers and content
    // type alone. A refused note that was kept after all would show as an extra line in
    // panels.jsonl.
    if (c.method == "POST") {
      r.body = R"({"panel":"test","ok":true,"text":"x"})";
      r.content_type = c.content_type;
    }
    auto answer = core::http_request(r);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status) << answer->body;
  }
  // Only the accepted note was kept.
  EXPECT_EQ(testing_support::read_file(dir_ / "data" / "demo-server" / "panels.jsonl"),
            "{\"panel\":\"test\",\"ok\":true,\"text\":\"x\"}\n");
}

}  // namespace
