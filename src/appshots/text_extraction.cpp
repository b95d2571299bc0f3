#include "appshots/text_extraction.h"

#include <unordered_set>
#include <vector>

#include "core/json_record.h"
#include "core/runner.h"
#include "core/text.h"

namespace appshots {
namespace {

// Length in bytes of the first `chars` Unicode scalar values of valid UTF-8.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < chars) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    ++seen;
  }
  return std::min(i, text.size());
}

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
  if (core::trim_unicode_whitespace(text).empty()) return std::nullopt;
  return text;
}

AppshotText extract_appshot_text(platform::AppshotDesktop& desktop, std::int32_t pid,
                                 const std::optional<std::string>& window_title, const std::string& image_path,
                                 const std::optional<std::filesystem::path>& ocr_program, const AppshotLog& log) {
  AppshotText result;
  auto finish = [&](std::string_view text, std::string_view source) {
    result.text = finish_appshot_text(text);
    result.source = result.text ? std::string(source) : "none";
    return result;
  };

  // 1. Accessibility.
  if (auto ax = desktop.accessibility_text(pid, window_title); !ax) {
    log(fmt::format("[appshot] AX 文本提取失败: {}", ax.error()));
  } else {
    const std::string joined = clean_accessibility_lines(*ax);
    if (!core::trim_unicode_whitespace(joined).empty()) return finish(joined, "ax");
  }

  // 2. Our OCR program.
  if (ocr_program) {
    auto out = core::run_command_with_timeout(ocr_program->string(), {"--photo", image_path}, kOcrProgramLimitSecs);
    if (!out) {
      log(fmt::format("[appshot] vision-ocr 失败，回退 swift: {}", out.error()));
    } else if (auto text = read_vision_ocr_answer(*out)) {
      return finish(*text, "ocr");
    }
  }

  // 3. The system's recognition.
  auto fallback = desktop.system_ocr_text(image_path);
  if (!fallback) {
    log(fmt::format("[appshot] OCR swift 兜底失败: {}", fallback.error()));
    return result;
  }
  return finish(*fallback, "ocr");
}

}  // namespace appshots
