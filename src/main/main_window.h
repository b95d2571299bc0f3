#pragma once
// Window "main": its one presentation at start (the first of the page's
// `renderer_ready` command, its "renderer-ready" event and a 5 s fallback),
// the small window operations other code uses, and its rebuilding on a
// second launch after it was destroyed.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/result.h"
#include "main/shell_runtime.h"
#include "platform/single_instance.h"
#include "platform/window.h"

namespace wendle {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kRendererReadyEvent = "renderer-ready";
inline constexpr std::string_view kWindowPresentedEvent = "desktop-shell-window-presented";
inline constexpr std::chrono::seconds kPresentFallbackDelay{5};
inline constexpr double kWindowButtonLeftInset = 16.0;
// Added to the close button's height to give the title bar's height.
inline constexpr double kTitleBarExtraHeight = 26.2;
// Pauses before each repeated button layout after a presentation.
inline constexpr std::chrono::milliseconds kButtonRelayoutPauses[] = {
    std::chrono::milliseconds(60), std::chrono::milliseconds(140), std::chrono::milliseconds(400),
    std::chrono::milliseconds(1000)};

inline constexpr std::string_view kPresentedViaCommand = "invoke-command";
inline constexpr std::string_view kPresentedViaEvent = "renderer-ready-event";
inline constexpr std::string_view kPresentedViaFallback = "timeout-fallback";

// Set once by whichever presenter of window "main" comes first.
struct MainWindowPresented {
  std::atomic<bool> presented{false};
  // True only for the caller that found it unset.
  bool claim() { return !presented.exchange(true, std::memory_order_acq_rel); }
};

// Window "main", or nothing.
std::shared_ptr<platform::Window> find_main_webview_window(platform::Application& app);
// Show, unminimise, focus; stops at the first failure. True when all three worked.
bool present_main_window(platform::Application& app);
// Show, then focus; failures ignored.
void show_main_window(platform::Application& app);

// The presentation record, keys unordered (the sink orders them).
nlohmann::json window_presented_record(const ShellIdentity& identity, std::string_view presented_via,
                                       const core::Clock& clock);

// Writes the record, shows and focuses window "main", lays its buttons out
// and starts the re-layout thread.
void mark_main_window_presented(const RuntimePtr& rt, std::string_view presented_via);
// Queues the button placement of window "main" to the main thread.
void layout_main_window_buttons(const RuntimePtr& rt);
// Body of the re-layout thread: four more placements over the next 1.6 s.
void reapply_main_window_buttons(RuntimePtr rt);

// The three presenters.
core::Result<core::JsonValue> renderer_ready(const RuntimePtr& rt, MainWindowPresented& flag);
void present_main_window_on_renderer_ready(const RuntimePtr& rt, MainWindowPresented& flag);
// The fallback presenter, once its time has passed.
void present_window_timeout_fallback(const RuntimePtr& rt, MainWindowPresented& flag);
// Arms the fallback: it runs on the timer thread five seconds later on the
// shell's clock.
void arm_present_window_fallback(const RuntimePtr& rt, std::shared_ptr<MainWindowPresented> flag);

// Room left in the work area for the window manager's frame (title bar and
// borders) around a window fitted to it.
inline constexpr platform::Size kWindowFrameAllowance{16, 48};

// The description fitted to a work area: where the area (less the frame's
// room) is smaller than the window's size or minimum, both shrink to it and
// the page scrolls; elsewhere it is left as it is. A 960 x 640 minimum is
// more than some screens hold (a 1600 x 1000 one at scale 2, 1280 x 720 at
// scale 1.5 or 2), and a window larger than its screen cannot be shrunk.
platform::WindowDescription fit_to_work_area(platform::WindowDescription d, platform::Size work_area);
// The work area of the primary monitor (else the first), or nothing when the
// toolkit names none.
std::optional<platform::Size> primary_work_area(platform::Application& app);

// The rebuilt window "main" at `url`: 1200 x 800, at least 960 x 640 (both
// fitted to the work area), titled with the product name, shown.
platform::WindowDescription rebuilt_main_window_description(std::string url);

// The single-instance callback for a later launch (its arguments are unused).
void recreate_main_window(const RuntimePtr& rt, const platform::LaunchRequest& request);

}  // namespace wendle
