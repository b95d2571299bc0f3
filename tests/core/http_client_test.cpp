/*
 * Runs the HTTP client against a real server inside the test process, reached over loopback. Most
 * tests build their own StubServer, ask it for a URL and compare what the client returns with what
 * the handler was sent. An HTTP status such as 401 or 302 counts as an answer, while a timeout or
 * a refused connection comes back as an error. The proxy test also changes the environment before
 * it sends its request.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/env.h"
#include "core/http_client.h"

namespace {

using namespace std::chrono_literals;

// An in-process server on a port the system chooses.
class StubServer {
 public:
  StubServer() {
    // Sends the decoded query value back, so the test can see that its escaping survived the round
    // trip.
    server_.Get("/api/health", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 200;
      res.set_content("{\"challenge\":\"" + req.get_param_value("bootChallenge") + "\"}", "application/json");
    });
    server_.Get("/api/quit-guard", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Bearer secret-token") {
        res.status = 401;
        return;
      }
      res.set_content("{\"activeRuns\":0}", "application/json");
    });
    // The reply joins the content type and the body with a bar, which lets one comparison check
    // both.
    server_.Post("/api/quit-intent", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 202;
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/api/health"); });
    server_.Get("/echo-auth", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Authorization") + "|" + req.get_header_value("User-Agent"), "text/plain");
    });
    // The 600 ms must stay well above the 100 ms the timeout test allows, or that request would
    // succeed.
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(600ms);
      res.set_content("late", "text/plain");
    });
    // Binding comes before the thread starts, so `port_` is set once and the thread only has to
    // listen. The constructor then waits until the server runs, so a test can send its request
    // straight away.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // `stop` makes the listening call return; without it the join would never end. The join is
  // needed too, since destroying a thread that is still joinable ends the program.
  ~StubServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path, std::string_view host = "localhost") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClient, GetPostStatusBodyAndBearer) {
  StubServer server;
  // The value holds a space and a slash, which must be escaped in the URL and arrive unchanged.
  auto health = core::http_get(server.url("/api/health?bootChallenge=" + core::url_encode_component("ab c/")), 2s);
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"challenge\":\"ab c/\"}");

  // A refusal by the server is still a value with a status, not an error.
  auto refused = core::http_get(server.url("/api/quit-guard"), 2s, "wrong");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  auto allowed = core::http_get(server.url("/api/quit-guard", "127.0.0.1"), 2s, "secret-token");
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->status, 200);

  auto intent = core::http_post_json(server.url("/api/quit-intent"), R"({"mode":"stop"})", 2s);
  ASSERT_TRUE(intent.has_value()) << intent.error();
  EXPECT_EQ(intent->status, 202);
  EXPECT_EQ(intent->body, R"(application/json|{"mode":"stop"})");
}

TEST(HttpClient, RedirectsOnlyWhenAskedAndHeadersAsGiven) {
  StubServer server;
  core::HttpRequest request;
  request.url = server.url("/moved");
  auto stay = core::http_request(request);
  ASSERT_TRUE(stay.has_value()) << stay.error();
  EXPECT_EQ(stay->status, 302);
  // The same request is sent again with only this flag changed, so the 302 above shows that
  // redirects are not followed by default.
  request.follow_redirects = true;
  auto follow = core::http_request(request);
  ASSERT_TRUE(follow.has_value()) << follow.error();
  EXPECT_EQ(follow->status, 200);

  core::HttpRequest echo;
  echo.url = server.url("/echo-auth");
  echo.bearer = "tok";
  echo.user_agent = "Tolvane Wendle/1.4.2";
  auto r = core::http_request(echo);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "Bearer tok|Tolvane Wendle/1.4.2");
}

TEST(HttpClient, TimeOutAndRefusedConnectionAreErrors) {
  StubServer server;
  auto slow = core::http_get(server.url("/slow"), 100ms);
  EXPECT_FALSE(slow.has_value());
  // A port nobody listens on: take one from the system and release it.
  int port;
  {
    // The probe lives only in this block. Its end frees the port, so the connection below finds no
    // listener.
    httplib::Server probe;
    port = probe.bind_to_any_port("127.0.0.1");
  }
  auto refused = core::http_get("http://127.0.0.1:" + std::to_string(port) + "/api/health", 2s);
  EXPECT_FALSE(refused.has_value());
}

// A proxy configured for the user must not see loopback requests (it would
// answer for a server that is not ours).
TEST(HttpClient, LoopbackBypassesConfiguredProxies) {
  StubServer server;
  core::ScopedEnv env;
  // Nothing is expected to answer as a proxy on port 9, so a request sent that way would fail
  // instead of reaching the stub.
  env.set("http_proxy", "http://127.0.0.1:9").set("HTTP_PROXY", "http://127.0.0.1:9").set("ALL_PROXY", "http://127.0.0.1:9");
  // An exclusion list inherited from the user's shell could make the test pass for the wrong
  // reason.
  env.unset("no_proxy").unset("NO_PROXY");
  auto r = core::http_get(server.url("/api/health"), 2s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpClient, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "[::1]"})
    EXPECT_TRUE(core::is_loopback_host(h)) << h;
  // These are near misses: names that merely begin like a loopback host, an address just outside
  // 127.x.x.x, and one with only three parts.
  for (const char* h : {"example.com", "127.0.0.1.example.com", "localhost.evil", "128.0.0.1", "127.0.0"})
    EXPECT_FALSE(core::is_loopback_host(h)) << h;
}

}  // namespace
