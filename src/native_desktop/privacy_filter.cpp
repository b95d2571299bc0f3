/*
 * Decides whether a captured window is sensitive and cleans its text fields. The check runs on the
 * raw context; a hit has its title replaced and its URL, page title and document path dropped, and
 * the fields that remain are redacted whether or not there was a hit. Redaction replaces home
 * folders first, then goes word by word for e-mail addresses and again for card numbers.
 */
#include "native_desktop/privacy_filter.h"

#include <vector>

namespace wendle::native_desktop {
namespace {

// Changes A to Z only and leaves UTF-8 sequences intact; the word lists compared with the result
// must be lower case.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (haystack.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Length of the Unicode white-space character at `i`, or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                      // U+1680
  // Past the end of the text `at` yields 0, which also satisfies `at(2) <= 0x8A`; the inner test
  // turns that case into no white space.
  if (b == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return at(2) >= 0x80 ? 3 : 0;                                                 // U+2000..200A, 2028, 2029, 202F
  }
  if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;                      // U+205F
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;                      // U+3000
  return 0;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  while (i < text.size()) {
    if (const std::size_t ws = white_space_at(text, i)) {
      if (i > start) words.push_back(text.substr(start, i - start));
      i += ws;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

// Rejoins the words with single spaces, so tabs, line breaks and outer blanks are lost. Text of
// white space alone becomes empty, which redacted_field then turns into an absent field.
template <class F>
std::string map_words(std::string_view text, F&& f) {
  std::string out;
  for (std::string_view word : split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out += f(word);
  }
  return out;
}

// Puts ~ for the prefix and the name after it: "/Users/ann/notes" becomes "~/notes". The prefix
// must end in a slash, or the scan would stop at once and leave the name in place.
std::string redact_home_prefix(std::string_view text, std::string_view prefix) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto found = text.find(prefix, i);
    if (found == std::string_view::npos) break;
    out.append(text.substr(i, found - i));
    std::size_t j = found + prefix.size();
    while (j < text.size() && text[j] != '/' && white_space_at(text, j) == 0) ++j;
    out.push_back('~');
    i = j;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

bool is_edge_punctuation(char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ':': case ';': case '<': case '>': case '[': case ']':
      return true;
    default:
      return false;
  }
}

bool is_domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

std::optional<std::string> redacted_field(const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  std::string text = redact_sensitive_text(*field);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// The app name must equal an entry, while the bundle identifier and the title need only contain a
// word: "Enter Verification Code" is a hit through its title.
bool is_sensitive_context(const FrontmostContext& context) {
  const std::string name = ascii_lower(context.appName);
  for (std::string_view entry : kSensitiveAppNames) {
    if (name == entry) return true;
  }
  if (context.bundleId && contains_any(ascii_lower(*context.bundleId), kSensitiveBundleIdWords)) return true;
  if (context.windowTitle && contains_any(ascii_lower(*context.windowTitle), kSensitiveTitleWords)) return true;
  return false;
}

FrontmostContext mask_sensitive_context(FrontmostContext context) {
  context.windowTitle = std::string(kRedactedWindowTitle);
  context.browserUrl.reset();
  context.browserTitle.reset();
  context.documentPath.reset();
  return context;
}

FrontmostContext redact_context_fields(FrontmostContext context) {
  context.appName = redact_sensitive_text(context.appName);
  context.bundleId = redacted_field(context.bundleId);
  context.windowTitle = redacted_field(context.windowTitle);
  context.browserUrl = redacted_field(context.browserUrl);
  context.browserTitle = redacted_field(context.browserTitle);
  context.documentPath = redacted_field(context.documentPath);
  context.sessionState = redacted_field(context.sessionState);
  context.powerSource = redacted_field(context.powerSource);
  // Runs after the e-mail pass has seen the whole URL; one already replaced by "[email hidden]"
  // has nothing to cut and passes unchanged.
  if (context.browserUrl) context.browserUrl = strip_browser_url(*context.browserUrl);
  return context;
}

FilteredContext apply_privacy_filter(FrontmostContext context, bool redact_sensitive_contexts) {
  FilteredContext out;
  // With the switch off the check is not made, and `sensitive` stays false even for a password
  // manager.
  if (redact_sensitive_contexts && is_sensitive_context(context)) {
    context = mask_sensitive_context(std::move(context));
    out.sensitive = true;
  }
  out.context = redact_context_fields(std::move(context));
  return out;
}

std::string redact_sensitive_text(std::string_view text) {
  const std::string homes = redact_home_prefix(redact_home_prefix(text, "/Users/"), "/home/");
  const std::string emails = map_words(homes, redact_email_addresses);
  return map_words(emails, redact_card_numbers);
}

std::string redact_email_addresses(std::string_view word) {
  std::size_t begin = 0, end = word.size();
  while (begin < end && is_edge_punctuation(word[begin])) ++begin;
  while (end > begin && is_edge_punctuation(word[end - 1])) --end;
  const std::string_view core = word.substr(begin, end - begin);
  const auto at = core.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(word);
  const std::string_view domain = core.substr(at + 1);
  if (domain.find('.') == std::string_view::npos) return std::string(word);
  for (char c : domain) {
    if (!is_domain_char(c)) return std::string(word);
  }
  return std::string(word.substr(0, begin)) + std::string(kEmailHidden) + std::string(word.substr(end));
}

std::string redact_card_numbers(std::string_view word) {
  std::string digits;
  for (char c : word) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c != '-') {
      return std::string(word);
    }
  }
  // An empty word also leaves here, before `digits.front()` is read.
  if (digits.size() < 13 || digits.size() > 19) return std::string(word);
  // A run of zeros has the sum 0 and would pass the check below.
  if (digits.find_first_not_of(digits.front()) == std::string::npos) return std::string(word);
  int sum = 0;
  bool twice = false;
  // The Luhn sum: from the right, each second digit is doubled, less 9 when above 9 (7 gives 14,
  // then 5). For 4111-1111-1111-1111 it is 8 + 14 + 8 = 30, a multiple of 10, so the word is
  // hidden.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  if (sum % 10 != 0) return std::string(word);
  return std::string(kCardHidden);
}

std::string strip_browser_url(std::string_view url) {
  std::string out(url);
  if (const auto scheme = out.find("://"); scheme != std::string::npos) {
    const std::size_t authority = scheme + 3;
    const auto slash = out.find('/', authority);
    const std::size_t authority_end = slash == std::string::npos ? out.size() : slash;
    const auto at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= authority && at < authority_end) out.erase(authority, at + 1 - authority);
  }
  if (const auto cut = out.find_first_of("?#"); cut != std::string::npos) out.resize(cut);
  return out;
}

}  // namespace wendle::native_desktop
