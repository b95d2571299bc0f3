/*
 * Keeps one overlay window at the pointer. agent_halo_show builds it hidden; once its page has
 * loaded, init_agent_halo makes it live, shows it if still wanted and starts a follow thread,
 * which samples the pointer and posts position steps back to the main thread. The state's own
 * fields belong to the main thread: the follow thread reads the atomics of the shared follow view,
 * which PublishWhenDone refreshes after steps that can change them. Each window has a generation
 * number, and a step, page load or thread whose number no longer matches leaves the current window
 * alone.
 */
#include "agent_halo/agent_halo.h"
#include "agent_halo/on_main.h"
#include "core/boot_trace.h"
#include "core/workers.h"
#include "platform/main_thread_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <thread>

namespace wendle {

// The text goes unescaped between single quotes in the scripts below, so a mode's name must not
// contain one.
std::string_view halo_mode_text(HaloMode mode) { return mode == HaloMode::active ? "active" : "idle"; }

core::Result<HaloMode> parse_halo_mode(std::string_view text) {
  if (text == "active") return HaloMode::active;
  if (text == "idle") return HaloMode::idle;
  return core::fail("unknown halo mode: {}", text);
}

// ---------------------------------------------------------------- geometry

core::Result<HaloGeometry> choose_halo_geometry(platform::Point physical_pointer,
                                                const std::vector<HaloMonitorRect>& monitors,
                                                std::optional<std::size_t> main_display) {
  if (monitors.empty()) return core::fail("no monitors");
  // The pointer is in pixels at the main display's scale, or at the first monitor's if the main
  // one is unknown or out of range. Dividing by it gives logical points, the space in which the
  // monitors are compared.
  const double reference =
      (main_display && *main_display < monitors.size()) ? monitors[*main_display].scale_factor : monitors.front().scale_factor;
  const double px = physical_pointer.x / reference;
  const double py = physical_pointer.y / reference;
  // A pointer outside all monitors falls back to the first, and its relative position may then be
  // negative or beyond the edge.
  const HaloMonitorRect* chosen = &monitors.front();
  for (const auto& m : monitors) {
    const double left = m.x / m.scale_factor, top = m.y / m.scale_factor;
    const double right = left + m.width / m.scale_factor, bottom = top + m.height / m.scale_factor;
    // Left and top belong to a monitor, right and bottom do not, so a shared edge has one owner;
    // where monitors overlap, the first listed wins.
    if (px >= left && px < right && py >= top && py < bottom) {
      chosen = &m;
      break;
    }
  }
  // With the main display at scale 1 and a second one at x 3840 and scale 2, whose logical left is
  // 1920, a pointer at 2000 lies 80 points into the second.
  return HaloGeometry{*chosen, px - chosen->x / chosen->scale_factor, py - chosen->y / chosen->scale_factor};
}

core::Result<HaloGeometry> halo_geometry_of(const core::Result<platform::Point>& pointer,
                                            const core::Result<std::vector<platform::Monitor>>& listed) {
  if (!pointer) return core::fail("cursor_position: {}", pointer.error());
  if (!listed) return core::fail("available_monitors: {}", listed.error());
  // The platform speaks logical points; the halo keeps monitors in physical
  // pixels, each at its own scale, and the pointer at the main display's.
  std::vector<HaloMonitorRect> monitors;
  std::optional<std::size_t> main_display;
  for (const auto& m : *listed) {
    // A scale of zero or less counts as 1, which keeps the later divisions by it valid.
    const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
    if (m.primary && !main_display) main_display = monitors.size();
    // Rounding to whole pixels, such as 1536 points at 1.25 to 1920, lets last_frame and
    // sent_monitor be compared for exact equality.
    monitors.push_back(HaloMonitorRect{s, static_cast<std::int32_t>(std::lround(m.frame.origin.x * s)),
                                       static_cast<std::int32_t>(std::lround(m.frame.origin.y * s)),
                                       static_cast<std::uint32_t>(std::lround(m.frame.size.width * s)),
                                       static_cast<std::uint32_t>(std::lround(m.frame.size.height * s))});
  }
  if (monitors.empty()) return core::fail("no monitors");
  // Must be the same monitor's scale that choose_halo_geometry picks, so that its division undoes
  // this multiplication.
  const double reference = monitors[main_display.value_or(0)].scale_factor;
  return choose_halo_geometry({pointer->x * reference, pointer->y * reference}, monitors, main_display);
}

core::Result<HaloGeometry> compute_halo_geometry(platform::Application& app) {
  auto pointer = app.pointer_position();
  // The empty list is not looked at, since halo_geometry_of reports the pointer's error first.
  if (!pointer) return halo_geometry_of(pointer, std::vector<platform::Monitor>{});
  return halo_geometry_of(pointer, app.monitors());
}

core::Result<HaloGeometry> compute_halo_geometry(platform::Application& app, AgentHaloState& state) {
  // The toolkit's monitor list and the X server's may hold the same
  // monitors in another order (a monitor covering two others, say): a halo
  // placed by one was moved by the follow thread, reading the other, a pass
  // later, and showed meanwhile on the monitor the pointer had left.
  if (state.screen_watch && !state.main_watch_opened) {
    // Set before the attempt, so a watch that cannot be opened is not tried again on each call;
    // the application's own reads serve from then on.
    state.main_watch_opened = true;
    if (auto opened = state.screen_watch()) state.main_watch = std::move(*opened);
  }
  if (!state.main_watch) return compute_halo_geometry(app);
  auto pointer = state.main_watch->pointer_position();
  if (!pointer) return halo_geometry_of(pointer, std::vector<platform::Monitor>{});
  return halo_geometry_of(pointer, state.main_watch->monitors());
}

// ---------------------------------------------------------------- scripts

std::string halo_init_script(double x, double y, HaloMode mode) {
  // The && test makes this, like the scripts below, do nothing on a page that has not defined the
  // function.
  return fmt::format("window.__haloInit&&window.__haloInit({:.3f},{:.3f},'{}')", x, y, halo_mode_text(mode));
}
std::string halo_mode_script(HaloMode mode) {
  return fmt::format("window.__haloMode&&window.__haloMode('{}')", halo_mode_text(mode));
}
std::string halo_resume_script() { return "window.__haloResume&&window.__haloResume()"; }
std::string halo_pos_script(double x, double y) {
  return fmt::format("window.__haloPos&&window.__haloPos({:.3f},{:.3f})", x, y);
}

// ---------------------------------------------------------------- window steps

core::Status set_halo_frame(platform::Window& window, const HaloMonitorRect& rect) {
  // The window speaks logical points at the monitor's own scale.
  const double s = rect.scale_factor > 0 ? rect.scale_factor : 1.0;
  // If the move succeeds and the resize fails, the callers do not record the frame, so no later
  // step takes it as already set.
  if (auto moved = window.set_position({rect.x / s, rect.y / s}); !moved) {
    return core::fail("halo set_position: {}", moved.error());
  }
  if (auto sized = window.set_size({rect.width / s, rect.height / s}); !sized) {
    return core::fail("halo set_size: {}", sized.error());
  }
  return core::ok();
}

// Covers the disc with strips 2 points high, each as wide as the circle at the strip's inner edge.
// With a radius of 10, the top strip spans -10 to -8: near is 8, half is sqrt(100 - 64) = 6, so it
// is 12 wide.
std::vector<platform::Rect> halo_disc_area(double x, double y) {
  constexpr double r = kHaloPaintedRadius;
  constexpr double band = 2;
  std::vector<platform::Rect> out;
  for (double top = -r; top < r; top += band) {
    // The band's widest row: the one nearest the centre.
    const double near = std::min(std::abs(top), std::abs(top + band));
    const double half = std::sqrt(std::max(0.0, r * r - near * near));
    out.push_back(platform::Rect{{x - half, y + top}, {2 * half, band}});
  }
  return out;
}

core::Status eval_halo_position(platform::Window& window, double x, double y) {
  if (auto done = window.evaluate_script(halo_pos_script(x, y)); !done) {
    return core::fail("halo position eval: {}", done.error());
  }
  // Only where no compositing manager runs does the cut show; a window that
  // is gone has already failed above.
  (void)window.set_painted_area(halo_disc_area(x, y));
  return core::ok();
}

void settle_halo_phase(AgentHaloState& state, std::uint64_t generation) {
  // Only a build still in progress under this number is given up, so a late failure cannot clear a
  // live window or a newer build.
  if (auto* creating = std::get_if<HaloSlotCreating>(&state.window_slot); creating && creating->generation == generation) {
    state.window_slot = HaloSlotEmpty{};
    state.last_frame.reset();
  }
}

namespace {

core::Clock& halo_clock(const AgentHaloState& state) { return state.clock ? *state.clock : core::real_clock(); }

bool is_live(const AgentHaloState& state, std::uint64_t generation) {
  const auto* live = std::get_if<HaloSlotLive>(&state.window_slot);
  return live != nullptr && live->generation == generation;
}

// Once a main-thread step is done, tells the follow thread what the state
// then holds.
class PublishWhenDone {
 public:
  explicit PublishWhenDone(AgentHaloState& state) : state_(state) {}
  PublishWhenDone(const PublishWhenDone&) = delete;
  PublishWhenDone& operator=(const PublishWhenDone&) = delete;
  // Publishing from the destructor covers the early error returns too.
  ~PublishWhenDone() {
    const auto* live = std::get_if<HaloSlotLive>(&state_.window_slot);
    // 0 stands for no live window; no window has it as its number, since show_on_main increments
    // before use.
    state_.follow->live_generation = live ? live->generation : 0;
    state_.follow->visible = state_.visible;
    state_.follow->page_held = !state_.page_released;
  }

 private:
  AgentHaloState& state_;
};

// Part of the settings sent after the window is built: no focus, no cycling,
// above everything. Runs on the main thread.
void raise_halo_window(const std::weak_ptr<platform::Application>& weak_app) {
  auto app = weak_app.lock();
  if (!app) return;
  if (auto window = app->window(kAgentHaloLabel)) (void)window->raise_overlay();
}

core::Result<core::JsonValue> show_on_main(const std::shared_ptr<platform::Application>& app,
                                           const std::shared_ptr<AgentHaloState>& state) {
  WENDLE_ASSERT_MAIN_THREAD(app->on_main_thread());
  PublishWhenDone publish(*state);
  // Recorded before the slot is examined: a window still being built has this read in
  // init_agent_halo, which then shows it, so a show during the build needs to do no more.
  state->visible = true;
  state->hidden_since.reset();

  if (std::holds_alternative<HaloSlotCreating>(state->window_slot)) return core::JsonValue(nullptr);

  if (auto* live = std::get_if<HaloSlotLive>(&state->window_slot)) {
    auto window = live->window;
    auto geometry = compute_halo_geometry(*app, *state);
    WENDLE_TRY(geometry);
    if (state->page_released) {
      // The page-load handler sets the reloaded page up and shows it.
      state->page_released = false;
      if (auto reloaded = window->reload(); !reloaded) return core::fail("halo show: {}", reloaded.error());
      return core::JsonValue(nullptr);
    }
    if (!state->last_frame || *state->last_frame != geometry->monitor) {
      WENDLE_TRY(set_halo_frame(*window, geometry->monitor));
      state->last_frame = geometry->monitor;
    }
    // The page is sent its mode and position before show(), so that the window need not appear in
    // its old state.
    if (auto done = window->evaluate_script(halo_resume_script()); !done) {
      return core::fail("halo resume eval: {}", done.error());
    }
    if (auto done = window->evaluate_script(halo_mode_script(state->mode)); !done) {
      return core::fail("halo mode eval: {}", done.error());
    }
    if (auto done = eval_halo_position(*window, geometry->cursor_x, geometry->cursor_y); !done) {
      return std::unexpected(done.error());
    }
    if (auto shown = window->show(); !shown) return core::fail("halo show: {}", shown.error());
    return core::JsonValue(nullptr);
  }

  // Empty: build a new window, hidden until its page has loaded.
  if (state->generation == std::numeric_limits<std::uint64_t>::max()) {
    // Wrapping would produce 0 and then numbers that older steps may still carry.
    std::fputs("agent halo generation overflow\n", stderr);
    std::abort();
  }
  const std::uint64_t generation = ++state->generation;
  // From here each failure must call settle_halo_phase; a slot left at Creating would make later
  // shows return early with no window.
  state->window_slot = HaloSlotCreating{generation};

  auto geometry = compute_halo_geometry(*app, *state);
  if (!geometry) {
    settle_halo_phase(*state, generation);
    return std::unexpected(geometry.error());
  }
  auto url = halo_page_url();
  if (!url) {
    settle_halo_phase(*state, generation);
    return core::fail("halo data url: {}", url.error());
  }
  const auto& m = geometry->monitor;
  platform::WindowDescription d = platform::overlay_window(std::string(kAgentHaloLabel), std::move(*url),
                                                           {m.width / m.scale_factor, m.height / m.scale_factor});
  // The handler holds weak pointers so that it does not keep the application or the state alive; a
  // page load after either is gone does nothing.
  std::weak_ptr<platform::Application> weak_app = app;
  std::weak_ptr<AgentHaloState> weak_state = state;
  d.on_page_load = [weak_app, weak_state, generation](const std::shared_ptr<platform::Window>& window,
                                                       platform::PageLoadPhase phase) {
    auto a = weak_app.lock();
    auto s = weak_state.lock();
    if (a && s) init_agent_halo(a, s, window, generation, phase);
  };
  // On success the slot waits for the page load to make it live, so a returned null means the
  // build has begun, not that the halo shows.
  auto built = app->create_window(d);
  if (!built) {
    settle_halo_phase(*state, generation);
    return core::fail("halo window build: {}", built.error());
  }
  (void)(*built)->set_ignore_mouse(true);
  (void)app->post_to_main([weak_app] { raise_halo_window(weak_app); });
  return core::JsonValue(nullptr);
}

}  // namespace

// ---------------------------------------------------------------- commands

core::Result<core::JsonValue> agent_halo_show(const std::shared_ptr<platform::Application>& app,
                                              const std::shared_ptr<AgentHaloState>& state) {
  return overlay_step_on_main(*app, [&] { return show_on_main(app, state); });
}

core::Result<core::JsonValue> agent_halo_mode(platform::Application& app, AgentHaloState& state,
                                              std::string_view text) {
  // Parsed first, so a bad text leaves the mode as it was. With no live window the mode is just
  // stored, and init_agent_halo sends it with the page's first script.
  auto parsed = parse_halo_mode(text);
  WENDLE_TRY(parsed);
  const HaloMode mode = *parsed;
  return overlay_step_on_main(app, [&]() -> core::Result<core::JsonValue> {
    state.mode = mode;
    if (auto* live = std::get_if<HaloSlotLive>(&state.window_slot)) {
      if (auto done = live->window->evaluate_script(halo_mode_script(mode)); !done) {
        return core::fail("halo mode eval: {}", done.error());
      }
    }
    return core::JsonValue(nullptr);
  });
}

core::Result<core::JsonValue> agent_halo_hide(platform::Application& app, AgentHaloState& state) {
  return overlay_step_on_main(app, [&]() -> core::Result<core::JsonValue> {
    PublishWhenDone publish(state);
    state.visible = false;
    // A repeated hide keeps the first time; otherwise each call would put off the release of the
    // page.
    if (!state.hidden_since) state.hidden_since = halo_clock(state).now();
    // A window still being built needs no hiding: init_agent_halo sees visible false and leaves it
    // hidden.
    if (auto* live = std::get_if<HaloSlotLive>(&state.window_slot)) {
      if (auto hidden = live->window->hide(); !hidden) return core::fail("halo hide: {}", hidden.error());
    }
    return core::JsonValue(nullptr);
  });
}

// ---------------------------------------------------------------- page load

void init_agent_halo(const std::shared_ptr<platform::Application>& app,
                     const std::shared_ptr<AgentHaloState>& state, const std::shared_ptr<platform::Window>& window,
                     std::uint64_t generation, platform::PageLoadPhase phase) {
  if (phase != platform::PageLoadPhase::finished) return;
  if (!app->on_main_thread()) {
    // The state is the main thread's: the handler runs there.
    std::weak_ptr<platform::Application> weak_app = app;
    std::weak_ptr<AgentHaloState> weak_state = state;
    (void)app->post_to_main([weak_app, weak_state, window, generation, phase] {
      auto a = weak_app.lock();
      auto s = weak_state.lock();
      if (a && s) init_agent_halo(a, s, window, generation, phase);
    });
    return;
  }
  bool start_thread = false;
  auto result = [&]() -> core::Status {
    PublishWhenDone publish(*state);
    auto geometry = compute_halo_geometry(*app, *state);
    const auto* creating = std::get_if<HaloSlotCreating>(&state->window_slot);
    // A live window's page loaded again (the platform reloads it when the
    // drawing mode changes) gets its state again; a window the slot has
    // moved past, nothing.
    const bool reloaded = is_live(*state, generation);
    if (!reloaded && (creating == nullptr || creating->generation != generation)) return core::ok();
    // Checked after the slot, so a failed read does not close or report a window the slot has
    // moved past.
    WENDLE_TRY(geometry);
    if (auto framed = set_halo_frame(*window, geometry->monitor); !framed) return framed;
    if (auto done = window->evaluate_script(halo_init_script(geometry->cursor_x, geometry->cursor_y, state->mode));
        !done) {
      return core::fail("halo init eval: {}", done.error());
    }
    state->last_frame = geometry->monitor;
    // A reload keeps the window's existing thread; starting another would have two threads posting
    // positions for one window.
    if (!reloaded) {
      state->window_slot = HaloSlotLive{window, generation};
      start_thread = true;
    }
    // Hidden while loading: the window is live but unshown, and the next show takes the live path.
    if (!state->visible) return core::ok();
    if (auto done = window->evaluate_script(halo_mode_script(state->mode)); !done) {
      return core::fail("halo mode eval: {}", done.error());
    }
    if (auto done = eval_halo_position(*window, geometry->cursor_x, geometry->cursor_y); !done) return done;
    if (auto shown = window->show(); !shown) return core::fail("halo show: {}", shown.error());
    return core::ok();
  }();
  if (result) {
    // The lambda's PublishWhenDone has run by now. Started inside the lambda, the thread could
    // find the old live_generation and end at once.
    if (start_thread) spawn_halo_follow_thread(app, state, window, generation);
    return;
  }
  {
    // Publishing before the window is closed also ends a follow thread already running for it,
    // which sees that live_generation no longer matches.
    PublishWhenDone publish(*state);
    settle_halo_phase(*state, generation);
    // A window that went live and then failed is closed below: its slot must
    // not keep pointing at it, or every later show would act on a dead window.
    if (is_live(*state, generation)) {
      state->window_slot = HaloSlotEmpty{};
      state->last_frame.reset();
    }
  }
  (void)window->close();
  std::fprintf(stderr, "Failed to initialize agent halo: %s\n", result.error().text().c_str());
}

// ---------------------------------------------------------------- follow thread

namespace {

// Where no watch of its own could be opened: the application's reads, which
// wait for the main thread.
class ApplicationScreenWatch final : public platform::ScreenWatch {
 public:
  explicit ApplicationScreenWatch(std::weak_ptr<platform::Application> app) : app_(std::move(app)) {}
  core::Result<platform::Point> pointer_position() override {
    auto app = app_.lock();
    if (!app) return core::fail(core::ErrorKind::loop_ended, std::string(platform::kLoopNotRunningError));
    return app->pointer_position();
  }
  core::Result<std::vector<platform::Monitor>> monitors() override {
    auto app = app_.lock();
    if (!app) return core::fail(core::ErrorKind::loop_ended, std::string(platform::kLoopNotRunningError));
    return app->monitors();
  }

 private:
  std::weak_ptr<platform::Application> app_;
};

// A step of the follow thread, on the main thread: a new position, and a new
// frame first when the monitor changed.
void run_follow_step(AgentHaloState& state, platform::Window& window, std::uint64_t generation,
                     const HaloGeometry& geometry) {
  // The halo may have been hidden or replaced between the posting and the running of this step.
  if (!is_live(state, generation) || !state.visible) {
    // Sent again once the halo shows.
    state.follow->resend = true;
    return;
  }
  const bool new_monitor = !state.last_frame || *state.last_frame != geometry.monitor;
  auto step = [&]() -> core::Status {
    if (new_monitor) {
      // Restart at the new place instead of gliding across monitors.
      if (auto framed = set_halo_frame(window, geometry.monitor); !framed) return framed;
      if (auto done = window.evaluate_script(halo_resume_script()); !done) return done;
    }
    return eval_halo_position(window, geometry.cursor_x, geometry.cursor_y);
  };
  if (step()) {
    // Recorded after success alone: a failed step keeps the old frame, and resend makes a later
    // pass try again even if the pointer has not moved.
    state.last_frame = geometry.monitor;
  } else {
    state.follow->resend = true;
  }
}

// On the main thread, while the halo is hidden.
void release_page_when_due(AgentHaloState& state, platform::Window& window, std::uint64_t generation) {
  PublishWhenDone publish(state);
  // The conditions are tested again here, since a show may have run after the step was posted.
  if (!is_live(state, generation) || state.visible || state.page_released || !state.hidden_since) return;
  if (halo_clock(state).now() - *state.hidden_since >= kHaloPageReleaseAfter) {
    // A failed release leaves page_released false, so page_held stays true and a later hidden pass
    // tries again.
    state.page_released = window.release_page().has_value();
  }
}

// The follow thread's loop. It ends when the state or the application is gone, when
// live_generation moves on, or when a sleep is told to stop.
void resume_halo(std::weak_ptr<platform::Application> weak_app, std::weak_ptr<AgentHaloState> weak_state,
                 std::shared_ptr<HaloFollowView> view, std::shared_ptr<platform::Window> window,
                 std::uint64_t generation, platform::ScreenWatchOpener open_watch) {
  std::unique_ptr<platform::ScreenWatch> watch;
  if (open_watch) {
    if (auto opened = open_watch()) {
      watch = std::move(*opened);
    } else {
      std::fprintf(stderr, "[halo] follows the pointer through the main thread: %s\n", opened.error().text().c_str());
    }
  }
  if (!watch) watch = std::make_unique<ApplicationScreenWatch>(weak_app);

  bool positioned = false;
  // What was last handed over, not last seen: from 10.0, a move to 10.4 is not sent but a further
  // one to 10.6 is, so slow movement adds up.
  double sent_x = 0, sent_y = 0;
  std::optional<HaloMonitorRect> sent_monitor;
  for (;;) {
    if (weak_state.expired()) return;
    auto app = weak_app.lock();
    if (!app || view->live_generation.load() != generation) return;
    if (!view->visible.load()) {
      // The exchange claims the single step slot and tells whether it was free, so a busy main
      // thread does not gather a queue of these.
      if (view->page_held.load() && !view->step_pending.exchange(true)) {
        auto posted = app->post_to_main([weak_state, window, generation] {
          if (auto s = weak_state.lock()) {
            s->follow->step_pending = false;
            release_page_when_due(*s, *window, generation);
          }
        });
        // Without this a failed post would leave the slot taken and block further steps.
        if (!posted) view->step_pending = false;
      }
      // Dropped before the sleep, so the thread does not hold the application alive through it.
      app.reset();
      if (!core::sleep_unless_stopped(core::real_clock(), kHaloHiddenInterval)) return;
      continue;
    }
    core::boot_trace("halo follow pass");
    auto pointer = watch->pointer_position();
    auto geometry = pointer ? halo_geometry_of(pointer, watch->monitors()) : halo_geometry_of(pointer, {});
    // While the main thread has not run the last step, nothing more is
    // handed over: the next pass sends where the pointer is then.
    if (geometry && !view->step_pending.load()) {
      // Read and cleared only when no step is pending, so a request made meanwhile waits for a
      // pass that can act on it.
      const bool resend = view->resend.exchange(false);
      const bool new_monitor = !sent_monitor || *sent_monitor != geometry->monitor;
      const bool moved = !positioned || std::abs(geometry->cursor_x - sent_x) > 0.5 ||
                         std::abs(geometry->cursor_y - sent_y) > 0.5;
      if (resend || new_monitor || moved) {
        if (core::boot_trace_on()) {
          core::boot_trace(fmt::format("halo follow sample {:.1f} {:.1f}", geometry->cursor_x, geometry->cursor_y));
        }
        // Set before posting: the step clears it on the main thread, and setting it afterwards
        // could overwrite that and stop the following for good.
        view->step_pending = true;
        auto posted = app->post_to_main([weak_state, window, generation, g = *geometry] {
          if (auto s = weak_state.lock()) {
            s->follow->step_pending = false;
            run_follow_step(*s, *window, generation, g);
          }
        });
        if (posted) {
          positioned = true;
          sent_monitor = geometry->monitor;
          sent_x = geometry->cursor_x;
          sent_y = geometry->cursor_y;
        } else {
          view->step_pending = false;
        }
      }
    }
    app.reset();
    if (!core::sleep_unless_stopped(core::real_clock(), kHaloFollowInterval)) return;
  }
}

}  // namespace

void spawn_halo_follow_thread(const std::shared_ptr<platform::Application>& app,
                              const std::shared_ptr<AgentHaloState>& state,
                              std::shared_ptr<platform::Window> window, std::uint64_t generation) {
  // The opener is copied so that the thread can have a watch of its own, apart from main_watch. If
  // the thread cannot be started, the window stays live but moves only when it is shown again or
  // its page reloads.
  auto started = core::workers().start(
      "halo follow", [weak_app = std::weak_ptr<platform::Application>(app),
                      weak_state = std::weak_ptr<AgentHaloState>(state), view = state->follow,
                      window = std::move(window), generation, open_watch = state->screen_watch] {
        resume_halo(weak_app, weak_state, view, window, generation, open_watch);
      });
  if (!started) std::fprintf(stderr, "%s\n", started.error().text().c_str());
}

}  // namespace wendle
