#include "native_desktop/frontmost_macos.h"


#include <array>
#include <chrono>
#include <vector>

#include "core/process.h"
#include "core/program_paths.h"
#include "core/runner.h"
#include "core/text.h"
#include "core/utf8_lossy.h"

namespace wendle::native_desktop {
namespace {

constexpr std::uint64_t kInfoLimitSecs = 3;
constexpr std::uint64_t kProbeLimitSecs = 5;
constexpr std::uint64_t kScreencaptureLimitSecs = 10;

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_whitespace(text)); }

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

// Lines end at a line feed; a carriage return before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The text between the first equals sign and the next one (or the end).
std::optional<std::string_view> first_assigned_value(std::string_view line) {
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(eq + 1);
  if (const auto next = rest.find('='); next != std::string_view::npos) rest = rest.substr(0, next);
  return rest;
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<std::uint64_t> parse_u64(std::string_view digits, int base) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (base == 16 ? !is_hex(c) : !(c >= '0' && c <= '9')) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(hex_value(c));
    if (value > (UINT64_MAX - d) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + d;
  }
  return value;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string join_lines(std::initializer_list<std::pair<int, std::string_view>> lines) {
  std::string out;
  bool first = true;
  for (const auto& [blanks, text] : lines) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(static_cast<std::size_t>(blanks), ' ');
    out.append(text);
  }
  return out;
}

std::string tab_script(std::string_view app, std::string_view url_line, std::string_view title_line) {
  const std::string tell = "tell application \"" + std::string(app) + "\"";
  return join_lines({{0, ""},
                     {16, tell},
                     {18, "if (count of windows) is 0 then return \"\""},
                     {18, url_line},
                     {18, title_line},
                     {18, "return pageUrl & linefeed & pageTitle"},
                     {16, "end tell"},
                     {12, ""}});
}

class MacDesktopContext final : public platform::DesktopContext {
 public:
  std::string platform_name() const override { return "macos"; }

  core::Result<platform::FrontWindow> front_window() override {
    auto serial = run_probe_ignoring_status(core::program_path("lsappinfo"), {"front"}, kLsappinfoFrontLimitSecs);
    if (!serial) return core::fail("lsappinfo front failed: {}", serial.error());
    auto info = core::run_command_with_timeout(core::program_path("lsappinfo"),
                                               {"info", "-only", "name", "-only", "bundleid", "-app", *serial},
                                               kInfoLimitSecs);
    WENDLE_TRY(info);
    LsappinfoInfo parsed = parse_lsappinfo_info(*info);
    if (parsed.name.empty()) return core::fail("Could not resolve frontmost application from lsappinfo.");
    platform::FrontWindow front;
    front.app_name = std::move(parsed.name);
    front.bundle_id = std::move(parsed.bundle_id);
    auto title = core::run_command_with_timeout(core::program_path("osascript"), {"-e", window_title_script()},
                                                kProbeLimitSecs);
    if (title && !title->empty()) front.window_title = std::move(*title);
    return front;
  }

  platform::BrowserTab browser_tab(const platform::FrontWindow& front) override {
    auto script = browser_script_for(front.app_name);
    if (!script) return {};
    auto out = core::run_command_with_timeout(core::program_path("osascript"), {"-e", *script}, kProbeLimitSecs);
    if (!out || out->empty()) return {};
    return parse_browser_output(*out);
  }

  std::optional<std::string> document_path() override {
    auto out = run_probe_ignoring_status(core::program_path("swift"), {"-e", document_path_script()},
                                         kDocumentScriptLimitSecs);
    if (!out) return std::nullopt;
    return parse_document_output(*out);
  }

  platform::SessionInfo session(const platform::FrontWindow& front) override {
    auto root = core::run_command_with_timeout(core::program_path("ioreg"), {"-n", "Root", "-d1"}, kProbeLimitSecs);
    if (!root) return {};
    auto input = core::run_command_with_timeout(core::program_path("ioreg"), {"-c", "IOHIDSystem"}, kProbeLimitSecs);
    if (!input) return {};
    return parse_macos_session(*root, *input, front.app_name);
  }

  platform::PowerInfo power() override {
    auto out = core::run_command_with_timeout(core::program_path("pmset"), {"-g", "batt"}, kProbeLimitSecs);
    if (!out) return {};
    return parse_pmset_batt(*out);
  }

  core::Status capture_screen(const std::string& path, platform::ImageFormat format, bool silent) override {
    std::vector<std::string> args;
    if (silent) args.emplace_back("-x");
    args.emplace_back("-t");
    args.emplace_back(format == platform::ImageFormat::jpeg ? "jpg" : "png");
    args.push_back(path);
    auto run = core::run_command_with_timeout(core::program_path("screencapture"), args, kScreencaptureLimitSecs);
    WENDLE_TRY(run);
    return core::ok();
  }
};

}  // namespace

std::unique_ptr<platform::DesktopContext> make_macos_desktop_context() { return std::make_unique<MacDesktopContext>(); }

std::string window_title_script() {
  return join_lines({{0, "tell application \"System Events\""},
                     {12, "set frontApp to first process whose frontmost is true"},
                     {12, "if (count of windows of frontApp) > 0 then"},
                     {16, "return name of front window of frontApp"},
                     {12, "else"},
                     {16, "return \"\""},
                     {12, "end if"},
                     {8, "end tell"}});
}

std::string safari_tab_script() {
  return tab_script("Safari", "set pageUrl to URL of current tab of front window", "set pageTitle to name of front document");
}

std::string chromium_tab_script(std::string_view app_name) {
  return tab_script(app_name, "set pageUrl to URL of active tab of front window",
                    "set pageTitle to title of active tab of front window");
}

std::string document_path_script() {
  return join_lines({{0, "import ApplicationServices"},
                     {0, "let system = AXUIElementCreateSystemWide()"},
                     {0, "var app: CFTypeRef?"},
                     {0, "guard AXUIElementCopyAttributeValue(system, kAXFocusedApplicationAttribute as CFString, &app) == .success, let focusedApp = app else { exit(0) }"},
                     {0, "var window: CFTypeRef?"},
                     {0, "guard AXUIElementCopyAttributeValue(focusedApp as! AXUIElement, kAXFocusedWindowAttribute as CFString, &window) == .success, let focusedWindow = window else { exit(0) }"},
                     {0, "var document: CFTypeRef?"},
                     {0, "if AXUIElementCopyAttributeValue(focusedWindow as! AXUIElement, \"AXDocument\" as CFString, &document) == .success, let path = document as? String {"},
                     {4, "print(path)"},
                     {0, "}"}});
}

std::optional<std::string> browser_script_for(std::string_view app_name) {
  if (app_name == "Safari") return safari_tab_script();
  static constexpr std::array<std::string_view, 6> kChromiumFamily = {
      "Arc", "Chrome", "Chromium", "Google Chrome", "Brave Browser", "Microsoft Edge"};
  for (std::string_view name : kChromiumFamily) {
    // Only the table's own name reaches the script.
    if (name == app_name) return chromium_tab_script(name);
  }
  return std::nullopt;
}

LsappinfoInfo parse_lsappinfo_info(std::string_view output) {
  static constexpr std::string_view kNameKey = "LSDisplayName\"=\"";
  static constexpr std::string_view kBundleKey = "CFBundleIdentifier\"=\"";
  LsappinfoInfo info;
  for (std::string_view raw : split_lines(output)) {
    const std::string_view line = strip_quotes(core::trim_unicode_whitespace(raw));
    if (line.starts_with(kNameKey)) {
      info.name = std::string(strip_quotes(line.substr(kNameKey.size())));
    } else if (line.starts_with(kBundleKey)) {
      info.bundle_id = non_empty(trimmed(strip_quotes(line.substr(kBundleKey.size()))));
    } else if (line.find("LSDisplayName") != std::string_view::npos) {
      if (auto value = first_assigned_value(line)) info.name = std::string(strip_quotes(core::trim_unicode_whitespace(*value)));
    } else if (line.find("CFBundleIdentifier") != std::string_view::npos) {
      if (auto value = first_assigned_value(line)) {
        info.bundle_id = non_empty(trimmed(strip_quotes(core::trim_unicode_whitespace(*value))));
      }
    }
  }
  return info;
}

platform::BrowserTab parse_browser_output(std::string_view output) {
  platform::BrowserTab tab;
  const auto nl = output.find('\n');
  std::string_view first = output.substr(0, nl);
  if (!first.empty() && first.back() == '\r' && nl != std::string_view::npos) first.remove_suffix(1);
  tab.url = non_empty(trimmed(first));
  if (nl != std::string_view::npos) tab.title = non_empty(trimmed(output.substr(nl + 1)));
  return tab;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return core::utf8_lossy(bytes);
}

std::optional<std::string> parse_document_output(std::string_view output) {
  const std::string_view out = core::trim_unicode_whitespace(output);
  std::string path;
  if (out.empty()) return std::nullopt;
  if (out.starts_with("file://localhost")) {
    path = percent_decode(out.substr(16));
  } else if (out.starts_with("file://")) {
    path = percent_decode(out.substr(7));
  } else if (out.starts_with("/")) {
    path = std::string(out);
  } else {
    return std::nullopt;
  }
  return non_empty(trimmed(path));
}

std::optional<bool> parse_ioreg_yes_no(std::string_view listing, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  if (listing.find(quoted + "=Yes") != std::string_view::npos) return true;
  if (listing.find(quoted + "=No") != std::string_view::npos) return false;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_hid_idle_seconds(std::string_view input_listing) {
  for (std::string_view line : split_lines(input_listing)) {
    if (line.find("\"HIDIdleTime\"") == std::string_view::npos) continue;
    auto value = first_assigned_value(line);
    if (!value) return std::nullopt;
    std::string_view text = core::trim_unicode_whitespace(*value);
    const bool hex = text.starts_with("0x");
    std::string_view digits = strip_quotes(text);
    while (digits.starts_with("0x")) digits.remove_prefix(2);
    auto nanos = parse_u64(digits, hex ? 16 : 10);
    if (!nanos) return std::nullopt;
    return *nanos / 1'000'000'000ULL;
  }
  return std::nullopt;
}

platform::SessionInfo parse_macos_session(std::string_view root_listing, std::string_view input_listing,
                                          std::string_view app_name) {
  platform::SessionInfo info;
  info.idle_seconds = parse_hid_idle_seconds(input_listing);
  const auto on_console = parse_ioreg_yes_no(root_listing, "kCGSSessionOnConsoleKey");
  const auto login_done = parse_ioreg_yes_no(root_listing, "kCGSessionLoginDoneKey");
  const bool locked_by_keys = on_console == false || login_done == false;
  std::string state = platform::session_state_from(locked_by_keys, info.idle_seconds);
  if (app_name == "loginwindow" || app_name == "ScreenSaverEngine") state = "locked";
  info.state = std::move(state);
  return info;
}

platform::PowerInfo parse_pmset_batt(std::string_view output) {
  platform::PowerInfo power;
  const auto lines = split_lines(output);
  const std::string_view first = lines.size() > 0 ? lines[0] : std::string_view{};
  const std::string_view second = lines.size() > 1 ? lines[1] : std::string_view{};
  if (first.find("AC Power") != std::string_view::npos) {
    power.source = "ac";
    power.on_ac_power = true;
  } else if (first.find("Battery Power") != std::string_view::npos) {
    power.source = "battery";
    power.on_ac_power = false;
  }
  std::size_t i = 0;
  while (i < second.size()) {
    while (i < second.size() && is_ascii_space(second[i])) ++i;
    const std::size_t start = i;
    while (i < second.size() && !is_ascii_space(second[i])) ++i;
    const std::string_view word = second.substr(start, i - start);
    if (word.empty() || word.back() != '%') continue;
    if (auto value = parse_u64(word.substr(0, word.size() - 1), 10); value && *value <= 255) {
      power.battery_percent = static_cast<std::uint8_t>(*value);
    }
    break;
  }
  if (second.find("discharging") != std::string_view::npos) {
    power.battery_charging = false;
  } else if (second.find("charging") != std::string_view::npos || second.find("charged") != std::string_view::npos) {
    power.battery_charging = true;
  }
  return power;
}

core::Result<std::string> run_probe_ignoring_status(const std::string& program, const std::vector<std::string>& args,
                                                    std::uint64_t limit_secs) {
  core::RunOptions options;
  options.limit = std::chrono::seconds(limit_secs);
  auto ran = core::run_to_completion(program, args, options);
  WENDLE_TRY(ran);
  if (ran->timed_out) return core::fail(core::ErrorKind::timed_out, "{} timed out after {}s", program, limit_secs);
  return trimmed(core::utf8_lossy(ran->stdout_text));
}

}  // namespace wendle::native_desktop
