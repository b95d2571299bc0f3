/*
 * Decodes UTF-8 one code point at a time and builds validation, trimming and word splitting on
 * that single decoder. Trimming and splitting return views into the caller's text, so the text
 * must outlive the results. Validation stops at the first malformed sequence, while the other two
 * step over it.
 */
#include "env_assist_bridge/bridge_text.h"

#include <cstdint>

namespace wendle {

namespace {

// Decodes the code point at `i`; `length` 0 when the bytes there are not
// well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(i);
  length = 0;
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The high bits of the lead byte give the sequence length, and `min` is the smallest value that
  // needs that length. The bytes C0 80 decode to 0, below 0x80, and are refused below as overlong.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, so that a sequence cut off by the end of the text is not read past
  // it.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  length = n;
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    decode_at(text, i, length);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_at(text, i, length);
    // A malformed byte counts as one character that is not white space; without this step the loop
    // would never advance.
    if (length == 0) length = 1;
    if (!is_unicode_white_space(c)) {
      if (!seen) begin = i;
      seen = true;
      // Moves on with every non-space character, so white space between words stays inside the
      // result.
      end = i + length;
    }
    i += length;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_at(text, i, length);
    if (length == 0) length = 1;
    if (is_unicode_white_space(c)) {
      if (in_word) words.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      start = i;
      in_word = true;
    }
    i += length;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

}  // namespace wendle
