#pragma once
// The text of a captured window: the accessibility texts first, else our OCR
// program "vision-ocr" on the PNG, else the system's own recognition.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/appshot_desktop.h"

namespace appshots {

inline constexpr std::uint64_t kOcrProgramLimitSecs = 5;
inline constexpr std::size_t kAxLineChars = 300;
inline constexpr std::size_t kTextChars = 4000;
inline constexpr std::string_view kTruncatedSuffix = "\n\xE2\x80\xA6(truncated)";

struct AppshotText {
  std::optional<std::string> text;
  std::string source = "none";  // "ax", "ocr" or "none"
};

// Lines trimmed, empty ones dropped, each cut to 300 characters, repeats
// dropped (the first wins), joined with "\n".
std::string clean_accessibility_lines(std::string_view output);
// Trimmed; over 4000 characters cut and marked; empty gives none.
std::optional<std::string> finish_appshot_text(std::string_view text);

// Only the application's own resources: "scripts/vision-ocr",
// "_up_/scripts/vision-ocr", then "vision-ocr" in the resource folder.
std::optional<std::filesystem::path> find_vision_ocr_program(const std::optional<std::filesystem::path>& resource_dir);

// The "fullText" of the OCR program's JSON answer, when it holds more than
// white space.
std::optional<std::string> read_vision_ocr_answer(std::string_view output);

using AppshotLog = std::function<void(const std::string&)>;

// `window_title` names the captured window of `pid` for the accessibility walk.
AppshotText extract_appshot_text(platform::AppshotDesktop& desktop, std::int32_t pid,
                                 const std::optional<std::string>& window_title, const std::string& image_path,
                                 const std::optional<std::filesystem::path>& ocr_program, const AppshotLog& log);

}  // namespace appshots
