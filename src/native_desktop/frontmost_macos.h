#pragma once
// The macOS form of the desktop context: `lsappinfo`, `osascript`,
// `/usr/bin/swift`, `ioreg`, `pmset` and `screencapture`, each run through the
// program-path table with an argument list, their output parsed here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/desktop_context.h"

namespace wendle::native_desktop {

// Limits of the two probes that are otherwise awaited without one.
inline constexpr std::uint64_t kLsappinfoFrontLimitSecs = 5;
inline constexpr std::uint64_t kDocumentScriptLimitSecs = 15;

std::unique_ptr<platform::DesktopContext> make_macos_desktop_context();

// The scripts, exactly as handed to `osascript -e` and `swift -e`.
std::string window_title_script();
std::string safari_tab_script();
std::string chromium_tab_script(std::string_view app_name);
std::string document_path_script();
// The browser script for an application name; none for other applications.
std::optional<std::string> browser_script_for(std::string_view app_name);

struct LsappinfoInfo {
  std::string name;
  std::optional<std::string> bundle_id;
};
LsappinfoInfo parse_lsappinfo_info(std::string_view output);

// The address on the first line, the title on the rest.
platform::BrowserTab parse_browser_output(std::string_view output);

// %XX escapes decoded byte by byte; the result read as UTF-8, invalid
// sequences replaced.
std::string percent_decode(std::string_view text);
std::optional<std::string> parse_document_output(std::string_view output);

// True for "KEY"=Yes, else false for "KEY"=No, else unknown.
std::optional<bool> parse_ioreg_yes_no(std::string_view listing, std::string_view key);
std::optional<std::uint64_t> parse_hid_idle_seconds(std::string_view input_listing);
platform::SessionInfo parse_macos_session(std::string_view root_listing, std::string_view input_listing,
                                          std::string_view app_name);

platform::PowerInfo parse_pmset_batt(std::string_view output);

// Runs a probe to its end within `limit_secs` with standard input from the
// null device; its exit status is not looked at. Success: standard output
// read as UTF-8 (invalid sequences replaced) and trimmed. Failure: the
// system's description of a failed start or wait, or "{} timed out after {}s".
core::Result<std::string> run_probe_ignoring_status(const std::string& program, const std::vector<std::string>& args,
                                                    std::uint64_t limit_secs);

}  // namespace wendle::native_desktop
