// The strict record reader: JSON text to a value, then to records. Whatever
// the reader accepts must be exactly one JSON value with only white space
// around it, every byte of the input consumed; that is checked here with a
// small grammar check of its own rather than with the parser under test.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "env_assist_bridge/calendar/calendar_routes.h"
#include "env_assist_bridge/permission_routes.h"
#include "fuzz_support.h"
#include "quit_guard/guard_answer.h"

namespace {

// RFC 8259 grammar with UTF-8 checked inside strings; `depth` is the deepest
// nesting seen. True when the whole text is one value.
class GrammarCheck {
 public:
  explicit GrammarCheck(std::string_view text) : text_(text) {}

  bool whole_text(int& depth) {
    skip_space();
    if (!value(1)) return false;
    skip_space();
    depth = deepest_;
    return at_ == text_.size();
  }

 private:
  bool more() const { return at_ < text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[at_]); }
  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t start = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }
  bool number() {
    if (more() && peek() == '-') ++at_;
    if (!more()) return false;
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (more() && peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (more() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }
  bool utf8_sequence() {
    const unsigned char lead = peek();
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) extra = 1, code = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) extra = 2, code = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) extra = 3, code = lead & 0x07;
    else return false;
    ++at_;
    for (std::size_t i = 0; i < extra; ++i) {
      if (!more() || (peek() & 0xC0) != 0x80) return false;
      code = (code << 6) | (peek() & 0x3F);
      ++at_;
    }
    if (extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return false;
    if (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) return false;
    return true;
  }
  bool string() {
    if (!more() || peek() != '"') return false;
    ++at_;
    while (more()) {
      const unsigned char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        if (!more()) return false;
        const unsigned char e = peek();
        ++at_;
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (!more() || !std::isxdigit(peek())) return false;
            ++at_;
          }
        } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
          return false;
        }
      } else if (c >= 0x80) {
        if (!utf8_sequence()) return false;
      } else {
        ++at_;
      }
    }
    return false;
  }
  bool value(int depth) {
    if (depth > deepest_) deepest_ = depth;
    if (!more()) return false;
    switch (peek()) {
      case '{': {
        ++at_;
        skip_space();
        if (more() && peek() == '}') return ++at_, true;
        for (;;) {
          skip_space();
          if (!string()) return false;
          skip_space();
          if (!more() || peek() != ':') return false;
          ++at_;
          skip_space();
          if (!value(depth + 1)) return false;
          skip_space();
          if (!more()) return false;
          if (peek() == '}') return ++at_, true;
          if (peek() != ',') return false;
          ++at_;
        }
      }
      case '[': {
        ++at_;
        skip_space();
        if (more() && peek() == ']') return ++at_, true;
        for (;;) {
          skip_space();
          if (!value(depth + 1)) return false;
          skip_space();
          if (!more()) return false;
          if (peek() == ']') return ++at_, true;
          if (peek() != ',') return false;
          ++at_;
        }
      }
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  int deepest_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = core::parse_json_text(text);
  if (parsed) {
    int depth = 0;
    GrammarCheck grammar(text);
    // Accepted text is one value and nothing else (no text after a NUL, no
    // second value), and never nested past the reader's limit.
    FUZZ_CHECK(grammar.whole_text(depth));
    FUZZ_CHECK(depth <= 129);
    // What is written back reads back as the same value.
    const std::string written = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    auto again = core::parse_json_text(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);

    (void)core::describe_json_value(*parsed);
    (void)core::read_json<wendle::GuardCountsBody>(*parsed);
    (void)core::read_json<std::vector<std::optional<std::int32_t>>>(*parsed);
    (void)core::read_json<std::vector<double>>(*parsed);
  }

  // The records that read bodies straight from text.
  (void)wendle::read_read_request(text);
  (void)wendle::read_items_request(text);
  (void)wendle::read_event_request(text);
  if (auto write = wendle::read_write_request(text)) (void)wendle::build_calendar_write_command(*write);
  (void)wendle::parse_automation_request(text);
  return 0;
}
