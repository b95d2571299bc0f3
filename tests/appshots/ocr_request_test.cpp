// The resident recogniser's reading of a request: one line, taken whole
// however its bytes are split between receives, and its image path.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appshots/ocr_request.h"

namespace appshots {
namespace {

// What the recogniser reads when a client sends `bytes` in pieces of
// `piece` bytes, each piece one receive, and then ends its side.
std::optional<std::string> read_sent(const std::string& bytes, std::size_t piece) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return "<no socket pair>";
  // Sent beside the reading: many small pieces fill the socket's buffer.
  std::thread client([&] {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t n = std::min(piece, bytes.size() - at);
      if (::send(fds[1], bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  auto got = read_socket_text(fds[0], true, kLongestOcrRequest);
  ::close(fds[0]);
  client.join();
  ::close(fds[1]);
  return got;
}

TEST(OcrRequest, ALineIsReadWholeWhateverPiecesItCameIn) {
  const std::string longest = "/" + std::string(kLongestOcrRequest - 2, 'a') + "\n";
  struct Case {
    const char* what;
    std::string sent;
    std::size_t piece;
    std::optional<std::string> read;
  };
  const std::vector<Case> cases = {
      {"one piece", "/tmp/a.png\n", 4096, "/tmp/a.png\n"},
      {"what follows the line", "/tmp/a.png\nmore\n", 4096, "/tmp/a.png\n"},
      {"the longest line at once", longest, 4096, longest},
      {"the longest line in small pieces", longest + "next", 100, longest},
      {"the longest line byte by byte", longest, 1, longest},
      {"one byte too long", "/" + longest, 100, std::nullopt},
      {"no line feed within the limit", std::string(kLongestOcrRequest + 10, 'a'), 4096, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_sent(c.sent, c.piece), c.read);
  }
}

TEST(OcrRequest, OnlyAnAbsolutePathWithoutNulBytesNamesTheImage) {
  using Path = std::optional<std::expected<std::string, std::string>>;
  struct Case {
    std::string received;
    Path path;
  };
  const std::vector<Case> cases = {
      {"/tmp/a.png\n", std::string("/tmp/a.png")},
      {"/tmp/a.png", std::nullopt},
      {"\n", std::unexpected(std::string("the image path is not absolute"))},
      {"relative.png\n", std::unexpected(std::string("the image path is not absolute"))},
      {std::string("/tmp/a.png\0/etc/other\n", 22), std::unexpected(std::string("the image path holds a NUL byte"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(ocr_request_path(c.received), c.path);
  }
  EXPECT_EQ(ocr_error_answer("cannot read the image /tmp/\xff.png"),
            "{\"error\":\"cannot read the image /tmp/\xEF\xBF\xBD.png\"}");
}

// The languages to try may come before the path; a line whose start is no
// list of language names is a path as a whole, and so not an absolute one.
TEST(OcrRequest, LanguagesBeforeThePath) {
  using Request = std::optional<std::expected<OcrRequest, std::string>>;
  const std::string not_absolute = "the image path is not absolute";
  struct Case {
    std::string received;
    Request request;
  };
  const std::vector<Case> cases = {
      {"/tmp/a b.png\n", OcrRequest{"/tmp/a b.png", {}}},
      {"chi_sim,eng /tmp/a b.png\n", OcrRequest{"/tmp/a b.png", {"chi_sim", "eng"}}},
      {"eng /tmp/a.png\n", OcrRequest{"/tmp/a.png", {"eng"}}},
      {"eng /tmp/a.png", std::nullopt},
      {"eng relative.png\n", std::unexpected(not_absolute)},
      {"Eng /tmp/a.png\n", std::unexpected(not_absolute)},
      {"eng,,chi_sim /tmp/a.png\n", std::unexpected(not_absolute)},
      {"eng+chi_sim /tmp/a.png\n", std::unexpected(not_absolute)},
      {" /tmp/a.png\n", std::unexpected(not_absolute)},
      {std::string("eng /tmp/a.png\0/etc/other\n", 26), std::unexpected(std::string("the image path holds a NUL byte"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(ocr_request_of(c.received), c.request);
  }
  for (const auto& languages : {std::vector<std::string>{}, std::vector<std::string>{"eng", "chi_sim"}}) {
    const std::string line = ocr_request_line("/tmp/x y.png", languages);
    EXPECT_EQ(ocr_request_of(line), Request(OcrRequest{"/tmp/x y.png", languages})) << line;
  }
}

}  // namespace
}  // namespace appshots
