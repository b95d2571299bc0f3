#pragma once
// What an appshot asks of the desktop: the front window of an application
// (never this program's), a picture of that window, the capture sound, the
// reduce-motion preference, the window's text through the accessibility
// interface, the system's own text recognition, and the both-modifier-keys
// hotkey. The macOS form runs the system's programs; the Linux form asks the
// X11 display, the accessibility bus and the sound service.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace platform {

struct AppshotWindow {
  std::int32_t pid = 0;
  std::string app_name;
  std::optional<std::string> bundle_id;     // none when absent or empty
  std::optional<std::string> window_title;  // an empty title stays empty
  std::int64_t window_id = 0;
  // Global screen points, origin at the top-left of the main display.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// What a capture gives besides its PNG file.
struct WindowPicture {
  // The same pixels for the fly-in's card, encoded to be shown at once
  // (JPEG, which a page decodes several times faster than PNG); empty where
  // the desktop makes none, and the card shows the PNG.
  std::string card_jpeg;
};

// What the accessibility walk read of a window.
struct AccessibilityText {
  std::string text;  // one text per line; empty when there is none
  // False when the walk was cut short (the application did not answer in
  // time, or the read's deadline passed): the text may hold far less than
  // the window shows.
  bool complete = true;
};

class AppshotDesktop {
 public:
  virtual ~AppshotDesktop() = default;
  // The front window of the application with `pid`, or of the frontmost
  // application when `pid` is 0 or less. None when there is nothing to
  // capture; an error text when the desktop could not be asked. Blocks.
  virtual core::Result<std::optional<AppshotWindow>> locate_front_window(std::int32_t pid) = 0;
  // Writes the window as a new PNG file at `png_path` (nothing is there
  // yet). The caller checks the file.
  core::Result<WindowPicture> capture_window(const AppshotWindow& window, const std::string& png_path) {
    return capture_window(window, png_path, {});
  }
  // The same; where the desktop makes the card's copy, it is handed to
  // `card_ready` (on the calling thread) as soon as it is made, before the
  // PNG is encoded, instead of in the picture, so that the card can fly
  // while the file is written.
  using CardReady = std::function<void(std::string card_jpeg)>;
  virtual core::Result<WindowPicture> capture_window(const AppshotWindow& window, const std::string& png_path,
                                                     const CardReady& card_ready) = 0;
  // Started and not waited for; failures are ignored.
  virtual void play_capture_sound() = 0;
  // The user asked the system to reduce motion.
  virtual bool reduce_motion() = 0;
  // Whether a transparent overlay window shows what lies below it (on X11
  // only while a compositing manager runs); without it the fly-in would
  // cover the screen.
  virtual bool overlay_transparency() = 0;
  // The texts of the captured window of `pid`, one per line, as the
  // accessibility walk found them (empty when there is none). The window is
  // known by its title where the desktop cannot ask for the application's
  // own focused window: by the time the text is read, window "main" has
  // taken the focus from the target. Bounded in time, whether or not the
  // application answers; ends early when the calling worker is stopped.
  virtual core::Result<AccessibilityText> accessibility_text(std::int32_t pid,
                                                             const std::optional<std::string>& window_title) = 0;
  // The system's own text recognition of the image, tried after our OCR
  // program; empty when it found nothing.
  virtual core::Result<std::string> system_ocr_text(const std::string& png_path) = 0;
  // Whether an appshot's own messages follow the shell's language (this
  // desktop's form), or are the fixed texts of the macOS form.
  virtual bool messages_follow_shell_language() const = 0;
};

// Both Command keys (Super keys on Linux) held together. Installed once, on
// the main thread; `on_change` runs on the main thread at every change of
// the modifier keys with whether both keys are down now.
class AppshotHotkeyTap {
 public:
  virtual ~AppshotHotkeyTap() = default;
  virtual core::Status install(std::function<void(bool both_down)> on_change) = 0;
  // The pair's key as the shell's lines name it: "Cmd" for the Command keys,
  // "Super" for the Super keys.
  virtual std::string_view key_name() const = 0;
};

}  // namespace platform
