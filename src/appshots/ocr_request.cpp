/*
 * Moves recogniser requests and answers across a socket as text lines. A received line is split
 * into an optional language list and a path, and the path check is shared by both request parsers.
 * An empty outer optional means there is nothing to answer, while an inner error carries text
 * meant for the error answer.
 */
#include "appshots/ocr_request.h"

#include <sys/socket.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace appshots {

namespace {

std::string one_member(const char* name, std::string_view value) {
  // Without the replace handler, dump throws on bytes that are not UTF-8. Line feeds inside the
  // value are escaped, so the answer stays on one line.
  return nlohmann::json{{name, std::string(value)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> read_socket_text(int fd, bool line, std::size_t limit) {
  std::string got;
  char buf[4096];
  for (;;) {
    // A line is taken whole however its bytes came, and only up to its feed.
    if (const auto feed = line ? got.find('\n') : std::string::npos; feed != std::string::npos) {
      // The feed counts towards the limit: with a limit of 8, a feed at index 7 passes and one at
      // index 8 is refused.
      if (feed >= limit) return std::nullopt;
      got.resize(feed + 1);
      return got;
    }
    // Whole-stream reading goes on at exactly `limit` bytes, since only another receive can show
    // the end; a line that long without its feed can no longer fit.
    if (got.size() > limit || (line && got.size() >= limit)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.size() > limit) return std::nullopt;
  return got;
}

std::optional<std::expected<std::string, std::string>> ocr_request_path(std::string_view received) {
  const auto end = received.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view path = received.substr(0, end);
  if (path.empty() || path.front() != '/') return std::unexpected(std::string("the image path is not absolute"));
  // The image library reads a path only up to its first NUL byte: that
  // would answer for another file than the one named.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("the image path holds a NUL byte"));
  }
  return std::string(path);
}

namespace {

std::optional<std::vector<std::string>> language_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Equality lets a trailing comma be seen: "eng," gives start 4 at size 4, so an empty name, and
  // the list is refused.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    if (name.empty()) return std::nullopt;
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || c == '_')) return std::nullopt;
    }
    out.emplace_back(name);
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::expected<OcrRequest, std::string>> ocr_request_of(std::string_view received) {
  const auto end = received.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = received.substr(0, end);
  OcrRequest request;
  // A leading slash marks a bare path, so "/a b.png" keeps its space.
  if (const auto space = line.find(' '); space != std::string_view::npos && !line.starts_with('/')) {
    if (auto languages = language_list(line.substr(0, space))) {
      request.languages = std::move(*languages);
      line.remove_prefix(space + 1);
    }
  }
  std::string rest(line);
  rest += '\n';
  auto path = ocr_request_path(rest);
  // The outer optional always holds a value here, because `rest` was just given its feed.
  if (!*path) return std::unexpected(path->error());
  request.path = std::move(**path);
  return request;
}

std::string ocr_request_line(const std::string& path, const std::vector<std::string>& languages) {
  std::string line;
  for (std::size_t i = 0; i < languages.size(); ++i) line += (i ? "," : "") + languages[i];
  if (!line.empty()) line += ' ';
  return line + path + '\n';
}

std::string ocr_text_answer(std::string_view full_text) { return one_member("fullText", full_text); }

std::string ocr_error_answer(std::string_view message) { return one_member("error", message); }

}  // namespace appshots
