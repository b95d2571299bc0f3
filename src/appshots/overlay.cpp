#include "appshots/overlay.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "core/memory_return.h"
#include "core/workers.h"
#include "appshots/appshot_files.h"
#include "appshots/capture_flow.h"

namespace appshots {
namespace {

using platform::Rect;

// How long a page still loading may keep a shot before it is handed over
// without its flight.
constexpr std::chrono::milliseconds kOverlayWatchdog{2000};
// How long the card may take to be ready (its image decoded, its first frame
// drawn) before it takes off all the same.
constexpr std::chrono::milliseconds kCardReadyWait{3000};
// How often a card on its way looks where the composer is: window "main"
// may be moved while it flies.
constexpr std::chrono::milliseconds kSlotWatchEvery{50};

struct ParkedFlyIn {
  AppshotFlyInRequest request;
  std::uint64_t generation = 0;
};

// The flight handed to the page and not yet ended. The page numbers the
// flights it was given since it loaded (1, 2, ...) and names its flight by
// that number in its notices, so that a notice of a flight a newer one has
// replaced is not taken for the newer one's.
struct Flight {
  std::uint64_t generation = 0;
  std::uint64_t number = 0;
  AppshotFlyInRequest request;  // its image already handed over
  Rect frame;                   // the window's frame for it
  bool took_off = false;
  bool handed_off = false;
  // The shot is handed over once its card is in the slot, and not before
  // the time after the take-off that the composer expects it at.
  bool in_slot = false;
  bool handoff_due = false;
  // The timers that stand in for a page that does not say.
  core::Workers::TimerId card_wait = 0;
  core::Workers::TimerId bound = 0;
  core::Workers::TimerId slot_watch = 0;
  core::Workers::TimerId handoff_at = 0;
};

// A shot whose card flies before its PNG is written: its hand-off waits for
// the file, and a file that could not be written hands over nothing.
struct UnwrittenShot {
  bool handoff_waits = false;
  bool failed = false;
};

}  // namespace

// Touched on the main thread only, but for the fly-ins' count.
struct AppshotOverlayState {
  ~AppshotOverlayState();
  // The newest capture's context, without the application, which is reached
  // weakly: the application owns the window and its handlers.
  std::shared_ptr<const AppshotContext> rest;
  std::weak_ptr<platform::Application> app;
  bool page_loaded = false;    // the current page has loaded, and is not released
  std::uint64_t flights_in_page = 0;
  std::optional<ParkedFlyIn> parked;
  std::optional<Flight> flight;
  std::vector<platform::ListenerId> listeners;
  std::optional<Rect> frame;
  core::Workers::TimerId watchdog = 0;
  core::Workers::TimerId release = 0;
  // The newest fly-in's number: only the newest flies; the others go to the
  // composer at once. Counted on the capture threads.
  std::atomic<std::uint64_t> generation{0};
  std::map<std::string, UnwrittenShot, std::less<>> unwritten;
};

std::shared_ptr<AppshotOverlayState> make_appshot_overlay_state() { return std::make_shared<AppshotOverlayState>(); }

namespace {

using StatePtr = std::shared_ptr<AppshotOverlayState>;
// A step of the overlay on the main thread, with the application and the
// state it works on.
using Step = std::function<void(const std::shared_ptr<platform::Application>&, const StatePtr&)>;

// The page is loaded: read by other threads (probes that wait for it).
std::atomic<bool> g_page_ready{false};

void set_page_loaded(AppshotOverlayState& s, bool loaded) {
  s.page_loaded = loaded;
  g_page_ready.store(loaded, std::memory_order_release);
}

AppshotContextPtr context_of(const std::shared_ptr<platform::Application>& app, const StatePtr& state) {
  auto full = std::make_shared<AppshotContext>(state->rest ? *state->rest : AppshotContext{});
  full->app = app;
  full->overlay = state;
  return full;
}

void remember(const AppshotContextPtr& ctx) {
  auto rest = std::make_shared<AppshotContext>(*ctx);
  // Neither the application nor the state is held by the state's own copy.
  rest->app.reset();
  rest->overlay.reset();
  ctx->overlay->rest = std::move(rest);
  ctx->overlay->app = ctx->app;
}

// Runs `task` on the main thread with the application and the state: at
// once when already there, else posted. Dropped once either is gone or the
// loop has ended.
void on_main(const std::weak_ptr<platform::Application>& weak_app, const std::weak_ptr<AppshotOverlayState>& weak_state,
             Step task) {
  auto app = weak_app.lock();
  if (!app) return;
  (void)app->here_or_post([weak_app, weak_state, task = std::move(task)] {
    auto held = weak_app.lock();
    auto state = weak_state.lock();
    if (held && state) task(held, state);
  });
}

// A timer whose work is done on the main thread.
core::Workers::TimerId after_on_main(const AppshotContext& ctx, const char* name, std::chrono::milliseconds delay,
                                     Step task) {
  return core::workers().after(name, ctx.clock, delay,
                               [weak_app = std::weak_ptr<platform::Application>(ctx.app),
                                weak_state = std::weak_ptr<AppshotOverlayState>(ctx.overlay), task = std::move(task)] {
                                 on_main(weak_app, weak_state, task);
                               });
}

void cancel(core::Workers::TimerId& timer) {
  if (timer) core::workers().cancel(timer);
  timer = 0;
}

void cancel_timers(Flight& flight) {
  cancel(flight.card_wait);
  cancel(flight.bound);
  cancel(flight.slot_watch);
  cancel(flight.handoff_at);
}

}  // namespace

// A state that is gone takes its timers with it: they would find nothing to
// work on, and one left waiting on a clock that no longer moves holds the
// timer thread's sleep.
AppshotOverlayState::~AppshotOverlayState() {
  cancel(watchdog);
  cancel(release);
  if (flight) cancel_timers(*flight);
}

namespace {

// Every hand-off of the overlay goes through here: the composer reads the
// PNG it is handed, so a shot whose file is still being written is handed
// over once it is.
void hand_over_when_written(const AppshotContext& ctx, const std::string& request_id) {
  auto& unwritten = ctx.overlay->unwritten;
  if (auto it = unwritten.find(request_id); it != unwritten.end()) {
    if (it->second.failed) {
      unwritten.erase(it);
    } else {
      it->second.handoff_waits = true;
    }
    return;
  }
  emit_appshot_handoff(ctx, request_id);
}

void direct_handoff_when_written(const AppshotContext& ctx, const std::string& request_id) {
  bring_main_window_forward(ctx);
  hand_over_when_written(ctx, request_id);
}

std::string rect_json(const Rect& r) {
  return fmt::format(R"({{"height":{},"width":{},"x":{},"y":{}}})", r.size.height, r.size.width, r.origin.x,
                     r.origin.y);
}

bool contains(const Rect& outer, const Rect& inner) {
  return inner.origin.x >= outer.origin.x && inner.origin.y >= outer.origin.y &&
         inner.origin.x + inner.size.width <= outer.origin.x + outer.size.width &&
         inner.origin.y + inner.size.height <= outer.origin.y + outer.size.height;
}

Rect joined(const Rect& a, const Rect& b) {
  const double x0 = std::min(a.origin.x, b.origin.x), y0 = std::min(a.origin.y, b.origin.y);
  const double x1 = std::max(a.origin.x + a.size.width, b.origin.x + b.size.width);
  const double y1 = std::max(a.origin.y + a.size.height, b.origin.y + b.size.height);
  return Rect{{x0, y0}, {x1 - x0, y1 - y0}};
}

bool empty(const Rect& r) { return !(r.size.width > 0 && r.size.height > 0); }

// The resident window takes each flight's frame: a new flight's while it is
// off the screen (unless a flight it replaces is still on its way), before
// the page is handed the flight in the frame's terms; at take-off, grown
// for a composer that has moved.
void place(AppshotOverlayState& s, platform::Window& overlay, const Rect& frame) {
  const std::optional<Rect>& was = s.frame;
  if (!was || was->origin != frame.origin) (void)overlay.set_position(frame.origin);
  if (!was || was->size != frame.size) (void)overlay.set_size(frame.size);
  s.frame = frame;
}

// A while without shots: the window goes, and its page's process with it.
// Only the process ended, the hidden window alone kept the screen-sized
// surfaces it was drawn in (about 110 MiB at 3840 x 2160).
void release_idle_overlay(const std::shared_ptr<platform::Application>& app, const StatePtr& state) {
  auto& s = *state;
  s.release = 0;
  if (s.flight || s.parked) return;
  auto overlay = app->window(kOverlayLabel);
  if (!overlay) return;
  for (auto id : s.listeners) app->unlisten(id);
  s.listeners.clear();
  s.frame.reset();
  s.flights_in_page = 0;
  set_page_loaded(s, false);
  (void)overlay->destroy();
  context_of(app, state)->write_line("[appshot-overlay] released after a while without shots");
  // What the window's view held in this process goes back too.
  core::return_free_memory();
}

// The flight has ended, or its bound has passed: the shot is handed over if
// it was not yet, and the window leaves the screen. The page stays for the
// next shot until it has been idle a while.
void end_flight(const std::shared_ptr<platform::Application>& app, const StatePtr& state, std::uint64_t generation) {
  auto& s = *state;
  if (!s.flight || s.flight->generation != generation) return;
  Flight flight = std::move(*s.flight);
  s.flight.reset();
  cancel_timers(flight);
  const auto ctx = context_of(app, state);
  // Handed over even when a newer shot is on its way: every shot reaches
  // the composer.
  if (!flight.handed_off) {
    // A shot that never took off brings window "main" forward itself.
    if (!flight.took_off) bring_main_window_forward(*ctx);
    hand_over_when_written(*ctx, flight.request.request_id);
  }
  if (s.parked) return;
  if (auto overlay = app->window(kOverlayLabel)) (void)overlay->hide();
  cancel(s.release);
  s.release = after_on_main(*ctx, "appshot overlay release", kOverlayReleaseAfter, release_idle_overlay);
}

// The card is in the composer slot, and the time the composer expects the
// shot at has come: the composer shows the shot under the card, which
// bounces there and fades into it. On a machine that draws the flight at
// its pace that is the fixed time after the take-off; one that draws it
// slower hands over as the card arrives, not once its bounce is done.
void hand_off_when_due(const std::shared_ptr<platform::Application>& app, const StatePtr& state) {
  auto& s = *state;
  if (!s.flight || !s.flight->took_off || s.flight->handed_off || !s.flight->in_slot || !s.flight->handoff_due) {
    return;
  }
  s.flight->handed_off = true;
  hand_over_when_written(*context_of(app, state), s.flight->request.request_id);
}

void card_in_slot(const std::shared_ptr<platform::Application>& app, const StatePtr& state, std::uint64_t generation) {
  auto& s = *state;
  if (!s.flight || s.flight->generation != generation || !s.flight->took_off || s.flight->in_slot) return;
  s.flight->in_slot = true;
  // In its slot the card is the composer's: a later move aims nothing.
  cancel(s.flight->slot_watch);
  hand_off_when_due(app, state);
}

void handoff_time_come(const std::shared_ptr<platform::Application>& app, const StatePtr& state,
                       std::uint64_t generation) {
  auto& s = *state;
  if (!s.flight || s.flight->generation != generation) return;
  s.flight->handoff_at = 0;
  s.flight->handoff_due = true;
  hand_off_when_due(app, state);
}

// Window "main" may have moved since the shot started: the card goes where
// the composer is now. The window grows when the slot has left its frame.
void aim_at_moved_slot(const AppshotContext& ctx, platform::Window& overlay, Flight& flight) {
  if (empty(flight.request.slot_on_screen) || !ctx.state) return;
  const auto slot = ctx.state->composer_slot();
  auto main = ctx.app->window(kMainWindowLabel);
  if (!slot || !main) return;
  const auto main_frame = main->frame();
  if (!main_frame) return;
  const Rect now{{slot->x + main_frame->origin.x, slot->y + main_frame->origin.y}, {slot->width, slot->height}};
  if (now == flight.request.slot_on_screen) return;
  Rect frame = flight.frame;
  if (const Rect way = flight_box(flight.request.window_on_screen, now, flight.request.screen);
      !contains(frame, way)) {
    frame = joined(frame, way);
    place(*ctx.overlay, overlay, frame);
  }
  const Rect dst{{now.origin.x - frame.origin.x, now.origin.y - frame.origin.y}, now.size};
  const double shift_x = flight.frame.origin.x - frame.origin.x;
  const double shift_y = flight.frame.origin.y - frame.origin.y;
  const std::string retarget =
      fmt::format(R"({{"dst":{},"shift":{{"x":{},"y":{}}}}})", rect_json(dst), shift_x, shift_y);
  if (auto done = overlay.evaluate_script(fly_to_script(retarget)); !done) {
    ctx.write_line(fmt::format("[appshot-overlay] eval 失败: {}", done.error()));
  }
  flight.frame = frame;
  flight.request.slot_on_screen = now;
}

// Until the card has landed, it follows the composer wherever window "main"
// is moved.
void watch_slot(const std::shared_ptr<platform::Application>& app, const StatePtr& state, std::uint64_t generation) {
  auto& s = *state;
  if (!s.flight || s.flight->generation != generation || s.flight->in_slot) return;
  Flight& flight = *s.flight;
  flight.slot_watch = 0;
  auto overlay = app->window(kOverlayLabel);
  if (!overlay) return;
  const auto ctx = context_of(app, state);
  aim_at_moved_slot(*ctx, *overlay, flight);
  flight.slot_watch = after_on_main(*ctx, "appshot slot watch", kSlotWatchEvery,
                                    [generation](const auto& held, const auto& held_state) {
                                      watch_slot(held, held_state, generation);
                                    });
}

// The card is ready (its image decoded and drawn in the captured window's
// place), or did not get ready in time: window "main" comes forward and the
// card flies to the composer, wherever it is now.
void take_off(const std::shared_ptr<platform::Application>& app, const StatePtr& state, std::uint64_t generation) {
  auto& s = *state;
  if (!s.flight || s.flight->generation != generation || s.flight->took_off) return;
  Flight& flight = *s.flight;
  flight.took_off = true;
  cancel(flight.card_wait);
  const auto ctx = context_of(app, state);
  auto overlay = app->window(kOverlayLabel);
  if (!overlay) {
    flight.handed_off = true;
    direct_handoff_when_written(*ctx, flight.request.request_id);
    cancel_timers(flight);
    s.flight.reset();
    return;
  }
  // The page's flight began with its notice: the times are counted from
  // now, not from after the look at window "main" below, which waits for the
  // X server to take the frames before it (17-44 ms during a 4K flight).
  flight.handoff_at = after_on_main(*ctx, "appshot hand-off", std::chrono::milliseconds(kFlyHandoffAtMs),
                                    [generation](const auto& held, const auto& held_state) {
                                      handoff_time_come(held, held_state, generation);
                                    });
  // The page says when its card has landed; this is the bound for a page
  // that never does.
  flight.bound = after_on_main(*ctx, "appshot fly-in end", appshot_flight_bound(flight.request.geometry),
                               [generation](const auto& held, const auto& held_state) {
                                 end_flight(held, held_state, generation);
                               });
  aim_at_moved_slot(*ctx, *overlay, flight);
  bring_main_window_forward(*ctx);
  (void)overlay->show();
  ctx->write_line(fmt::format("[appshot-overlay] 起飞 rid={}", flight.request.request_id));
  flight.slot_watch = after_on_main(*ctx, "appshot slot watch", kSlotWatchEvery,
                                    [generation](const auto& held, const auto& held_state) {
                                      watch_slot(held, held_state, generation);
                                    });
}

void fly(const std::shared_ptr<platform::Application>& app, const StatePtr& state, AppshotFlyInRequest request,
         std::uint64_t generation) {
  auto& s = *state;
  const auto ctx = context_of(app, state);
  const std::string rid = request.request_id;
  auto overlay = app->window(kOverlayLabel);
  if (!overlay) return direct_handoff_when_written(*ctx, rid);
  // A flight still on its way is replaced: its card lands in the slot at
  // once (the page puts it there as the new flight begins), and its shot is
  // handed over now. Window "main" comes forward with the new card's
  // take-off, not over a window whose card is not drawn yet.
  std::string script;
  if (s.flight) {
    Flight old = std::move(*s.flight);
    s.flight.reset();
    cancel_timers(old);
    const Rect frame = s.frame.value_or(old.frame);
    if (frame.origin != old.frame.origin && !empty(old.request.slot_on_screen)) {
      // The window was placed for the new flight: the old card is given in
      // the new frame's terms, so that it lands where the slot is.
      const Rect& slot = old.request.slot_on_screen;
      const Rect dst{{slot.origin.x - frame.origin.x, slot.origin.y - frame.origin.y}, slot.size};
      script = fly_to_script(fmt::format(R"({{"dst":{},"shift":{{"x":{},"y":{}}}}})", rect_json(dst),
                                         old.frame.origin.x - frame.origin.x, old.frame.origin.y - frame.origin.y)) +
               ';';
    }
    if (!old.handed_off) hand_over_when_written(*ctx, old.request.request_id);
  }
  script += fly_in_script(request.geometry, request.image);
  request.image.clear();
  request.image.shrink_to_fit();
  if (auto done = overlay->evaluate_script(script); !done) {
    ctx->write_line(fmt::format("[appshot-overlay] eval 失败: {}", done.error()));
    return direct_handoff_when_written(*ctx, rid);
  }
  // The page draws its card over the captured window, looking as the window
  // does, and says when that is on the screen; the shot takes off then, so
  // that window "main" never covers the window before its card shows.
  (void)overlay->show();
  Flight flight;
  flight.generation = generation;
  flight.number = ++s.flights_in_page;
  flight.frame = s.frame.value_or(Rect{});
  flight.request = std::move(request);
  flight.card_wait = after_on_main(*ctx, "appshot card wait", kCardReadyWait,
                                   [generation](const auto& held, const auto& held_state) {
                                     take_off(held, held_state, generation);
                                   });
  s.flight = std::move(flight);
}

void hand_over_parked(const std::shared_ptr<platform::Application>& app, const StatePtr& state) {
  auto& s = *state;
  cancel(s.watchdog);
  std::optional<ParkedFlyIn> parked = std::move(s.parked);
  s.parked.reset();
  if (!parked) return;
  // A newer shot is on its way and flies; this one goes to the composer
  // at once.
  if (parked->generation != s.generation.load(std::memory_order_acquire)) {
    return hand_over_when_written(*context_of(app, state), parked->request.request_id);
  }
  fly(app, state, std::move(parked->request), parked->generation);
}

void overlay_watchdog(const std::shared_ptr<platform::Application>& app, const StatePtr& state,
                      std::uint64_t generation) {
  auto& s = *state;
  if (!s.parked || s.parked->generation != generation) return;
  const std::string rid = s.parked->request.request_id;
  s.parked.reset();
  s.watchdog = 0;
  const auto ctx = context_of(app, state);
  ctx->write_line("[appshot-overlay] 页面加载超时，兜底 handoff");
  direct_handoff_when_written(*ctx, rid);
}

void on_page_loaded(const std::shared_ptr<platform::Application>& app, const StatePtr& state) {
  auto& s = *state;
  // A page loaded afresh counts its flights from the start, and knows
  // nothing of a flight the old one had.
  s.flights_in_page = 0;
  set_page_loaded(s, true);
  context_of(app, state)->write_line("[appshot-overlay] 常驻窗页面就绪");
  if (s.flight) {
    const auto generation = s.flight->generation;
    end_flight(app, state, generation);
  }
  hand_over_parked(app, state);
}

// The generation of the current flight when the page's notice names it.
std::optional<std::uint64_t> flight_named(const AppshotOverlayState& s, const platform::PageEvent& event) {
  if (event.window_label != kOverlayLabel) return std::nullopt;
  const core::JsonValue& p = event.payload;
  if (!p.is_object() || !p.contains("flight") || !p["flight"].is_number_unsigned()) return std::nullopt;
  const auto number = p["flight"].get<std::uint64_t>();
  if (!s.flight || s.flight->number != number) return std::nullopt;
  return s.flight->generation;
}

void listen_to_overlay_page(const std::shared_ptr<platform::Application>& app, const StatePtr& state) {
  auto& s = *state;
  for (auto id : s.listeners) app->unlisten(id);
  s.listeners.clear();
  auto handler = [weak_app = std::weak_ptr<platform::Application>(app),
                  weak_state = std::weak_ptr<AppshotOverlayState>(state)](auto act) -> platform::PageEventHandler {
    return [weak_app, weak_state, act](const platform::PageEvent& event) {
      on_main(weak_app, weak_state, [event, act](const std::shared_ptr<platform::Application>& held,
                                                 const StatePtr& held_state) {
        if (const auto generation = flight_named(*held_state, event)) act(held, held_state, *generation);
      });
    };
  };
  s.listeners = {app->listen(std::string(kCardReadyEvent), handler(take_off)),
                 app->listen(std::string(kCardLandedEvent), handler(card_in_slot)),
                 app->listen(std::string(kFlightEndedEvent), handler(end_flight))};
}

bool make_window(const std::shared_ptr<platform::Application>& app, const StatePtr& state, const Rect& frame) {
  auto& s = *state;
  if (app->window(kOverlayLabel)) return true;
  platform::WindowDescription d =
      platform::overlay_window(std::string(kOverlayLabel), std::string(kOverlayUrl), frame.size);
  d.title = "Tolvane appshot";
  d.position = frame.origin;
  d.on_page_load = [weak_app = std::weak_ptr<platform::Application>(app),
                    weak_state = std::weak_ptr<AppshotOverlayState>(state)](const std::shared_ptr<platform::Window>&,
                                                                            platform::PageLoadPhase phase) {
    if (phase != platform::PageLoadPhase::finished) return;
    on_main(weak_app, weak_state, on_page_loaded);
  };
  auto built = app->create_window(d);
  if (!built) {
    context_of(app, state)->write_line(fmt::format("[appshot-overlay] 创建 overlay 失败: {}", built.error()));
    return false;
  }
  s.flight.reset();
  s.flights_in_page = 0;
  s.frame = frame;
  set_page_loaded(s, false);
  listen_to_overlay_page(app, state);
  (void)(*built)->set_ignore_mouse(true);
  // The fly-in runs only over a compositing manager: without one nothing of
  // the window shows, not even for a moment, when one goes away later.
  (void)(*built)->set_painted_area(std::vector<Rect>{});
  // Above other windows, on every workspace, out of window cycling.
  (void)(*built)->raise_overlay();
  return true;
}

void start_on_main(const std::shared_ptr<platform::Application>& app, const StatePtr& state,
                   AppshotFlyInRequest request, Rect frame, std::uint64_t generation) {
  auto& s = *state;
  const auto ctx = context_of(app, state);
  // A newer shot has started meanwhile, and flies: this one goes to the
  // composer at once.
  if (request.image_pending) s.unwritten.try_emplace(request.request_id);
  if (generation != s.generation.load(std::memory_order_acquire)) {
    return hand_over_when_written(*ctx, request.request_id);
  }
  cancel(s.release);
  if (!make_window(app, state, frame)) return direct_handoff_when_written(*ctx, request.request_id);
  auto overlay = app->window(kOverlayLabel);
  if (!overlay) return direct_handoff_when_written(*ctx, request.request_id);
  place(s, *overlay, frame);
  if (s.page_loaded) return fly(app, state, std::move(request), generation);
  // A shot parked before goes to the composer at once: only the newest
  // flies.
  if (s.parked) hand_over_when_written(*ctx, s.parked->request.request_id);
  s.parked = ParkedFlyIn{std::move(request), generation};
  cancel(s.watchdog);
  s.watchdog = after_on_main(*ctx, "appshot overlay watchdog", kOverlayWatchdog,
                             [generation](const auto& held, const auto& held_state) {
                               overlay_watchdog(held, held_state, generation);
                             });
}

}  // namespace

// The page moves its animation on by at most 50 ms a frame, so that a slow
// page still shows every part of the way: a flight takes at least
// durationMs / 50 + 1 frames, however long they take to draw. The bound
// gives the page 2 frames a second, below which nothing looks like motion
// any more.
std::chrono::milliseconds appshot_flight_bound(std::string_view geometry_json) {
  constexpr double kPageDefaultMs = 580;
  constexpr double kPageStepMs = 50;
  constexpr double kSlowestFrameMs = 500;
  double ms = kPageDefaultMs;
  const auto g = nlohmann::json::parse(geometry_json, nullptr, false);
  if (g.is_object() && g.contains("durationMs") && g["durationMs"].is_number()) {
    const double asked = g["durationMs"].get<double>();
    if (std::isfinite(asked) && asked > 0) ms = std::min(asked, 60000.0);
  }
  const double frames = std::ceil(ms / kPageStepMs) + 1;
  return std::chrono::milliseconds(static_cast<std::int64_t>(frames * kSlowestFrameMs));
}

std::string fly_geometry_script(std::string_view geometry_json) {
  return fmt::format("window.__appshotFlyGeom&&window.__appshotFlyGeom({})", geometry_json);
}

// Base64 text holds no quote or backslash, so it is safe between single
// quotes.
std::string image_chunk_script(std::string_view chunk) {
  return fmt::format("window.__appshotImgChunk&&window.__appshotImgChunk('{}')", chunk);
}

std::string fly_start_script() { return "window.__appshotFlyStart&&window.__appshotFlyStart()"; }

// The geometry, the whole image and the start, in that order, in one script:
// one hand-over to the page instead of one for every slice of the image.
// Anything but Base64 text after the prefix is not handed over as image. The
// page tells a JPEG from a PNG by its first bytes.
std::string fly_in_script(std::string_view geometry_json, std::string_view image_data_url) {
  std::string_view image = image_data_url;
  if (image.starts_with(kDataUrlPrefix)) image.remove_prefix(kDataUrlPrefix.size());
  if (image.starts_with(kJpegDataUrlPrefix)) image.remove_prefix(kJpegDataUrlPrefix.size());
  const bool base64 = std::all_of(image.begin(), image.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
  std::string script = fly_geometry_script(geometry_json);
  script.reserve(script.size() + image.size() + 160);
  if (base64 && !image.empty()) {
    script += ';';
    script += image_chunk_script(image);
  }
  script += ';';
  script += fly_start_script();
  return script;
}

std::string fly_to_script(std::string_view retarget_json) {
  return fmt::format("window.__appshotFlyTo&&window.__appshotFlyTo({})", retarget_json);
}

bool ensure_appshot_overlay_window(const AppshotContextPtr& ctx, double x, double y, double width, double height) {
  const Rect frame{{x, y}, {width, height}};
  auto made = ctx->app->run_on_main([&] {
    remember(ctx);
    return make_window(ctx->app, ctx->overlay, frame);
  });
  return made && *made;
}

void start_appshot_fly_in(const AppshotContextPtr& ctx, AppshotFlyInRequest request, double x, double y, double width,
                          double height) {
  const std::uint64_t generation = ctx->overlay->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  const Rect frame{{x, y}, {width, height}};
  const std::string rid = request.request_id;
  auto task = [ctx, generation, frame, request = std::move(request)](
                  const std::shared_ptr<platform::Application>& app) mutable {
    remember(ctx);
    start_on_main(app, ctx->overlay, std::move(request), frame, generation);
  };
  auto shared = std::make_shared<decltype(task)>(std::move(task));
  auto posted = ctx->app->here_or_post([shared, app = std::weak_ptr<platform::Application>(ctx->app)] {
    if (auto held = app.lock()) (*shared)(held);
  });
  if (!posted) direct_handoff(*ctx, rid);
}

void appshot_image_written(const AppshotContextPtr& ctx, const std::string& request_id, bool written) {
  on_main(ctx->app, ctx->overlay, [ctx, request_id, written](const std::shared_ptr<platform::Application>&,
                                                              const StatePtr& state) {
    auto& unwritten = state->unwritten;
    auto it = unwritten.find(request_id);
    if (it == unwritten.end()) return;
    if (written || it->second.handoff_waits) {
      const bool waits = it->second.handoff_waits;
      unwritten.erase(it);
      if (written && waits) emit_appshot_handoff(*ctx, request_id);
      return;
    }
    // Its flight still to hand over: that hand-off hands over nothing.
    it->second.failed = true;
  });
}

bool appshot_overlay_page_ready() { return g_page_ready.load(std::memory_order_acquire); }

void reset_appshot_overlay_state_for_tests() { g_page_ready.store(false, std::memory_order_release); }

}  // namespace appshots
