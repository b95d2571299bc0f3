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

// Accessibility text of fewer characters than this (white space and the
// window's own title not counted) says too little of a window to be taken
// as all it shows: the picture is read too.
inline constexpr std::size_t kScantAxChars = 100;

// Whether the accessibility text can stand alone: a whole walk that found
// more than the window's title and a label or two.
bool accessibility_text_suffices(std::string_view cleaned, bool complete, const std::optional<std::string>& window_title);
// Whether the picture's text says clearly more than the accessibility text
// (twice its letters and more), so that it is taken instead.
bool reads_clearly_more(std::string_view ocr, std::string_view ax);

// The recognition languages in the order the OCR program tries them
// ("eng,chi_sim" or "chi_sim,eng"): the script of the texts known of the
// window (its title, what accessibility gave), else the system's language
// (`locale`, the first set of LC_ALL, LC_MESSAGES and LANG).
std::string ocr_language_order(std::string_view known_text, std::string_view locale);
// The environment variable that hands the order to the OCR program.
inline constexpr const char* kOcrLanguagesVariable = "VISION_OCR_LANGUAGES";

// `window_title` names the captured window of `pid` for the accessibility
// walk. `before_ocr` runs once, before the OCR program is first run (the
// resident recogniser is started only for a shot that needs it).
AppshotText extract_appshot_text(platform::AppshotDesktop& desktop, std::int32_t pid,
                                 const std::optional<std::string>& window_title, const std::string& image_path,
                                 const std::optional<std::filesystem::path>& ocr_program, const AppshotLog& log,
                                 const std::function<void()>& before_ocr = {});

}  // namespace appshots
