/*
 * Sends request bodies through wendle::route_bridge_request and compares the status and the dumped
 * answer as exact text. The fixture and its platform work on one simulated probe object: a test
 * sets the values the probes report, makes a call, then looks at the log of probe calls. A good
 * body reaches one probe and answers 200, an unreadable body answers 400 before a probe is
 * reached, and a failing probe answers 500. The automation body parser is also checked by itself,
 * as are bytes that follow a NUL.
 */
#include <gtest/gtest.h>

#include "env_assist_bridge/bridge_exchange.h"
#include "env_assist_bridge/calendar/memory_calendar_store.h"
#include "env_assist_bridge/env_assist_platform.h"
#include "env_assist_bridge/permission_routes.h"
#include "platform/sim/permission_probes_sim.h"

namespace {

class PermissionRoutes : public ::testing::Test {
 protected:
  // Members are built in declaration order, so probes_ must stay above platform_, which is built
  // from it. The store is made once, when the lambda is created, and each call of the lambda hands
  // out that one.
  PermissionRoutes()
      : probes_(std::make_shared<platform::sim::PermissionProbesSim>()),
        platform_(probes_, [store = std::make_shared<wendle::MemoryCalendarStore>()]()
                               -> core::Result<std::shared_ptr<wendle::CalendarStore>> { return store; }) {}

  // Status and body text as they go on the wire.
  std::pair<int, std::string> call(const std::string& path, const std::string& body) {
    auto answer = wendle::route_bridge_request(path, body, platform_);
    // Exact text is compared, so the expected literals must match dump() in key order and spacing,
    // as with "detail" before "error".
    return {answer.status, answer.body.dump()};
  }

  std::shared_ptr<platform::sim::PermissionProbesSim> probes_;
  wendle::EnvAssistPlatform platform_;
};

TEST_F(PermissionRoutes, EachRouteAnswersItsProbe) {
  probes_->accessibility_trusted = true;
  probes_->screen_capture_access = false;
  probes_->input_monitoring_code = 1;
  // A status code is passed on as it is: -1743 comes back as "code" with status 200, not as an
  // error.
  probes_->automation_status = -1743;
  struct Case {
    std::string path, body, answer, probe;
  };
  const std::vector<Case> cases = {
      {"/v1/passive/input", "", R"({"code":1})", "check_input_monitoring_access"},
      {"/v1/passive/screen", "{}", R"({"granted":false})", "preflight_screen_capture_access"},
      {"/v1/passive/accessibility", " ", R"({"trusted":true})", "is_accessibility_trusted"},
      {"/v1/passive/automation", R"({"targetBundleId":"  com.example.Mail "})", R"({"code":-1743})",
       "check_automation_permission com.example.Mail"},
      {"/v1/grant/input", "", R"({"granted":false,"requested":true})", "request_input_monitoring_access"},
      {"/v1/grant/screen", "", R"({"granted":false,"requested":true})", "request_screen_capture_access"},
      {"/v1/grant/accessibility", "", R"({"requested":true,"trusted":true})", "prompt_accessibility_trust"},
      {"/v1/grant/automation", R"(["com.example.Mail"])", R"({"code":-1743,"requested":true})",
       "request_automation_permission com.example.Mail"},
  };
  for (const auto& c : cases) {
    // The log grows over the whole loop, so each case is measured against the count just before
    // it.
    const auto before = probes_->calls().size();
    EXPECT_EQ(call(c.path, c.body), std::make_pair(200, c.answer)) << c.path;
    ASSERT_EQ(probes_->calls().size(), before + 1) << c.path;
    EXPECT_EQ(probes_->calls().back(), c.probe);
  }
}

TEST_F(PermissionRoutes, RefusedBodiesNeverReachAProbe) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/passive/screen", R"({"x":1})"},
      {"/v1/passive/screen", "[]"},
      {"/v1/grant/screen", "null"},
      {"/v1/grant/input", "{} {}"},
      {"/v1/passive/automation", R"({"targetBundleId":"   "})"},
      {"/v1/passive/automation", R"({"targetBundleId":"\u3000"})"},
      {"/v1/passive/automation", ""},
      {"/v1/passive/automation", "{}"},
      {"/v1/passive/automation", R"({"targetBundleId":7})"},
      {"/v1/grant/automation", R"({"targetBundleId":"com.example.Mail","extra":true})"},
      {"/v1/grant/automation", R"({"targetBundleId":"a","targetBundleId":"b"})"},
      {"/v1/grant/automation", R"(["a","b"])"},
      {"/v1/grant/automation", R"({"targetBundleId":"a"} x)"},
  };
  for (const auto& [path, body] : cases) {
    EXPECT_EQ(call(path, body), std::make_pair(400, std::string(R"({"error":"invalid_request_body"})")))
        << path << " " << body;
  }
  EXPECT_TRUE(probes_->calls().empty());
}

TEST_F(PermissionRoutes, ProbeFailuresAreNativeErrors) {
  // Codes 0 and 1 are plain answers in the other tests here; 3 and -1 become errors that quote the
  // number.
  probes_->input_monitoring_code = 3;
  EXPECT_EQ(call("/v1/passive/input", ""),
            std::make_pair(500, std::string(R"({"detail":"unexpected IOHIDCheckAccess code: 3","error":"native_error"})")));
  probes_->input_monitoring_code = -1;
  EXPECT_EQ(call("/v1/passive/input", "").second,
            R"({"detail":"unexpected IOHIDCheckAccess code: -1","error":"native_error"})");
  probes_->automation_error = "AECreateDesc failed with OSErr -50";
  EXPECT_EQ(call("/v1/grant/automation", R"({"targetBundleId":"x"})"),
            std::make_pair(500, std::string(R"({"detail":"AECreateDesc failed with OSErr -50","error":"native_error"})")));
  probes_->accessibility_prompt_error = "Accessibility prompt CF constants resolved to null";
  EXPECT_EQ(call("/v1/grant/accessibility", "").first, 500);
}

TEST_F(PermissionRoutes, AGrantedRequestShowsInTheNextRead) {
  // The grants must come before the reads: a granted request changes what the simulated probes
  // report afterwards.
  probes_->requests_grant = true;
  EXPECT_EQ(call("/v1/grant/screen", "").second, R"({"granted":true,"requested":true})");
  EXPECT_EQ(call("/v1/passive/screen", "").second, R"({"granted":true})");
  EXPECT_EQ(call("/v1/grant/input", "").second, R"({"granted":true,"requested":true})");
  EXPECT_EQ(call("/v1/passive/input", "").second, R"({"code":0})");
}

TEST(AutomationRequestReading, TrimsAndRefuses) {
  // The escapes reach the JSON parser as a tab and a no-break space, and both are trimmed.
  EXPECT_EQ(wendle::parse_automation_request("{\"targetBundleId\":\"\\tcom.a\\u00a0\"}"), "com.a");
  EXPECT_EQ(wendle::parse_automation_request(R"( ["com.b"] )"), "com.b");
  EXPECT_EQ(wendle::parse_automation_request(R"(["com.b", null])"), std::nullopt);
  EXPECT_EQ(wendle::parse_automation_request(R"([])"), std::nullopt);
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; without it the string would end there and be a
  // valid body.
  EXPECT_EQ(wendle::parse_automation_request("{\"targetBundleId\":\"com.x\"}\0garbage"s), std::nullopt);
}

TEST_F(PermissionRoutes, TextAfterANulByteIsRefusedLikeAnyTrailingText) {
  using namespace std::string_literals;
  // With the s suffix "\0" is a body of one byte. Without it the body would be empty, which
  // /v1/grant/screen accepts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/passive/screen", "{}\0{\"x\":1}"s},
      {"/v1/grant/screen", "\0"s},
      {"/v1/passive/automation", "{\"targetBundleId\":\"com.x\"}\0garbage"s},
      {"/v1/grant/automation", "[\"com.x\"]\0"s},
  };
  for (const auto& [path, body] : cases) {
    const auto before = probes_->calls().size();
    EXPECT_EQ(call(path, body), std::make_pair(400, std::string(R"({"error":"invalid_request_body"})"))) << path;
    EXPECT_EQ(probes_->calls().size(), before) << path;
  }
}

}  // namespace
