/*
 * Turns a window's accessibility text, or the text recognised from its picture, into one bounded
 * string labelled with its source. The extraction function tries the cheapest source first and
 * returns as soon as one gives enough; a failed source is logged and the next one tried.
 * Accessibility text too weak to stand alone is carried along: it helps choose the recognition
 * languages, is weighed against what the picture gave, and is the last resort. The helpers share
 * no state, and their limits count Unicode characters, not bytes.
 */
#include "appshots/text_extraction.h"

#include <unordered_set>
#include <vector>

#include "core/env.h"
#include "core/json_record.h"
#include "core/runner.h"
#include "core/text.h"

namespace appshots {
namespace {

// Length in bytes of the first `chars` Unicode scalar values of valid UTF-8.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  // The lead byte alone gives the length of each character, so the cut never falls inside one: for
  // "aé" and two characters the result is 1 + 2 = 3 bytes.
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < chars) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++seen;
  }
  // A sequence broken off at the end would carry the index past the text.
  return std::min(i, text.size());
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one for each character.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string clean_accessibility_lines(std::string_view output) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_unicode_whitespace(line);
    if (!line.empty()) {
      std::string cut(line.substr(0, prefix_bytes(line, kAxLineChars)));
      // Repeats are judged after the cut, so two lines that differ only past character 300 count
      // as one. The set takes a copy, which leaves the string free to be moved into the list and
      // keeps the order of first appearance.
      if (seen.insert(cut).second) kept.push_back(std::move(cut));
    }
    if (end == output.size()) break;
    start = end + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '\n';
    joined += kept[i];
  }
  return joined;
}

std::optional<std::string> finish_appshot_text(std::string_view text) {
  const std::string_view trimmed = core::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  // Text of exactly 4000 characters passes unmarked. One of 4001 keeps its first 4000 and gains
  // the 13-character suffix, so a result can be longer than the limit.
  if (char_count(trimmed) <= kTextChars) return std::string(trimmed);
  std::string out(trimmed.substr(0, prefix_bytes(trimmed, kTextChars)));
  out += kTruncatedSuffix;
  return out;
}

std::optional<std::filesystem::path> find_vision_ocr_program(const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  for (const char* rel : {"scripts/vision-ocr", "_up_/scripts/vision-ocr", "vision-ocr"}) {
    std::error_code ec;
    const auto candidate = *resource_dir / rel;
    (void)std::filesystem::status(candidate, ec);
    if (!ec && std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> read_vision_ocr_answer(std::string_view output) {
  auto answer = core::parse_json_text(output);
  if (!answer || !answer->is_object()) return std::nullopt;
  const core::JsonValue* full = core::find_json_member(*answer, "fullText");
  if (!full || !full->is_string()) return std::nullopt;
  std::string text = full->get<std::string>();
  // A blank answer counts as none, which lets the caller go on to the system's recognition. The
  // text itself is returned untrimmed, since finishing trims it.
  if (core::trim_unicode_whitespace(text).empty()) return std::nullopt;
  return text;
}

namespace {

// Letters and digits, not white space; a title line is not counted.
std::size_t visible_chars(std::string_view text, const std::optional<std::string>& skip_line) {
  std::size_t n = 0, start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = core::trim_unicode_whitespace(text.substr(start, end - start));
    // Only a line equal to the whole title, both trimmed, is left out; a longer line that contains
    // the title still counts.
    if (!(skip_line && line == core::trim_unicode_whitespace(*skip_line))) {
      for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        // Continuation bytes are skipped, so a Chinese character of three bytes adds one, and so
        // does a punctuation mark.
        if ((c & 0xC0) == 0x80) continue;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') continue;
        ++n;
      }
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return n;
}

// The Unicode scalar values of valid UTF-8, in turn.
template <class F>
void each_code_point(std::string_view text, F&& f) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    // Stops at a sequence broken off at the end rather than reading past the text.
    if (i + len > text.size()) return;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits: E4 B8 AD starts as 4, becomes 0x138, then 0x4E2D.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    f(cp);
    i += len;
  }
}

bool is_han(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
         (cp >= 0x20000 && cp <= 0x2FA1F);
}

bool is_latin_letter(char32_t cp) {
  // The accented range from 0xC0 also holds the multiplication and division signs, which are not
  // letters.
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7);
}

std::string system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = core::env_get_nonempty(name)) return *value;
  }
  return {};
}

}  // namespace

bool accessibility_text_suffices(std::string_view cleaned, bool complete, const std::optional<std::string>& window_title) {
  return complete && visible_chars(cleaned, window_title) >= kScantAxChars;
}

bool reads_clearly_more(std::string_view ocr, std::string_view ax) {
  const std::size_t o = visible_chars(ocr, std::nullopt), a = visible_chars(ax, std::nullopt);
  // The doubling rules for long texts, the margin of 50 for short ones: against 10 characters the
  // picture needs 60, against 80 it needs 160.
  return o >= 2 * a && o >= a + kScantAxChars / 2;
}

std::string ocr_language_order(std::string_view known_text, std::string_view locale) {
  std::size_t han = 0, latin = 0;
  each_code_point(known_text, [&](char32_t cp) {
    if (is_han(cp)) ++han;
    else if (is_latin_letter(cp)) ++latin;
  });
  // A Chinese word is two or three characters, an English one five or six.
  if (han * 2 > latin && han > 0) return "chi_sim,eng";
  if (latin > 0) return "eng,chi_sim";
  // Reached only when the known text holds neither script, such as an empty title or one of
  // digits.
  return locale.starts_with("zh") ? "chi_sim,eng" : "eng,chi_sim";
}

AppshotText extract_appshot_text(platform::AppshotDesktop& desktop, std::int32_t pid,
                                 const std::optional<std::string>& window_title, const std::string& image_path,
                                 const std::optional<std::filesystem::path>& ocr_program, const AppshotLog& log,
                                 const std::function<void()>& before_ocr) {
  AppshotText result;
  auto finish = [&](std::string_view text, std::string_view source) {
    result.text = finish_appshot_text(text);
    // The source is named only when text is left after trimming, so "none" and a missing text go
    // together.
    result.source = result.text ? std::string(source) : "none";
    return result;
  };

  // 1. Accessibility. Text that a cut-short walk gave, or too little of it,
  // is kept unless the picture reads clearly more.
  std::string ax_text;
  if (auto ax = desktop.accessibility_text(pid, window_title); !ax) {
    log(fmt::format("[appshot] AX 文本提取失败: {}", ax.error()));
  } else {
    ax_text = clean_accessibility_lines(ax->text);
    if (core::trim_unicode_whitespace(ax_text).empty()) {
      ax_text.clear();
    } else if (accessibility_text_suffices(ax_text, ax->complete, window_title)) {
      return finish(ax_text, "ax");
    }
  }
  auto with_ax = [&](std::string_view ocr) {
    // On a near tie the accessibility text wins.
    if (!ax_text.empty() && !reads_clearly_more(ocr, ax_text)) return finish(ax_text, "ax");
    return finish(ocr, "ocr");
  };

  // 2. Our OCR program.
  if (ocr_program) {
    if (before_ocr) before_ocr();
    core::TimedRun run;
    // The weak accessibility text joins the title here, so a window with a bare title can still
    // show its script.
    run.env = core::EnvBlock::inherit().set(
        kOcrLanguagesVariable, ocr_language_order(window_title.value_or("") + "\n" + ax_text, system_locale()));
    run.end_at_worker_stop = true;
    auto out = core::run_command_with_timeout(ocr_program->string(), {"--photo", image_path}, kOcrProgramLimitSecs,
                                              core::real_clock(), run);
    if (!out) {
      log(fmt::format("[appshot] vision-ocr 失败，回退 swift: {}", out.error()));
    } else if (auto text = read_vision_ocr_answer(*out)) {
      // Once our program has read some text the system's recognition is not run, even if the
      // accessibility text is then preferred.
      return with_ax(*text);
    }
  }

  // 3. The system's recognition.
  auto fallback = desktop.system_ocr_text(image_path);
  if (!fallback) {
    log(fmt::format("[appshot] OCR swift 兜底失败: {}", fallback.error()));
    if (!ax_text.empty()) return finish(ax_text, "ax");
    return result;
  }
  return with_ax(*fallback);
}

}  // namespace appshots
