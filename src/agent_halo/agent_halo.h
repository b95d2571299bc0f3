#pragma once
// The agent halo: a glowing disc in a transparent, click-through window
// ("agent-halo") that covers the monitor under the pointer and follows it. The
// page in window "main" shows it, hides it and switches its mode.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/json_record.h"
#include "core/result.h"
#include "platform/application.h"
#include "platform/screen_watch.h"

namespace wendle {

inline constexpr std::string_view kAgentHaloLabel = "agent-halo";

enum class HaloMode { active, idle };
std::string_view halo_mode_text(HaloMode mode);
// "active" or "idle", exactly; any other text fails "unknown halo mode: <text>".
core::Result<HaloMode> parse_halo_mode(std::string_view text);

// One monitor in physical pixels.
struct HaloMonitorRect {
  double scale_factor = 1.0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const HaloMonitorRect&, const HaloMonitorRect&) = default;
};

struct HaloGeometry {
  HaloMonitorRect monitor;
  // Logical points from the monitor's top-left corner.
  double cursor_x = 0;
  double cursor_y = 0;
};

struct HaloSlotEmpty {};
struct HaloSlotCreating {
  std::uint64_t generation = 0;
};
struct HaloSlotLive {
  std::shared_ptr<platform::Window> window;
  std::uint64_t generation = 0;
};
using HaloWindowSlot = std::variant<HaloSlotEmpty, HaloSlotCreating, HaloSlotLive>;

// What the follow thread reads of the state and tells it back, without a
// lock: the main thread writes the first three as it changes the state.
struct HaloFollowView {
  // The generation of the live window; 0 while there is none.
  std::atomic<std::uint64_t> live_generation{0};
  std::atomic<bool> visible{false};
  // Hidden and the page still held: the follow thread asks the main thread
  // now and then whether it is time to give the page up.
  std::atomic<bool> page_held{true};
  // A step handed to the main thread and not yet run: the follow thread
  // hands over no other meanwhile, and sends its latest once it has run.
  std::atomic<bool> step_pending{false};
  // The last step did not reach the page: the follow thread sends again.
  std::atomic<bool> resend{false};
};

// Managed for the whole run and owned by the main thread: the commands and
// the follow thread hand their work to it, which alone reads and changes
// these fields and makes the window calls, so no lock is held across one.
struct AgentHaloState {
  bool visible = false;
  HaloMode mode = HaloMode::active;
  HaloWindowSlot window_slot;
  std::optional<HaloMonitorRect> last_frame;
  std::uint64_t generation = 0;
  // Since when the halo is hidden, on `clock` (the real clock when null); a
  // live window hidden for `kHaloPageReleaseAfter` gives up its page's
  // process, and the next show loads the page again.
  core::Clock* clock = nullptr;
  std::optional<core::Clock::TimePoint> hidden_since;
  bool page_released = false;
  // Where the follow thread reads the pointer and the monitors; without it,
  // through the application (which waits for the main thread).
  platform::ScreenWatchOpener screen_watch;
  // The main thread's own watch from the same opener, opened at its first
  // use: the commands and the page-load handler place the window by what
  // the follow thread reads.
  std::unique_ptr<platform::ScreenWatch> main_watch;
  bool main_watch_opened = false;
  std::shared_ptr<HaloFollowView> follow = std::make_shared<HaloFollowView>();
};

// The pure part of the geometry: the pointer in physical pixels, the monitors
// in list order and the index of the main display, when it is known.
core::Result<HaloGeometry> choose_halo_geometry(platform::Point physical_pointer,
                                                const std::vector<HaloMonitorRect>& monitors,
                                                std::optional<std::size_t> main_display);
core::Result<HaloGeometry> compute_halo_geometry(platform::Application& app);
// The same through the state's screen watch where it has one. Main thread.
core::Result<HaloGeometry> compute_halo_geometry(platform::Application& app, AgentHaloState& state);
// The same from a pointer and a monitor list read elsewhere.
core::Result<HaloGeometry> halo_geometry_of(const core::Result<platform::Point>& pointer,
                                            const core::Result<std::vector<platform::Monitor>>& listed);

// The halo page and its address.
std::string_view halo_page_html();
core::Result<std::string> halo_page_url();

// Scripts for the page's entry points.
std::string halo_init_script(double x, double y, HaloMode mode);
std::string halo_mode_script(HaloMode mode);
std::string halo_resume_script();
std::string halo_pos_script(double x, double y);

// The square the disc and its glow may reach around the pointer, in points:
// the largest disc (26) and room for the page's easing towards the pointer.
inline constexpr double kHaloPaintedRadius = 32;
// The disc around (x, y) as horizontal bands, for the window to be cut to
// where no compositing manager blends it with the screen.
std::vector<platform::Rect> halo_disc_area(double x, double y);

core::Status set_halo_frame(platform::Window& window, const HaloMonitorRect& rect);
// Sends the position and cuts the window to the disc there.
core::Status eval_halo_position(platform::Window& window, double x, double y);
// On the main thread.
void settle_halo_phase(AgentHaloState& state, std::uint64_t generation);

// The three commands; each answers null. From any thread: each runs on the
// main thread.
core::Result<core::JsonValue> agent_halo_show(const std::shared_ptr<platform::Application>& app,
                                              const std::shared_ptr<AgentHaloState>& state);
core::Result<core::JsonValue> agent_halo_mode(platform::Application& app, AgentHaloState& state,
                                              std::string_view mode);
core::Result<core::JsonValue> agent_halo_hide(platform::Application& app, AgentHaloState& state);

// The page-load handler of the window of `generation`, on the main thread.
// Failures go to standard error only.
void init_agent_halo(const std::shared_ptr<platform::Application>& app,
                     const std::shared_ptr<AgentHaloState>& state, const std::shared_ptr<platform::Window>& window,
                     std::uint64_t generation, platform::PageLoadPhase phase);

// The follow thread's pauses.
inline constexpr std::chrono::milliseconds kHaloFollowInterval{16};
inline constexpr std::chrono::milliseconds kHaloHiddenInterval{250};
// Long enough that a halo hidden between two agent turns shows again at once.
inline constexpr std::chrono::seconds kHaloPageReleaseAfter{30};

// Starts the follow thread of the live window of `generation`. It holds only
// weak references: it also ends once the application or the state is gone.
// It reads the pointer and the monitors itself and hands the main thread a
// step only when the halo is to move: a new position, or a new monitor.
void spawn_halo_follow_thread(const std::shared_ptr<platform::Application>& app,
                              const std::shared_ptr<AgentHaloState>& state,
                              std::shared_ptr<platform::Window> window, std::uint64_t generation);

}  // namespace wendle
