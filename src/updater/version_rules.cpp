/*
 * Holds the text rules that the updater, the cloud check and the page opener share: how versions
 * compare, which URLs may be opened and how a publication date is shown. The functions work on
 * their arguments alone, without I/O or stored state. Bad input gives a fixed outcome and no
 * exception: an unreadable version piece counts as zero, an unfit URL gives an error or nothing,
 * and an unreadable date gives nothing.
 */
#include "updater/version_rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace wendle::updater {

namespace {

// Unicode White_Space: the ASCII ones, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. Answers the byte length at `at`.
std::size_t white_space_length(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Past the end this gives 0, which matches none of the bytes compared below, so a sequence cut
  // off at the end of the text is not taken for white space.
  auto byte = [&](std::size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (c == 0xE2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 ||
                                       byte(2) == 0xA9 || byte(2) == 0xAF))
    return 3;
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = white_space_length(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the end: find the last character start that is not white space.
  for (;;) {
    bool trimmed = false;
    // UTF-8 cannot be read backwards directly, so starts 1, 2 and 3 bytes from the end are tried.
    // The length must match exactly: for a final U+00A0 (C2 A0), length 1 sees A0 and fails, while
    // length 2 sees the whole character and removes it.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      const std::size_t at = s.size() - len;
      if (white_space_length(s, at) == len) {
        s.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return s;
  }
}

std::uint64_t piece_value(std::string_view piece) {
  // `from_chars` accepts no plus sign, so one is taken off first.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A piece has to be a number from start to end. "3-beta", "x" and a value too large for 64 bits
  // all count as 0.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

// Gives at least one piece, and empty ones are kept: "1..2" has three. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string normalize_version_text(std::string_view text) {
  // White space goes first, since a leading blank would hide the "v". Only lower-case "v" is
  // removed, repeated ones included.
  std::string_view t = trim_unicode(text);
  while (t.starts_with('v')) t.remove_prefix(1);
  return std::string(t);
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  // The normalized strings are named variables because the pieces below are views into them.
  const std::string na = normalize_version_text(a), nb = normalize_version_text(b);
  const auto pa = split(na, '.'), pb = split(nb, '.');
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // Missing pieces count as 0, so "1.2" equals "1.2.0". Pieces compare as numbers, not as text,
    // which puts 1.10 above 1.9. In "1.2.3-beta" the last piece counts as 0, so it ranks with
    // 1.2.0 and below 1.2.3.
    const std::uint64_t x = i < pa.size() ? piece_value(pa[i]) : 0;
    const std::uint64_t y = i < pb.size() ? piece_value(pb[i]) : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

core::Status validate_update_url(std::string_view url) {
  if (!url.starts_with("https://")) return core::fail("Update URL must use HTTPS");
  // Query and fragment are cut off and the rest lower-cased before the endings are compared, so
  // "App.DMG?x=1" is still recognized as an installer.
  const std::string cut = lower(url.substr(0, url.find_first_of("?#")));
  static constexpr std::string_view kInstallers[] = {".dmg", ".pkg", ".msi", ".exe", ".appimage", ".deb",
                                                     ".rpm", ".zip", ".tar", ".tar.gz", ".tgz"};
  for (auto ext : kInstallers) {
    if (std::string_view(cut).ends_with(ext))
      return core::fail(
          "Update URL points at a binary download; only release pages (HTML) are allowed here. Use the "
          "native updater for verified installers.");
  }
  return core::ok();
}

std::optional<std::string> release_page_download_url(std::string_view url, std::string_view release_host) {
  // A URL that already passes the rule is returned unchanged, whatever its host; only a refused
  // one is rewritten below.
  if (validate_update_url(url)) return std::string(url);
  const std::string prefix = fmt::format("https://{}/", release_host);
  if (release_host.empty() || !url.starts_with(prefix)) return std::nullopt;
  // The path "o/r/releases/download/v1.2/App.dmg" splits into six pieces and becomes
  // "o/r/releases/tag/v1.2". At least five are needed because piece 4 is the tag.
  const auto pieces = split(url.substr(prefix.size()), '/');
  if (pieces.size() < 5 || pieces[2] != "releases" || pieces[3] != "download") return std::nullopt;
  std::string candidate = fmt::format("https://{}/{}/{}/releases/tag/{}", release_host, pieces[0], pieces[1], pieces[4]);
  // The tag comes from the input and may itself end like an installer, for example in ".zip", so
  // the new URL has to pass the rule as well.
  if (!validate_update_url(candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::string> publication_date_text(std::string_view t) {
  // Reads exactly `n` digits, or gives nothing when the text is too short or holds another
  // character.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
             minute = digits(14, 2), second = digits(17, 2);
  // The digit checks must come first: seconds end at index 18, so once they are read, the
  // separator indexes are known to exist.
  if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  // A second of 60 is let through for leap seconds. The day is checked against 31 only, not
  // against the month's length.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::string fraction;
  if (at < t.size() && t[at] == '.') {
    ++at;
    while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) fraction += t[at++];
    if (fraction.empty()) return std::nullopt;
    // Cut to nine digits, nanoseconds, without rounding. Trailing zeros then go, and an absent or
    // all-zero fraction is shown as "0".
    fraction = fraction.substr(0, 9);
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  std::string offset;
  const std::string_view rest = t.substr(at);
  if (rest == "Z" || rest == "z") {
    offset = "+00:00:00";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om) return std::nullopt;
    // The output carries seconds in the offset, so "+02:00" becomes "+02:00:00".
    offset = fmt::format("{}{:02}:{:02}:00", rest[0], *oh, *om);
  } else {
    return std::nullopt;
  }
  // The hour alone is not padded: a time of "09:05:00.1200Z" comes out as "9:05:00.12 +00:00:00".
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}", *year, *month, *day, *hour, *minute, *second,
                     fraction, offset);
}

}  // namespace wendle::updater
