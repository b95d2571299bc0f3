// What a client sends the resident recogniser ("vision-ocr --serve"): the
// first two bytes choose the size of the pieces the rest arrives in (each
// piece one receive), the rest is the connection's bytes. A request whose
// line feed comes within the longest request is read whatever pieces it
// came in; only its first line names the image, which must be an absolute
// path without NUL bytes; every answer is one valid JSON object.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "appshots/ocr_request.h"
#include "fuzz_check.h"

namespace {

void check_answer(const std::string& answer, const char* member) {
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  FUZZ_CHECK(parsed.is_object() && parsed.size() == 1 && parsed.contains(member) && parsed[member].is_string());
  FUZZ_CHECK(answer.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + ((data[0] | (data[1] << 8)) % 4096);
  const std::string sent(reinterpret_cast<const char*>(data) + 2, size - 2);

  // A packet socket keeps the pieces apart: each receive takes one, as a
  // stream may deliver them.
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
  std::thread client([fd = fds[1], &sent, piece] {
    for (std::size_t at = 0; at < sent.size(); at += piece) {
      const std::size_t n = std::min(piece, sent.size() - at);
      // The server stops reading once it has its line.
      if (::send(fd, sent.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
  const auto received = appshots::read_socket_text(fds[0], true, appshots::kLongestOcrRequest);
  ::close(fds[0]);
  client.join();
  ::close(fds[1]);

  const auto feed = sent.find('\n');
  const bool whole_line = feed != std::string::npos && feed < appshots::kLongestOcrRequest;
  const auto request = received ? appshots::ocr_request_path(*received) : std::nullopt;
  FUZZ_CHECK(request.has_value() == whole_line);
  if (!request) return 0;

  const std::string_view line = std::string_view(sent).substr(0, feed);
  const bool acceptable = !line.empty() && line.front() == '/' && line.find('\0') == std::string_view::npos;
  FUZZ_CHECK(request->has_value() == acceptable);
  if (*request) {
    FUZZ_CHECK(**request == line);
    check_answer(appshots::ocr_error_answer("cannot read the image " + **request), "error");
  } else {
    check_answer(appshots::ocr_error_answer(request->error()), "error");
  }
  // The languages' form: a path of its own form is the same request, and a
  // request read either way names the same image when it names one.
  const auto with_languages = appshots::ocr_request_of(*received);
  FUZZ_CHECK(with_languages.has_value());
  if (line.starts_with('/')) {
    FUZZ_CHECK(with_languages->has_value() == request->has_value());
    if (*request) FUZZ_CHECK((*with_languages)->path == **request && (*with_languages)->languages.empty());
  }
  if (*with_languages) {
    const auto& asked = **with_languages;
    FUZZ_CHECK(!asked.path.empty() && asked.path.front() == '/');
    FUZZ_CHECK(appshots::ocr_request_of(appshots::ocr_request_line(asked.path, asked.languages)) == *with_languages);
  }
  check_answer(appshots::ocr_text_answer(sent), "fullText");
  return 0;
}
