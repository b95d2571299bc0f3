/*
 * Tests the handshake by which the shell makes sure that the server answering on its port is the
 * child it has just started. The shell draws a token, sends a challenge with its health requests
 * and accepts an answer only if its bootProof matches the proof computed from both. The first
 * tests check the plain functions behind this; the handshake tests run await_boot_handshake with
 * an ordinary process as the child and an in-process HTTP stub as whatever answers. Time is a fake
 * clock that the handshake's own pauses move on, so ninety seconds pass without being waited for.
 * A boot record has to be begun first, as the handshake writes its stage, match and issues into
 * it.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "core/siphash.h"
#include "tests/webserver_supervise/support.h"
#include "webserver_supervise/launch.h"

namespace {

using namespace wendle;

// A fixed token of the same length as a drawn one, so that the values derived from it can be
// written down as constants.
const std::string kZeroToken(64, '0');

// The stubs further down compute their answers with boot_proof itself, so a changed algorithm
// would still agree with itself there. The constants here are what makes such a change show.
TEST(BootToken, FixedTokenNamesItsBootAndProvesWithTheKnownVector) {
  EXPECT_EQ(core::boot_id_hex(kZeroToken), "6f5904ded45b0d2c");
  const std::string challenge(64, '1');
  EXPECT_EQ(boot_proof(kZeroToken, challenge), "e5c32d11c50b90c58c276f12947153d6957f5e91bf1fb41151d576ce1c4d13a7");
  // A drawn token differs from run to run, so only its form is checked: 64 characters, all
  // lower-case hex digits.
  auto drawn = generate_handshake_hex();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(drawn->size(), 64u);
}

// The comparison is exact, and whatever is not a JSON object with a matching string under
// bootProof counts as unproven. That covers a number, an array holding the right proof, text that
// is not JSON and an empty body; none of them may throw.
TEST(BootToken, HealthBodyProvesOnlyWithTheExactLowerCaseProof) {
  const std::string ch(64, '1');
  const std::string proof = boot_proof(kZeroToken, ch);
  std::string upper = proof;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string body;
    bool proves;
  } cases[] = {
      {R"({"bootProof":")" + proof + R"(","ok":true})", true},
      {R"({"bootProof":")" + upper + R"("})", false},
      {R"({"bootProof":")" + boot_proof("other", ch) + R"("})", false},
      {R"({"bootProof":")" + proof.substr(1) + R"("})", false},
      {R"({"ok":true})", false},
      {R"({"bootProof":42})", false},
      {"[\"" + proof + "\"]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(health_body_proves(c.body, kZeroToken, ch), c.proves) << c.body;
}

TEST(PortHolders, LinesParseAsPidsWithoutSelfOrRepeats) {
  // With 7 as the own pid, the blank before 12 and the plus before 34 are accepted, the second 12
  // is dropped as a repeat, abc and the empty line are skipped, 99999999999 does not fit into 32
  // bits, and 7 is left out as the caller itself.
  EXPECT_EQ(parse_port_pid_lines(" 12\n+34\n12\nabc\n99999999999\n7\n\n", 7), (std::vector<std::uint32_t>{12, 34}));
}

// An in-process health endpoint standing for whatever answers on the port.
class HealthStub {
 public:
  using Answer = std::function<std::string(int n, const std::string& challenge)>;
  // The port is bound on the caller's thread, so a port already in use throws here, and a stub
  // that was constructed holds its port. Only the serving loop runs on the second thread.
  HealthStub(std::uint16_t port, Answer answer) : answer_(std::move(answer)) {
    server_.Get("/api/health", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the answer is made, so the first request is number 1.
      int n = ++count_;
      res.set_content(answer_(n, req.get_param_value("bootChallenge")), "application/json");
    });
    if (!server_.bind_to_port("127.0.0.1", port)) throw std::runtime_error("stub bind failed");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HealthStub() {
    // stop() ends the serving loop and join() waits for its thread; destroying a thread that is
    // still joinable would end the whole test program.
    server_.stop();
    thread_.join();
  }
  int count() const { return count_; }

 private:
  Answer answer_;
  httplib::Server server_;
  std::thread thread_;
  // Atomic because the requests are handled on the server's threads while the test reads the count
  // from its own.
  std::atomic<int> count_{0};
};

// A child that neither listens nor ends within a test, so the outcome depends on the stub alone.
// It throws on failure because gtest's ASSERT macros cannot be used in a function that returns a
// value.
core::Child sleeping_child() {
  core::SpawnOptions o;
  o.program = "sleep";
  o.args = {"600"};
  o.stdin_mode = core::StdinMode::Pipe;
  auto c = core::spawn(o);
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

TEST(Handshake, ProofTableOnAFakeClock) {
  const std::string token = *generate_handshake_hex();
  const std::string plain = R"({"ok":true})";
  auto with = [](const std::string& proof) { return R"({"ok":true,"bootProof":")" + proof + "\"}"; };
  struct Case {
    const char* name;
    HealthStub::Answer answer;
    bool succeeds;
  } cases[] = {
      {"no proof", [&](int, const std::string&) { return plain; }, false},
      {"upper case",
       [&](int, const std::string& ch) {
         auto p = boot_proof(token, ch);
         for (auto& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return with(p);
       },
       false},
      {"wrong key", [&](int, const std::string& ch) { return with(boot_proof("0" + token, ch)); }, false},
      {"late right", [&](int n, const std::string& ch) { return n <= 3 ? plain : with(boot_proof(token, ch)); }, true},
  };
  for (const auto& c : cases) {
    wsupport::WebEnv env(false);
    auto clock = std::make_shared<core::FakeClock>();
    auto host = wsupport::make_host(env, clock);
    HealthStub stub(env.port, c.answer);
    BootDiagnostics boot = begin_boot_record(host->identity, env.port, *clock);
    core::Child child = sleeping_child();
    // Read now, because the child is moved into the handshake on the next line and the pid is
    // needed for the last check.
    const pid_t pid = child.pid();
    // The handshake takes the child over. On success it hands it back in the result, and the test
    // has to end it; on failure it has already killed and reaped it.
    auto result = await_boot_handshake(*host, boot, LaunchedChild{std::move(child), token});
    ASSERT_EQ(result.has_value(), c.succeeds) << c.name;
    if (c.succeeds) {
      // Three answers without a proof and the fourth with it: unproven answers are asked again and
      // do not end the handshake.
      EXPECT_EQ(stub.count(), 4) << c.name;
      EXPECT_EQ(boot.stage, BootStage::HealthReady);
      EXPECT_EQ(boot.health_matched_boot_token, true);
      (void)result->send_signal(SIGKILL);
      (void)result->wait();
      continue;
    }
    // 90 s of fake time at 100 ms a turn; the stub still answers afterwards,
    // so the port counts as someone else's.
    EXPECT_GE(clock->elapsed(), std::chrono::seconds(90)) << c.name;
    const std::string url = "http://localhost:" + std::to_string(env.port) + "/api/health";
    EXPECT_EQ(result.error().text(), port_occupied_text(env.port, "Timed out after 90s waiting for " + url +
                                                                " with matching boot token"))
        << c.name;
    // The same text once more, spelled out: the check above uses port_occupied_text on both sides
    // and would not notice a change of its wording.
    EXPECT_EQ(result.error().text(), "端口 " + std::to_string(env.port) +
                                  " 被其他进程占用，Tolvane 无法启动自己的服务。\n请退出占用端口的程序（或重启电脑）后重试。\n\n原始错误: "
                                  "Timed out after 90s waiting for " + url + " with matching boot token");
    EXPECT_EQ(boot.stage, BootStage::Failed);
    EXPECT_EQ(boot.health_matched_boot_token, false);
    ASSERT_EQ(boot.issues.size(), 1u);
    EXPECT_EQ(boot.issues[0].code, "desktop-shell-port-occupied");
    EXPECT_TRUE(wsupport::process_gone(pid)) << c.name << ": the child is killed and reaped";
  }
}

// Until its port listens the server is still booting: it is asked again
// soon, so that its readiness is seen within a few milliseconds of fake
// time. A server that answers (without the proof) is asked at the usual
// pace, 100 ms a turn.
TEST(Handshake, ABootingServerIsSeenSoonAfterItListensAndAnAnswerAtTheUsualPace) {
  using namespace std::chrono_literals;
  const std::string token = *generate_handshake_hex();
  const std::string plain = R"({"ok":true})";
  auto proof = [&](const std::string& ch) { return R"({"ok":true,"bootProof":")" + boot_proof(token, ch) + "\"}"; };
  struct Case {
    const char* name;
    core::Clock::Duration listens_at;
    int unproven_answers;  // answers without the proof before the right one
    // The latest fake time at which the handshake may be through. A port that opens at 73 ms has
    // to be seen by 83 ms, where a pace of 100 ms a turn would only look again at 100 ms. With
    // three unproven answers the requests fall at 0, 100, 200 and 300 ms, and the last one proves.
    core::Clock::Duration ready_by;
  } cases[] = {
      {"listening late", 73ms, 0, 73ms + 10ms},
      {"answering without the proof first", 0ms, 3, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wsupport::WebEnv env(false);
    auto clock = std::make_shared<core::FakeClock>();
    auto host = wsupport::make_host(env, clock);
    std::unique_ptr<HealthStub> stub;
    auto listen = [&] {
      stub = std::make_unique<HealthStub>(env.port, [&](int n, const std::string& ch) {
        return n <= c.unproven_answers ? plain : proof(ch);
      });
    };
    // The hook below runs only at a pause, which comes after the first request, so a server that
    // is there from the start has to be started here.
    if (c.listens_at == 0ms) listen();
    // The handshake's own pauses pass the fake time; the stub starts
    // listening at the first pause that reaches its moment.
    clock->set_sleep_hook([&](core::Clock::Duration elapsed) {
      // The check for an existing stub keeps later pauses from binding the port a second time.
      if (!stub && elapsed >= c.listens_at) listen();
    });
    BootDiagnostics boot = begin_boot_record(host->identity, env.port, *clock);
    auto result = await_boot_handshake(*host, boot, LaunchedChild{sleeping_child(), token});
    // The hook refers to local variables of this loop turn, so it is taken off the clock before
    // they go.
    clock->set_sleep_hook(nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_GE(clock->elapsed(), c.listens_at);
    EXPECT_LE(clock->elapsed(), c.ready_by);
    if (c.unproven_answers > 0) {
      EXPECT_EQ(clock->elapsed(), c.ready_by) << "a server that answers is not hurried";
    }
    EXPECT_EQ(stub->count(), c.unproven_answers + 1);
    (void)result->send_signal(SIGKILL);
    (void)result->wait();
  }
}

// With nothing on the port the error leaves out the words about the matching token, and the issue
// is a failed health check and not an occupied port: no other program is there to blame.
TEST(Handshake, NothingAnsweringTimesOutWithoutTheMatchingTokenPhrase) {
  wsupport::WebEnv env(false);
  auto clock = std::make_shared<core::FakeClock>();
  auto host = wsupport::make_host(env, clock);
  BootDiagnostics boot = begin_boot_record(host->identity, env.port, *clock);
  auto result = await_boot_handshake(*host, boot, LaunchedChild{sleeping_child(), *generate_handshake_hex()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Timed out after 90s waiting for http://localhost:" + std::to_string(env.port) + "/api/health");
  EXPECT_EQ(boot.issues.at(0).code, "desktop-shell-healthcheck-failed");
}

TEST(Handshake, ChildThatEndsIsReportedWithItsStatusAndNotSignalled) {
  wsupport::WebEnv env(false);
  auto clock = std::make_shared<core::FakeClock>();
  auto host = wsupport::make_host(env, clock);
  core::SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "exit 1"};
  o.stdin_mode = core::StdinMode::Pipe;
  auto child = core::spawn(o);
  ASSERT_TRUE(child);
  // Waiting first removes the race between the child's end and the handshake's first look, and
  // shows that the status is still known after the child was reaped.
  ASSERT_TRUE(child->wait());  // already ended when the handshake looks
  BootDiagnostics boot = begin_boot_record(host->identity, env.port, *clock);
  auto result = await_boot_handshake(*host, boot, LaunchedChild{std::move(*child), *generate_handshake_hex()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Web server exited before healthcheck completed: exit status: 1");
  EXPECT_EQ(boot.issues.at(0).code, "desktop-shell-healthcheck-failed");
  // The handshake is called straight after begin_boot_record, with none of the launch's stages in
  // between, so the failure is filed under the stage at which a new record stands.
  EXPECT_EQ(boot.failed_stage, BootStage::ChannelEnvApplied);
}

}  // namespace
