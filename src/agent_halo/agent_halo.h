#pragma once
// The agent halo: a glowing disc in a transparent, click-through window
// ("agent-halo") that covers the monitor under the pointer and follows it. The
// page in window "main" shows it, hides it and switches its mode.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/json_record.h"
#include "core/result.h"
#include "platform/application.h"

namespace wendle {

inline constexpr std::string_view kAgentHaloLabel = "agent-halo";
inline constexpr std::string_view kHaloPoisonedError = "agent halo state mutex poisoned";

enum class HaloMode { active, idle };
std::string_view halo_mode_text(HaloMode mode);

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

// Managed for the whole run; one lock guards every field. A thread that
// fails with an exception while holding the lock poisons it: every later
// operation then refuses with `kHaloPoisonedError` and changes nothing.
struct AgentHaloState {
  std::mutex mutex;
  bool poisoned = false;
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
};

// Holds the state's lock; marks it poisoned when it is released by an
// exception.
class HaloLock {
 public:
  static core::Result<HaloLock> take(AgentHaloState& state);
  // None while another thread holds it.
  static core::Result<std::optional<HaloLock>> try_take(AgentHaloState& state);
  HaloLock(HaloLock&&) noexcept = default;
  ~HaloLock();
  AgentHaloState& operator*() const { return *state_; }
  AgentHaloState* operator->() const { return state_; }
  void unlock();

 private:
  HaloLock(AgentHaloState& state, std::unique_lock<std::mutex> lock);
  AgentHaloState* state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

// The pure part of the geometry: the pointer in physical pixels, the monitors
// in list order and the index of the main display, when it is known.
core::Result<HaloGeometry> choose_halo_geometry(platform::Point physical_pointer,
                                                const std::vector<HaloMonitorRect>& monitors,
                                                std::optional<std::size_t> main_display);
core::Result<HaloGeometry> compute_halo_geometry(platform::Application& app);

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
void settle_halo_phase(AgentHaloState& state, std::uint64_t generation);

// The three commands; each answers null.
core::Result<core::JsonValue> agent_halo_show(const std::shared_ptr<platform::Application>& app,
                                              const std::shared_ptr<AgentHaloState>& state);
core::Result<core::JsonValue> agent_halo_mode(AgentHaloState& state, std::string_view mode);
core::Result<core::JsonValue> agent_halo_hide(AgentHaloState& state);

// The page-load handler of the window of `generation`. Failures go to
// standard error only.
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
void spawn_halo_follow_thread(const std::shared_ptr<platform::Application>& app,
                              const std::shared_ptr<AgentHaloState>& state,
                              std::shared_ptr<platform::Window> window, std::uint64_t generation);

}  // namespace wendle
