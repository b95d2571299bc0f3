/*
 * Finds the front window, captures it and reads its text on macOS by running system programs as
 * child processes. Three of the tasks are Swift sources built here as text, with the values filled
 * in, and run with "-e"; what they print is the answer. locate_front_window yields the window
 * number that capture_window hands to screencapture, while the text readers work from a process id
 * or from the written PNG. Scripts and captures run under a time limit, and a failed run is passed
 * to the caller as an error. The sound and the motion setting are less strict: their failures are
 * swallowed.
 */
#include "appshots/appshot_desktop_macos.h"

#include <unistd.h>

#include <thread>

#include "core/workers.h"
#include "core/env.h"
#include "core/json_record.h"
#include "core/program_paths.h"
#include "core/runner.h"
#include "core/text.h"
#include "core/utf8_lossy.h"

namespace appshots {
namespace {

// Mirrors the JSON line of the locating script. Everything but `found` is optional because the
// answer for no window carries that field alone; read_locate_output decides which of the others a
// found window must have.
struct LocateRaw {
  bool found = false;
  std::optional<std::int32_t> pid;
  std::optional<std::int64_t> windowId;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<std::string> appName;
  std::optional<std::string> bundleId;
  std::optional<std::string> title;
  static auto json_record() {
    using R = LocateRaw;
    return core::record<R>("LocateRaw", core::field("found", &R::found), core::field("pid", &R::pid),
                           core::field("windowId", &R::windowId), core::field("x", &R::x), core::field("y", &R::y),
                           core::field("width", &R::width), core::field("height", &R::height),
                           core::field("appName", &R::appName), core::field("bundleId", &R::bundleId),
                           core::field("title", &R::title));
  }
};

std::string swift_program() { return core::program_path("swift"); }

class MacAppshotDesktop final : public platform::AppshotDesktop {
 public:
  // A pid of zero or less asks for the frontmost application instead of a given one. The shell's
  // own pid and bundle id go into the script so that it never reports the shell's own window.
  core::Result<std::optional<platform::AppshotWindow>> locate_front_window(std::int32_t pid) override {
    const std::string bundle = own_bundle_id();
    const std::string script = window_locate_script(pid, static_cast<std::int32_t>(::getpid()), bundle);
    auto output = core::run_command_with_timeout(swift_program(), {"-e", script}, kLocateLimitSecs);
    WENDLE_TRY(output);
    return read_locate_output(*output);
  }

  // The card shows the PNG that screencapture wrote.
  using platform::AppshotDesktop::capture_window;
  // The picture travels through the file at png_path, so the returned WindowPicture is empty and
  // the CardReady callback is not used. The "-x" keeps screencapture silent, as the click is
  // played separately by play_capture_sound.
  core::Result<platform::WindowPicture> capture_window(const platform::AppshotWindow& window,
                                                       const std::string& png_path, const CardReady&) override {
    auto done = core::run_command_with_timeout(
        core::program_path("screencapture"),
        {"-l", std::to_string(window.window_id), "-o", "-x", "-t", "png", png_path}, kScreencaptureLimitSecs);
    WENDLE_TRY(done);
    return platform::WindowPicture{};
  }

  // The result of starting the worker and that of the player are both dropped, so a missing sound
  // can't fail a capture.
  void play_capture_sound() override {
    // Not awaited by the capture; this worker only reaps the child.
    (void)core::workers().start("capture sound", [] {
      (void)core::run_to_completion(core::program_path("afplay"), {std::string(kClickSound)});
    });
  }

  bool reduce_motion() override {
    auto out = core::run_to_completion(core::program_path("defaults"),
                                       {"read", "com.apple.universalaccess", "reduceMotion"});
    // `defaults` exits with an error when the key was never written; a run that gives no result is
    // taken as motion not being reduced.
    if (!out) return false;
    const std::string text = core::utf8_lossy(out->stdout_text);
    // The printed value ends in a line break, so "1\n" has to be trimmed before it can equal "1".
    return core::trim_unicode_whitespace(text) == "1";
  }

  bool overlay_transparency() override { return true; }

  // The application's own focused window stays its focused window while
  // another application is in front, so the title is not needed here.
  core::Result<platform::AccessibilityText> accessibility_text(std::int32_t pid,
                                                               const std::optional<std::string>&) override {
    auto out = core::run_command_with_timeout(swift_program(), {"-e", accessibility_script(pid)}, kAxScriptLimitSecs,
                                              core::real_clock(), core::TimedRun{.end_at_worker_stop = true});
    WENDLE_TRY(out);
    return platform::AccessibilityText{std::move(*out), true};
  }

  bool messages_follow_shell_language() const override { return false; }

  core::Result<std::string> system_ocr_text(const std::string& png_path) override {
    // The script's output is returned as printed, without trimming, so its closing line break is
    // still there.
    return core::run_command_with_timeout(swift_program(), {"-e", vision_script(png_path)}, kVisionScriptLimitSecs);
  }
};

}  // namespace

std::string own_bundle_id() {
  auto value = core::env_get("KEELWORK_BUNDLE_ID");
  // The id is placed in Swift source text, so a value that is not valid UTF-8 gives way to the
  // default.
  if (value && core::is_valid_utf8(*value)) return *value;
  return std::string(kDefaultBundleId);
}

std::string swift_string_contents(std::string_view text) {
  std::string out;
  // One pass over the bytes, so a backslash added by an escape is not escaped again: a"b becomes
  // a\"b. Doubling the backslash also stops string interpolation, since \(x) turns into \\(x) and
  // stays plain text. The bytes of multi-byte UTF-8 characters match no case and pass through
  // unchanged.
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The system lists windows from front to back, so the first entry that passes the filters is the
// application's foremost window. The filters want the right owner, layer 0, where ordinary windows
// live and menus or floating panels do not, and sides of at least 1. Names or titles the system
// does not give are sent as empty strings, which read_locate_output must allow for.
std::string window_locate_script(std::int32_t target_pid, std::int32_t own_pid, std::string_view own_bundle_id) {
  // This text is a fmt format: each literal brace of the Swift code is doubled, and a single pair
  // marks a value. The three values are filled in by position, so their order below must match the
  // order of the constants at the top of the script.
  return fmt::format(R"SWIFT(import AppKit
import CoreGraphics
import Foundation
let targetPid: Int32 = {}
let ownPid: Int32 = {}
let ownBundleId = "{}"
func emit(_ object: [String: Any]) {{
  if let data = try? JSONSerialization.data(withJSONObject: object), let text = String(data: data, encoding: .utf8) {{
    print(text)
  }} else {{
    print("{{\"found\":false}}")
  }}
  exit(0)
}}
let notFound: [String: Any] = ["found": false]
var app: NSRunningApplication? = nil
if targetPid > 0 {{
  app = NSRunningApplication(processIdentifier: targetPid)
}} else {{
  app = NSWorkspace.shared.frontmostApplication
}}
guard let target = app else {{ emit(notFound) }}
let pid = target.processIdentifier
let bundleId = target.bundleIdentifier ?? ""
let appName = target.localizedName ?? ""
if pid == ownPid || bundleId == ownBundleId {{ emit(notFound) }}
guard let list = CGWindowListCopyWindowInfo([.optionOnScreenOnly, .excludeDesktopElements], kCGNullWindowID) as? [[String: Any]] else {{ emit(notFound) }}
for entry in list {{
  guard let owner = entry[kCGWindowOwnerPID as String] as? Int32, owner == pid else {{ continue }}
  let layer = entry[kCGWindowLayer as String] as? Int ?? 0
  if layer != 0 {{ continue }}
  guard let number = entry[kCGWindowNumber as String] as? Int else {{ continue }}
  guard let bounds = entry[kCGWindowBounds as String] as? [String: Any] else {{ continue }}
  let x = (bounds["X"] as? Double) ?? 0
  let y = (bounds["Y"] as? Double) ?? 0
  let w = (bounds["Width"] as? Double) ?? 0
  let h = (bounds["Height"] as? Double) ?? 0
  if w < 1 || h < 1 {{ continue }}
  let title = entry[kCGWindowName as String] as? String ?? ""
  emit(["found": true, "pid": Int(pid), "windowId": number, "x": x, "y": y, "width": w, "height": h,
        "appName": appName, "bundleId": bundleId, "title": title])
}}
emit(notFound)
)SWIFT",
                     target_pid, own_pid, swift_string_contents(own_bundle_id));
}

// Walks the focused window's element tree depth first, so a parent's texts come before those of
// its children. The depth and count limits are tested on entering an element, not per text: one
// entered with 5000 texts can still add its three attributes, giving 5003. With no focused window
// the script exits cleanly without printing, which the caller sees as empty text and not as an
// error.
std::string accessibility_script(std::int32_t pid) {
  // Braces are doubled for fmt here too; the process id is the only value filled in.
  return fmt::format(R"SWIFT(import ApplicationServices
import Foundation
let app = AXUIElementCreateApplication({})
var focused: CFTypeRef?
if AXUIElementCopyAttributeValue(app, kAXFocusedWindowAttribute as CFString, &focused) != .success || focused == nil {{
  exit(0)
}}
var texts: [String] = []
func walk(_ element: AXUIElement, _ depth: Int) {{
  if depth > 40 || texts.count > 5000 {{ return }}
  for attribute in ["AXValue", "AXTitle", "AXDescription"] {{
    var value: CFTypeRef?
    if AXUIElementCopyAttributeValue(element, attribute as CFString, &value) == .success, let text = value as? String {{
      let trimmed = text.trimmingCharacters(in: .whitespacesAndNewlines)
      if !trimmed.isEmpty {{ texts.append(trimmed) }}
    }}
  }}
  var children: CFTypeRef?
  if AXUIElementCopyAttributeValue(element, kAXChildrenAttribute as CFString, &children) == .success,
     let list = children as? [AXUIElement] {{
    for child in list {{ walk(child, depth + 1) }}
  }}
}}
walk(focused as! AXUIElement, 0)
print(texts.joined(separator: "\n"))
)SWIFT",
                     pid);
}

// Prints the best candidate for each recognised piece of text, one per line, with simplified
// Chinese ahead of English in the language order. A picture that can't be loaded ends the script
// with exit code 0 and no output, so it looks the same as a picture without text. The path goes
// through swift_string_contents because it may hold quotes or backslashes.
std::string vision_script(std::string_view image_path) {
  return fmt::format(R"SWIFT(import AppKit
import Vision
let path = "{}"
guard let image = NSImage(contentsOfFile: path),
      let cg = image.cgImage(forProposedRect: nil, context: nil, hints: nil) else {{ exit(0) }}
let request = VNRecognizeTextRequest()
request.recognitionLevel = .accurate
request.usesLanguageCorrection = true
request.recognitionLanguages = ["zh-Hans", "en-US"]
try? VNImageRequestHandler(cgImage: cg, options: [:]).perform([request])
let lines = (request.results ?? []).compactMap {{ $0.topCandidates(1).first?.string }}
print(lines.joined(separator: "\n"))
)SWIFT",
                     swift_string_contents(image_path));
}

core::Result<std::optional<platform::AppshotWindow>> read_locate_output(std::string_view output) {
  const std::string_view trimmed = core::trim_unicode_whitespace(output);
  // Quotes the untrimmed output, so that the message shows exactly what the script printed.
  auto parse_error = [&](std::string_view why) {
    return core::fail("解析窗口定位结果失败: {} (输出: {})", why, output);
  };
  auto document = core::parse_json_text(trimmed);
  if (!document) return parse_error(document.error().text());
  auto raw = core::read_json<LocateRaw>(*document);
  if (!raw) return parse_error(raw.error().text());
  // Finding no window is a success with an empty optional; errors are kept for output that can't
  // be read or lacks a needed field.
  if (!raw->found) return std::optional<platform::AppshotWindow>();
  if (!raw->pid) return core::fail("窗口定位结果缺少 pid");
  if (!raw->windowId) return core::fail("窗口定位结果缺少 windowId");
  platform::AppshotWindow window;
  window.pid = *raw->pid;
  window.window_id = *raw->windowId;
  window.app_name = raw->appName.value_or("");
  // The script sends an empty string for an application without a bundle id; here that becomes an
  // absent value, so callers have one case to test.
  if (raw->bundleId && !raw->bundleId->empty()) window.bundle_id = raw->bundleId;
  // Not filtered like the bundle id: an untitled window arrives as an empty title, not as an
  // absent one.
  window.window_title = raw->title;
  window.x = raw->x.value_or(0);
  window.y = raw->y.value_or(0);
  window.width = raw->width.value_or(0);
  window.height = raw->height.value_or(0);
  return std::optional<platform::AppshotWindow>(std::move(window));
}

std::unique_ptr<platform::AppshotDesktop> make_macos_appshot_desktop() { return std::make_unique<MacAppshotDesktop>(); }

}  // namespace appshots
