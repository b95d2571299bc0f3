/*
 * Turns the command line into two FIFO paths and an optional input device name, or fails with the
 * usage text. Parsing takes the arguments as option and value pairs and passes just the device
 * name through the trimmer, which steps through the UTF-8 text one code point at a time.
 */
#include "echotap/arguments.h"

#include <algorithm>

namespace echotap {

namespace {

// White space and newlines as Unicode counts them: the White_Space property
// (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `at` and its length; length 0 for bytes that are not
// well-formed UTF-8, which are never white space.
char32_t decode(std::string_view text, size_t at, size_t& length) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(at);
  length = 0;
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  size_t n = 0;
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut off by the end of the text is not read past it.
  if (at + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 A0 decodes to 0x20, below 0x80, so it does not pass for
  // a space.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  length = n;
  return cp;
}

}  // namespace

std::string trim_whitespace(std::string_view text) {
  // Starting with begin past end leaves empty or all-blank text with no range. For " a b " the
  // scan ends with begin 1 and end 4, giving "a b".
  size_t begin = text.size();
  size_t end = 0;
  for (size_t at = 0; at < text.size();) {
    size_t length = 0;
    const char32_t c = decode(text, at, length);
    const bool space = length != 0 && is_white_space(c);
    // A malformed byte counts as content and is kept; stepping by one guarantees progress.
    if (length == 0) length = 1;
    if (!space) {
      begin = std::min(begin, at);
      end = at + length;
    }
    at += length;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

Result<Arguments> Arguments::parse(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return fail(kUsage);
  std::optional<std::string> upstream;
  std::optional<std::string> downstream;
  Arguments parsed;
  // A repeated option overwrites the earlier value, and a value is taken as it stands even if it
  // looks like an option.
  for (size_t i = 1; i < argv.size(); i += 2) {
    const std::string& option = argv[i];
    const bool has_value = i + 1 < argv.size();
    if (!has_value) return fail(kUsage);
    const std::string& value = argv[i + 1];
    if (option == "--upstream-fifo") {
      upstream = value;
    } else if (option == "--downstream-fifo") {
      downstream = value;
    } else if (option == "--input-device") {
      std::string name = trim_whitespace(value);
      // A blank name also clears one set by an earlier --input-device.
      if (name.empty()) {
        parsed.inputDeviceName.reset();
      } else {
        parsed.inputDeviceName = std::move(name);
      }
    } else {
      return fail(kUsage);
    }
  }
  // Tests presence only, so an empty path that was given passes.
  if (!upstream || !downstream) return fail(kUsage);
  parsed.upstreamFifoPath = *upstream;
  parsed.downstreamFifoPath = *downstream;
  return parsed;
}

}  // namespace echotap
