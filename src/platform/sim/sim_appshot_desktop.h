#pragma once
// The simulated appshot desktop and hotkey: answers what the test scripted
// and records what it was asked.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/file_replace.h"
#include "platform/appshot_desktop.h"

namespace platform::sim {

class SimAppshotDesktop final : public AppshotDesktop {
 public:
  bool follows_shell_language = false;  // the macOS form's texts
  bool messages_follow_shell_language() const override { return follows_shell_language; }
  // Scripted answers; change them under `mutex` or before captures start.
  std::mutex mutex;
  core::Result<std::optional<AppshotWindow>> located = std::optional<AppshotWindow>();
  // Written as the capture; an error text fails it.
  core::Result<std::string> png_bytes = std::string("\x89PNG\r\n\x1a\n", 8);
  std::string card_jpeg;  // the card's picture handed back with it
  std::function<void()> on_write_png;  // run as the PNG is written, after the card's copy
  core::Result<std::string> ax_text = std::string();
  bool ax_complete = true;
  // Runs at the start of each accessibility read, outside `mutex` (a test
  // holds a read there).
  std::function<void()> before_ax;
  std::optional<std::string> ax_title;  // the window title the last walk was given
  core::Result<std::string> ocr_text = std::string();
  bool reduce = false;
  bool transparency = true;
  std::vector<std::string> calls;  // "locate 0", "capture <path>", "sound", ...

  core::Result<std::optional<AppshotWindow>> locate_front_window(std::int32_t pid) override {
    std::lock_guard lock(mutex);
    calls.push_back("locate " + std::to_string(pid));
    return located;
  }
  using AppshotDesktop::capture_window;
  core::Result<WindowPicture> capture_window(const AppshotWindow&, const std::string& png_path,
                                             const CardReady& card_ready) override {
    std::string copy;
    std::function<void()> writing;
    {
      std::lock_guard lock(mutex);
      calls.push_back("capture " + png_path);
      copy = card_jpeg;
      writing = on_write_png;
    }
    // As the desktop does: the card's copy before the file.
    if (card_ready && !copy.empty()) {
      card_ready(std::move(copy));
      copy.clear();
    }
    if (writing) writing();
    std::lock_guard lock(mutex);
    WENDLE_TRY(png_bytes);
    WENDLE_TRY(core::write_new_file(png_path, *png_bytes));
    return WindowPicture{std::move(copy)};
  }
  void play_capture_sound() override {
    std::lock_guard lock(mutex);
    calls.push_back("sound");
  }
  bool reduce_motion() override {
    std::lock_guard lock(mutex);
    return reduce;
  }
  bool overlay_transparency() override {
    std::lock_guard lock(mutex);
    return transparency;
  }
  core::Result<AccessibilityText> accessibility_text(std::int32_t pid,
                                                     const std::optional<std::string>& window_title) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      hook = before_ax;
    }
    if (hook) hook();
    std::lock_guard lock(mutex);
    calls.push_back("ax " + std::to_string(pid));
    ax_title = window_title;
    WENDLE_TRY(ax_text);
    return AccessibilityText{*ax_text, ax_complete};
  }
  core::Result<std::string> system_ocr_text(const std::string& png_path) override {
    std::lock_guard lock(mutex);
    calls.push_back("ocr " + png_path);
    return ocr_text;
  }
};

class SimAppshotHotkeyTap final : public AppshotHotkeyTap {
 public:
  std::optional<std::string> refuse;  // an install error
  std::function<void(bool)> handler;
  int installs = 0;

  std::string key = "Cmd";  // the Command keys, as on macOS
  std::string_view key_name() const override { return key; }
  core::Status install(std::function<void(bool)> on_change) override {
    if (refuse) return core::fail(*refuse);
    ++installs;
    handler = std::move(on_change);
    return core::ok();
  }
  // Plays a change of the two keys (main thread).
  void play(bool both_down) {
    if (handler) handler(both_down);
  }
};

}  // namespace platform::sim
