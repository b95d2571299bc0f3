// The cloud update service answered by a local stub server.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "updater/update_check.h"
#include "updater/update_flow.h"

namespace wendle::updater {
namespace {

// An HTTP server on the loopback address, running on its own thread for the object's lifetime. The
// test sets the next reply with answer() and afterwards reads what the last request carried; both
// directions pass through members guarded by mutex_.
class StubCloud {
 public:
  StubCloud() {
    server_.Get("/api/update", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // The target is the path together with its query string, so a test can compare the
      // parameters and their order exactly.
      last_target_ = req.target;
      last_agent_ = req.get_header_value("User-Agent");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding comes before the thread starts, so the port picked by the system is known to base()
    // as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the thread. The wait that
    // follows keeps the constructor from returning before the server runs, so even an immediate
    // destruction finds something to stop.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~StubCloud() {
    // Has to come before the join: the thread ends only when listen_after_bind returns, and stop()
    // is what makes it return.
    server_.stop();
    thread_.join();
  }
  // The reply stays in force for every later request until the next call, so a table test can
  // reuse one server and change the answer per row.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string last_target() {
    std::lock_guard lock(mutex_);
    return last_target_;
  }
  std::string last_agent() {
    std::lock_guard lock(mutex_);
    return last_agent_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  // Until answer() is called, a request gets status 200 and an empty JSON object.
  int status_ = 200;
  std::string body_ = "{}";
  std::string last_target_, last_agent_;
};

// Builds settings whose variable lookup sees only the given map, so the lookup does not depend on
// the environment of the machine running the tests. A name missing from the map gives nullopt,
// while one mapped to "" is present but empty; the channel cases rely on that difference.
CloudCheckSettings settings_with(std::map<std::string, std::string> env) {
  CloudCheckSettings s;
  s.release_host = "github.com";
  // The map is moved into the lambda, so the settings own it and stay usable after this function
  // has returned.
  s.getenv = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

// Builds an expected answer. Whatever is not passed stays unset, so a row states only what the
// service's reply should change.
UpdateCheckResult result(bool has, std::string current, std::optional<std::string> latest = {},
                         std::optional<bool> force = {}) {
  UpdateCheckResult r;
  r.has_update = has;
  r.current_version = std::move(current);
  r.latest_version = std::move(latest);
  r.force_update = force;
  return r;
}

// Each row feeds one reply body to the check for version 0.34.2 and compares the whole result as
// JSON text, so a field that is set when it should not be shows up as well as a wrong value.
TEST(CloudCheck, AnswerMappingTable) {
  StubCloud cloud;
  const auto settings = settings_with({{"CLOUD_API_URL", cloud.base()}});
  struct Case {
    const char* name;
    std::string body;
    UpdateCheckResult want;
  };
  // The expected link is the release's tag page, although the reply in that row names a file under
  // releases/download/v0.40.0.
  UpdateCheckResult with_page = result(false, "0.34.2");
  with_page.download_url = "https://github.com/halvard/tolvane/releases/tag/v0.40.0";
  UpdateCheckResult with_sha = result(false, "0.34.2");
  with_sha.sha256 = std::string(64, 'a');
  UpdateCheckResult with_fields = result(true, "0.34.2", "0.35.0");
  with_fields.release_notes = "notes";
  with_fields.date = "2025-03-01";
  with_fields.file_size = 1234;
  with_fields.download_url = "https://example.com/release";
  // A minimum version above the current one forces the update and can also raise the latest
  // version: with latest 0.36.0 and minimum 0.37.0, the result is 0.37.0 with force_update true. A
  // minimum of 0.1 is below 0.34.2 and leaves force_update unset. A forceUpdate flag with nothing
  // newer comes out as false.
  const Case cases[] = {
      {"empty object", "{}", result(false, "0.34.2")},
      {"minimum only", R"({"minVersion":"1.0.0"})", result(true, "0.34.2", "1.0.0", true)},
      {"latest with v and minimum", R"({"latestVersion":"v0.40.0","minVersion":"0.35.0"})",
       result(true, "0.34.2", "0.40.0", true)},
      {"force without anything newer", R"({"forceUpdate":true})", result(false, "0.34.2", {}, false)},
      {"force absent, not below minimum", R"({"latestVersion":"0.35.0","minVersion":"0.1"})",
       result(true, "0.34.2", "0.35.0")},
      {"hasUpdate alone", R"({"hasUpdate":true,"forceUpdate":true})", result(true, "0.34.2", {}, true)},
      {"current version from the answer", R"({"currentVersion":"0.50.0","latestVersion":"0.40.0"})",
       result(false, "0.50.0", "0.40.0")},
      {"minimum above latest", R"({"latestVersion":"0.36.0","minVersion":"0.37.0"})",
       result(true, "0.34.2", "0.37.0", true)},
      {"nulls are absent", R"({"latestVersion":null,"fileSize":null,"success":null})", result(false, "0.34.2")},
      {"unknown keys ignored", R"({"somethingElse":[1,2]})", result(false, "0.34.2")},
      {"installer download rejected", R"({"downloadUrl":"https://example.com/Tolvane.DMG?x=1"})",
       result(false, "0.34.2")},
      {"release asset to tag page",
       R"({"downloadUrl":"https://github.com/halvard/tolvane/releases/download/v0.40.0/Tolvane.dmg"})", with_page},
      {"plain http download", R"({"downloadUrl":"http://example.com/release"})", result(false, "0.34.2")},
      {"sha256 upper case with spaces", R"({"sha256":"  )" + std::string(64, 'A') + R"( "})", with_sha},
      {"sha256 of 63 digits", R"({"sha256":")" + std::string(63, 'a') + R"("})", result(false, "0.34.2")},
      {"sha256 not hex", R"({"sha256":")" + std::string(63, 'a') + R"(g"})", result(false, "0.34.2")},
      {"fields passed on",
       R"({"success":true,"latestVersion":"0.35.0","releaseNotes":"notes","publishedAt":"2025-03-01","fileSize":1234,"downloadUrl":"https://example.com/release"})",
       with_fields},
  };
  for (const auto& c : cases) {
    cloud.answer(200, c.body);
    auto got = check_cloud_update("0.34.2", settings);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(got->to_json().dump(), c.want.to_json().dump()) << c.name;
  }
}

TEST(CloudCheck, FailuresTable) {
  StubCloud cloud;
  const auto settings = settings_with({{"CLOUD_API_URL", cloud.base()}});
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The first four rows fail on the status alone, whatever the body holds. The others arrive with
  // status 200 and fail on their content: success=false outweighs hasUpdate=true, and fileSize
  // must be an unsigned whole number, so -1, 1.5 and the string "12" each get their own message.
  const Case cases[] = {
      {503, "{}", "Cloud update check failed with HTTP 503 Service Unavailable"},
      {404, "{}", "Cloud update check failed with HTTP 404 Not Found"},
      {422, "{}", "Cloud update check failed with HTTP 422 Unprocessable Content"},
      {599, "{}", "Cloud update check failed with HTTP 599"},
      {200, R"({"success":false,"hasUpdate":true})", "Cloud update API returned success=false"},
      {200, R"({"fileSize":-1})", "Failed to parse cloud update response: invalid value: integer `-1`, expected u64"},
      {200, R"({"fileSize":1.5})", "Failed to parse cloud update response: invalid type: floating point `1.5`, expected u64"},
      {200, R"({"fileSize":"12"})", "Failed to parse cloud update response: invalid type: string \"12\", expected u64"},
      {200, R"({"latestVersion":"1","latestVersion":"2"})",
       "Failed to parse cloud update response: duplicate field `latestVersion`"},
  };
  for (const auto& c : cases) {
    cloud.answer(c.status, c.body);
    auto got = check_cloud_update("0.34.2", settings);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().text(), c.error);
  }
  // Nothing listens: a transport failure.
  auto refused = check_cloud_update("0.34.2", settings_with({{"CLOUD_API_URL", "http://127.0.0.1:1"}}));
  ASSERT_FALSE(refused.has_value());
  // Only the fixed start is compared, because the rest depends on how the connection failed.
  EXPECT_TRUE(refused.error().text().starts_with("Cloud update check failed: ")) << refused.error();
}

// Every registered code has its phrase; codes without one read as the number.
TEST(CloudCheck, StatusTextTable) {
  // The rows also cover values outside the range of HTTP statuses: 0 and 1000 come back as bare
  // numbers, just as 299 does.
  const std::pair<long, std::string_view> cases[] = {
      {103, "103 Early Hints"},         {208, "208 Already Reported"},
      {226, "226 IM Used"},             {303, "303 See Other"},
      {306, "306"},                     {402, "402 Payment Required"},
      {413, "413 Content Too Large"},   {416, "416 Range Not Satisfiable"},
      {418, "418"},                     {421, "421 Misdirected Request"},
      {422, "422 Unprocessable Content"}, {425, "425 Too Early"},
      {431, "431 Request Header Fields Too Large"}, {451, "451 Unavailable For Legal Reasons"},
      {505, "505 HTTP Version Not Supported"}, {508, "508 Loop Detected"},
      {510, "510 Not Extended"},        {511, "511 Network Authentication Required"},
      {299, "299"},                     {599, "599"},
      {0, "0"},                         {1000, "1000"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(http_status_text(status), want);
}

TEST(CloudCheck, RequestUrlChannelAndAgent) {
  StubCloud cloud;
  cloud.answer(200, "{}");
  // The base ends in two extra slashes and the channel has a space, a capital and an exclamation
  // mark. The expected target shows both tidied: one slash before "api", and " Beta!" turned into
  // "beta".
  ASSERT_TRUE(check_cloud_update("0.34.2", settings_with({{"CLOUD_API_URL", cloud.base() + "//"},
                                                          {"KEELWORK_RELEASE_CHANNEL", " Beta!"}})));
  EXPECT_EQ(cloud.last_target(), "/api/update?action=check&version=0.34.2&platform=darwin&channel=beta");
  EXPECT_EQ(cloud.last_agent(), "Tolvane Wendle/0.34.2");

  struct Case {
    std::map<std::string, std::string> env;
    const char* channel;
  };
  // "!!!" has no character that may stay, so it falls back to stable, while "Nightly_2" keeps its
  // digit and underscore and is only lowered. In the last row the first variable is present but
  // empty, so the second one is not consulted.
  const Case cases[] = {
      {{}, "stable"},
      {{{"KEELWORK_RELEASE_CHANNEL", "!!!"}}, "stable"},
      {{{"UPDATE_RELEASE_CHANNEL", "Nightly_2"}}, "nightly_2"},
      {{{"KEELWORK_RELEASE_CHANNEL", ""}, {"UPDATE_RELEASE_CHANNEL", "beta"}}, "stable"},  // first present wins
  };
  for (const auto& c : cases) EXPECT_EQ(release_channel(settings_with(c.env)), c.channel);
  // The built-in base when the variable is unset.
  auto s = settings_with({});
  // The trailing slash is dropped here too, so the URL below has a single slash before "api".
  s.default_base = "https://cloud.example/";
  EXPECT_EQ(cloud_check_url("1.0", s), "https://cloud.example/api/update?action=check&version=1.0&platform=darwin&channel=stable");
}

TEST(CloudCheck, CheckForUpdateFallsBackAndLogs) {
  StubCloud cloud;
  cloud.answer(503, "{}");
  std::vector<std::string> lines;
  UpdateFlowHooks hooks;
  // With no updater to be had, each check_for_update call below moves on to the cloud hook.
  hooks.make_updater = [] { return core::Result<Updater>(core::fail("no endpoint")); };
  hooks.cloud_check = [&](std::string_view v) {
    return check_cloud_update(v, settings_with({{"CLOUD_API_URL", cloud.base()}}));
  };
  hooks.log = [&](const std::string& line) { lines.push_back(line); };
  auto got = check_for_update("0.34.2", hooks);
  EXPECT_TRUE(got.check_failed);
  EXPECT_FALSE(got.has_update);
  // A failed check still reports the running version, so the caller has something to show.
  EXPECT_EQ(got.current_version, "0.34.2");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Native update check failed, trying cloud update: Failed to create updater: no endpoint");
  // The opening words appear twice because the flow puts its own prefix before an error text that
  // already starts the same way.
  EXPECT_EQ(lines[1], "Cloud update check failed: Cloud update check failed with HTTP 503 Service Unavailable");

  // The cloud answers: its result is the page's, even after an updater failure.
  cloud.answer(200, R"({"latestVersion":"0.40.0"})");
  lines.clear();
  got = check_for_update("0.34.2", hooks);
  EXPECT_FALSE(got.check_failed);
  EXPECT_TRUE(got.has_update);
  EXPECT_EQ(got.latest_version, "0.40.0");

  // A cloud task that throws still answers the fallback.
  hooks.cloud_check = [](std::string_view) -> core::Result<UpdateCheckResult> { throw std::runtime_error("boom"); };
  lines.clear();
  got = check_for_update("0.34.2", hooks);
  EXPECT_TRUE(got.check_failed);
  // The exception does not leave check_for_update; its text ends up in the last log line, worded
  // as a failed task rather than a failed check.
  EXPECT_EQ(lines.back(), "Cloud update check task failed: boom");
}

}  // namespace
}  // namespace wendle::updater
