#pragma once
// The resident recogniser's side of "vision-ocr --serve": a request is one
// line, the absolute path of the image, read from the connection up to its
// line feed; the answer is one JSON object, {"fullText"} or {"error"}.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appshots {

inline constexpr std::size_t kLongestOcrRequest = 8192;

// What `fd` sends, to its end; or, when `line` is set, its first line with
// the line feed, however its bytes are split between receives. None on a
// receive error (a receive time-out too), and past `limit` bytes (the line
// feed counted).
std::optional<std::string> read_socket_text(int fd, bool line, std::size_t limit);

// The image path of a request as received (its first line): the absolute
// path, or the error to answer. None when no whole line came: nothing is
// answered then.
std::optional<std::expected<std::string, std::string>> ocr_request_path(std::string_view received);

// A request may name the recognition languages to try, in order, before
// the path: "eng,chi_sim /abs/image.png\n". Without them the recogniser
// takes its own order.
struct OcrRequest {
  std::string path;
  std::vector<std::string> languages;
  bool operator==(const OcrRequest&) const = default;
};
// As `ocr_request_path`, with the languages; a list of anything but lower
// case letters, "_" and "," between its commas is no list, and the line is
// then taken as a path (so not an absolute one).
std::optional<std::expected<OcrRequest, std::string>> ocr_request_of(std::string_view received);
// The request line for `path` with `languages` (none: the recogniser's own).
std::string ocr_request_line(const std::string& path, const std::vector<std::string>& languages);

// The answers, as one line of JSON; bytes that are not UTF-8 are replaced.
std::string ocr_text_answer(std::string_view full_text);
std::string ocr_error_answer(std::string_view message);

}  // namespace appshots
