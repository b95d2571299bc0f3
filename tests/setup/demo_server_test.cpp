// The bundle's own web server on its own: the shell's child contract, and
// the page's routes refusing what another site or path could send them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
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

const fs::path kDemoServer = fs::path(WENDLE_SOURCE_DIR) / "resources" / "demo-server" / "webServer.cjs";

// gtest builds a new fixture for each test, so each one has its own node process, port and data
// folder, and notes or recordings do not carry over.
class DemoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SpawnOptions o;
    o.program = "node";
    o.args = {kDemoServer.string()};
    o.env = core::EnvBlock::inherit()
                .set("WEB_PORT", std::to_string(port_))
                .set("KEELWORK_WENDLE_BOOT_TOKEN", "0123abcd")
                .set("KEELWORK_DATA_DIR", (dir_ / "data").string());
    // A pipe, because closing its writing end is the signal for the server to stop; TearDown and
    // the first test both rely on it.
    o.stdin_mode = core::StdinMode::Pipe;
    auto child = core::spawn(o);
    ASSERT_TRUE(child) << child.error();
    // Stored before the health check, so that TearDown can still end the process when that check
    // fails.
    server_.emplace(std::move(*child));
    // The process exists before it listens, so the request is repeated: each try may take 1 s and
    // the whole wait 30 s.
    ASSERT_TRUE(testing_support::eventually([&] { return core::http_get(url("/api/health"), 1s).has_value(); }, 30s));
  }
  void TearDown() override {
    // Empty when the spawn in SetUp failed; TearDown runs even then.
    if (!server_) return;
    // The server gets 10 s to end by itself after its input closes. Past that it is killed, and
    // the wait that follows reaps it.
    server_->close_stdin();
    if (!wsupport::wait_exit(*server_, 10s)) {
      (void)server_->send_signal(SIGKILL);
      (void)server_->wait();
    }
  }
  std::string url(const std::string& path) const { return "http://localhost:" + std::to_string(port_) + path; }

  // Members are destroyed in reverse order, so the folder goes after the handle of the child that
  // writes into it.
  testing_support::TempDir dir_;
  std::uint16_t port_ = wsupport::free_port();
  std::optional<core::Child> server_;
};

TEST_F(DemoServer, ProvesTheBootTokenAndEndsWithItsInput) {
  // The challenge travels in the query and the proof returns in the body. The same body must fail
  // against another token, which shows that the proof depends on the token and not just on the
  // challenge.
  auto answer = core::http_get(url("/api/health?bootChallenge=c0ffee"), 2s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(wendle::health_body_proves(answer->body, "0123abcd", "c0ffee")) << answer->body;
  EXPECT_FALSE(wendle::health_body_proves(answer->body, "another", "c0ffee"));

  // The quit guard answers only the bearer the server left in the data folder.
  const std::string token = testing_support::read_file(dir_ / "data" / ".dev-token");
  core::HttpRequest guard;
  guard.url = url("/api/quit-guard");
  // Takes the first line without its newline; if there were no newline, find would give npos and
  // substr would keep the whole text.
  guard.bearer = token.substr(0, token.find('\n'));
  auto allowed = core::http_request(guard);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(nlohmann::json::parse(allowed->body)["activeRuns"], 0);
  guard.bearer = "not-the-token";
  EXPECT_EQ(core::http_request(guard)->status, 401);

  // Closed here rather than left to TearDown so that the exit can be examined: it has to be a
  // normal one with code 0, not an end by signal.
  server_->close_stdin();
  auto status = wsupport::wait_exit(*server_, 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited() && status->code() == 0) << status->describe();
}

TEST_F(DemoServer, ThePagesRoutesRefuseOtherSitesAndOtherFiles) {
  fs::create_directories(dir_ / "data" / "native-desktop" / "screenshots");
  testing_support::write_file(dir_ / "data" / "native-desktop" / "screenshots" / "native_screenshot_1.jpg", "jpeg");
  // The text/plain row matters because a browser lets a page send that type to another site
  // without a preflight. The Host rows reach the same port under a foreign name, as a page would
  // whose name had been pointed at this machine. From data/native-desktop/screenshots,
  // "..%2f..%2f" leads up to data/.dev-token, a file the server does write, so that 404 is a
  // refusal and not a plain miss.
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
    // All POST cases carry the same body, so a different status can come only from the path, the
    // headers or the content type.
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

// The page's "Record 3 s": the recording is the first 3 s of sound the
// recorder sends, counted from its first samples however late they come, and
// says when it holds them; a recorder that ends sooner gives what it sent.
TEST_F(DemoServer, ARecordingHoldsTheSecondsAskedForFromTheFirstSamples) {
  struct Case {
    const char* name;
    double sent_seconds;  // what the stand-in recorder writes, then it ends
    // The length to be reported, the smaller of sent and asked: 3.0 of 5.0 in the first case, 1.2
    // of 3 in the second.
    double seconds;
    // Tells a recording that reached the length asked for from one cut short by the recorder's
    // end.
    bool full;
  } cases[] = {
      {"a recorder that sends more than asked", 5.0, 3.0, true},
      {"a recorder that ends sooner", 1.2, 1.2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as a folder name, which gives each round a fifo of its own.
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    const fs::path fifo = folder / "audio-capture.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    core::HttpRequest begin;
    begin.method = "POST";
    begin.url = url("/demo/recording");
    begin.content_type = "application/json";
    begin.body = nlohmann::json{{"fifoPath", fifo.string()}, {"seconds", 3}}.dump();
    auto begun = core::http_request(begin);
    ASSERT_TRUE(begun) << begun.error();
    ASSERT_EQ(nlohmann::json::parse(begun->body)["ok"], true) << begun->body;
    auto summary = [&] { return nlohmann::json::parse(core::http_get(url("/demo/recording"), 5s)->body); };
    EXPECT_EQ(summary()["bytes"], 0) << "nothing counts before the first samples";

    // The stand-in recorder: 16 kHz mono 16-bit samples in chunks of 0.1 s.
    std::thread recorder([&] {
      // Opening a fifo for writing blocks until a reader has opened it, so this is done on a
      // second thread while the test goes on polling.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      // Samples first, then 2 bytes for each: 5.0 s gives 160000 bytes and 1.2 s gives 38400.
      // Doubling after the cast keeps the total even, so the sound never ends in half a sample.
      const std::size_t total = static_cast<std::size_t>(c.sent_seconds * 16000) * 2;
      const std::vector<char> chunk(3200, '\x10');
      for (std::size_t sent = 0; sent < total;) {
        const std::size_t n = std::min(chunk.size(), total - sent);
        // A write may take fewer bytes than offered, so the count moves on by what was taken and
        // not by n.
        const ssize_t w = ::write(fd, chunk.data(), n);
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
      }
      ::close(fd);
    });
    nlohmann::json s;
    // Each poll stores its summary in s, so the checks below read the very one that reported done.
    ASSERT_TRUE(testing_support::eventually([&] { return (s = summary())["done"] == true; }, 30s)) << s.dump();
    recorder.join();
    EXPECT_EQ(s["ok"], true) << s.dump();
    EXPECT_NEAR(s["seconds"].get<double>(), c.seconds, 0.01) << s.dump();
    EXPECT_EQ(s["full"], c.full) << s.dump();
    auto wav = core::http_get(url("/demo/recording.wav"), 5s);
    ASSERT_TRUE(wav) << wav.error();
    // A 44-byte WAV header and then 32000 bytes for each second: 96044 bytes for 3.0 s and 38444
    // for 1.2 s.
    EXPECT_EQ(wav->body.size(), 44 + static_cast<std::size_t>(c.seconds * 32000)) << "the file holds the same";
  }
}

}  // namespace
