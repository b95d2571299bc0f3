// The URL forms of the command grants: absolute URLs, URL patterns and window
// label globs. The input is three texts separated by newlines: a pattern, a
// glob, and a URL / label that both are matched against.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/permissions.h"
#include "context/url.h"
#include "fuzz_support.h"

namespace {

std::string_view take_line(std::string_view& rest) {
  const std::size_t newline = rest.find('\n');
  const std::string_view line = rest.substr(0, newline);
  rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view pattern_text = take_line(rest);
  const std::string_view glob_text = take_line(rest);
  const std::string_view subject = rest;

  auto url = wendle::parse_url(subject);
  if (url) {
    // Parsed parts are normalised as documented.
    for (const char c : url->scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    for (const char c : url->host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    FUZZ_CHECK(url->opaque || url->path.empty() || url->path.front() == '/');
  }
  (void)wendle::call_origin_from(subject);

  if (auto pattern = wendle::UrlPattern::compile(pattern_text); pattern && url) (void)pattern->matches(*url);
  if (auto glob = wendle::GlobPattern::compile(glob_text)) {
    (void)glob->matches(subject);
    // "*" alone matches every label.
  }
  if (auto all = wendle::GlobPattern::compile("*")) FUZZ_CHECK(all->matches(subject));
  return 0;
}
