#pragma once
// A top-level window with its one web view, both known by the window's label.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "platform/geometry.h"

namespace platform {

class Window;

enum class PageLoadPhase { started, finished };
// Called on the main thread for every page load of the window.
using PageLoadHandler = std::function<void(const std::shared_ptr<Window>& window, PageLoadPhase phase)>;

struct Color {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct WindowDescription {
  std::string label;
  // "about:blank", an http(s) address, or an address on a registered custom
  // protocol ("wendle://localhost/pip.html").
  std::string url = "about:blank";
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  // Absent: the windowing system places the window.
  std::optional<Point> position;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Take focus when first shown.
  bool focus = true;
  PageLoadHandler on_page_load;
  // The colour behind the page until it paints, and of the window itself.
  std::optional<Color> background_color;
  // False: files dropped on the window are refused, so a drop never
  // navigates the page away.
  bool drag_drop = true;
};

// A floating overlay: transparent, undecorated, above the other windows,
// out of the task bar, not focused when shown and not resizable; hidden
// until shown.
WindowDescription overlay_window(std::string label, std::string url, Size size);

// A window label: letters, digits, '-', '_', '/', ':'; not empty.
bool is_valid_window_label(std::string_view label);

// What a page may ask about a window, read in one pass on the main thread.
struct WindowDetails {
  std::string title;
  // The content area, and the whole window with the frame the window manager
  // draws around it, both on the screen.
  Rect inner;
  Rect outer;
  bool maximised = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  bool closable = true;
  bool minimisable = true;
  bool maximisable = true;
  // Takes input (not made insensitive).
  bool enabled = true;
  double scale_factor = 1.0;
  // "light" or "dark".
  std::string theme = "light";
};

// Every operation may be called from any thread and answers what happened on
// the main thread: off it, the call is carried out there while the caller
// waits (`Application::run_on_main`), so calls from one thread take effect in
// the order they were made, and a caller must never hold a lock the main
// thread may take, nor be a thread the main thread waits for. Once the window
// is gone every operation fails with "window not found: <label>", from any
// thread; once the loop has ended, with `kLoopNotRunningError`.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual core::Status show() = 0;
  virtual core::Status hide() = 0;
  virtual core::Status minimise() = 0;
  virtual core::Status unminimise() = 0;
  virtual core::Status focus() = 0;
  virtual core::Result<bool> is_visible() = 0;
  virtual core::Result<bool> is_minimised() = 0;
  virtual core::Result<bool> is_focused() = 0;

  // Asks to close: the run-event handler sees a close request it may prevent.
  virtual core::Status close() = 0;
  // Closes without asking.
  virtual core::Status destroy() = 0;

  virtual core::Status set_position(Point position) = 0;
  virtual core::Status set_size(Size size) = 0;
  // Outer position and inner size.
  virtual core::Result<Rect> frame() = 0;
  // Lets mouse events pass through to whatever lies below the window.
  virtual core::Status set_ignore_mouse(bool ignore) = 0;
  // Keeps the window above ordinary and full-screen windows, on every
  // workspace, and out of the task bar and window cycling.
  virtual core::Status raise_overlay() = 0;
  // What the page of a transparent window paints, in points from the
  // window's top-left corner; none (the default) is the whole window. Where
  // no compositing manager blends a transparent window with what lies below,
  // its unpainted parts would show black: the window is then cut to these
  // parts (an empty list hides it entirely), and follows every change of
  // compositing manager. Ignored for an opaque window.
  virtual core::Status set_painted_area(std::optional<std::vector<Rect>> area) = 0;

  virtual core::Status navigate(std::string_view url) = 0;
  virtual core::Status reload() = 0;
  // Ends the process that runs the page, and with it all the page holds,
  // while the window stays; the page is blank until `reload` loads it again.
  virtual core::Status release_page() = 0;
  // The page's current address.
  virtual core::Result<std::string> url() = 0;
  // Runs a script in the page's own world, top frame; the result is dropped.
  // Build scripts with `script_call` so that every value is JSON-encoded.
  virtual core::Status evaluate_script(std::string_view script) = 0;
  // Delivers a named event with a JSON payload to this window's page.
  virtual core::Status emit(std::string_view event, const core::JsonValue& payload) = 0;

  // A query.
  virtual core::Result<WindowDetails> details() = 0;
  // Setters: maximises a window that is not, restores one that is; a window
  // that cannot be resized stays as it is.
  virtual core::Status toggle_maximise() = 0;
  // Opens the web view's inspector, or closes it when open.
  virtual core::Status toggle_devtools() = 0;
};

}  // namespace platform
