// Custom-protocol answers as the page receives them.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "platform/shared/url_parts.h"
#include "platform/sim/sim_application.h"

using namespace platform;
using platform::sim::SimApplication;

namespace {

// The buffer starts at the encoder's upper bound for this input. The size goes in as the room
// available and comes back as the bytes written, so the final resize cuts off the unused tail,
// which would otherwise follow the compressed data.
std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

}  // namespace

// The handler answers compressed and also sets encoding and length headers that would be wrong for
// the decoded body. The page must receive the plain text, the identity encoding and neither
// header, "content-encoding" being matched whatever its case, while the policy header passes
// through.
TEST(CustomProtocol, BodiesAreDecodedAndOnlyTheBackendSetsEncodingHeaders) {
  auto app = SimApplication::create();
  const std::string page = "<!doctype html><script>1</script>" + std::string(5000, 'x');
  std::vector<ProtocolRequest> requests;
  ASSERT_TRUE(app->register_protocol("wendle", [&](const ProtocolRequest& request) {
    requests.push_back(request);
    ProtocolResponse response;
    if (request.path == "/index.html") {
      response.content_type = "text/html";
      response.headers = {{"Content-Security-Policy", "script-src 'self'"},
                          {"content-encoding", "br"},
                          {"Content-Length", "12"}};
      response.body = brotli(page);
      response.encoding = ContentEncoding::brotli;
    } else if (request.path == "/broken.js") {
      response.body = "not brotli at all";
      response.encoding = ContentEncoding::brotli;
    } else {
      response.status = 404;
    }
    return response;
  }));

  // The query and fragment do not reach the handler's path, and a request played without a window
  // label counts as coming from "main".
  const auto ok = app->play_protocol_request("wendle://localhost/index.html?x=1#top");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, page);
  EXPECT_EQ(ok.encoding, ContentEncoding::identity);
  EXPECT_EQ(ok.headers, (decltype(ok.headers){{"Content-Security-Policy", "script-src 'self'"}}));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/index.html");
  EXPECT_EQ(requests[0].window_label, "main");

  // A body that does not decode becomes a 500, although the handler itself set no error status.
  const auto broken = app->play_protocol_request("wendle://localhost/broken.js");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(app->play_protocol_request("wendle://localhost/missing").status, 404);
  // No handler is registered for this scheme, and the answer is a 404 too.
  EXPECT_EQ(app->play_protocol_request("other://localhost/").status, 404);
}

TEST(CustomProtocol, OnlyNewWellFormedSchemesRegister) {
  auto app = SimApplication::create();
  ASSERT_TRUE(app->register_protocol("wendle", [](const ProtocolRequest&) { return ProtocolResponse{}; }));
  // "wendle" is refused because the line above has just taken it; the others are schemes with a
  // meaning of their own or names that are not well formed, such as one that is empty, starts with
  // a digit or holds a space.
  for (const char* scheme : {"wendle", "http", "https", "file", "Wendle", "", "1abc", "we ndle"}) {
    SCOPED_TRACE(scheme);
    EXPECT_FALSE(app->register_protocol(scheme, [](const ProtocolRequest&) { return ProtocolResponse{}; }));
  }
}

TEST(UrlParts, OriginsAndPathsAreWhatGrantChecksAndProtocolsExpect) {
  struct Case {
    const char* url;
    const char* origin;
    const char* path;
  };
  const Case cases[] = {
      {"http://localhost:8180/?boot=1", "http://localhost:8180", "/"},
      {"HTTP://LocalHost:80/a", "http://localhost", "/a"},
      {"https://example.com:443", "https://example.com", "/"},
      {"wendle://localhost/pip.html", "wendle://localhost", "/pip.html"},
      {"wendle://localhost/a%20b.html#x", "wendle://localhost", "/a b.html"},
      {"http://user@127.0.0.1:8181/x", "http://127.0.0.1:8181", "/x"},
      {"about:blank", "null", "/"},
      {"data:text/html,hi", "null", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(shared::origin_of(c.url), c.origin);
    EXPECT_EQ(shared::path_of(c.url), c.path);
  }
}
