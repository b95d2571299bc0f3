#include "appshots/overlay.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/memory_return.h"
#include "core/workers.h"
#include "appshots/appshot_files.h"
#include "appshots/capture_flow.h"

namespace appshots {
namespace {

struct ParkedFlyIn {
  AppshotFlyInRequest request;
  std::uint64_t generation = 0;
};

std::atomic<bool> g_page_ready{false};
std::atomic<std::uint64_t> g_generation{0};
std::mutex g_parked_mutex;
std::optional<ParkedFlyIn> g_parked;

// The flight handed to the page and not yet ended. The page numbers the
// flights it was given since it loaded (1, 2, ...) and names its flight by
// that number in its notices, so that a notice of a flight a newer one has
// replaced is not taken for the newer one's.
struct Flight {
  std::uint64_t generation = 0;
  std::uint64_t number = 0;
  std::string request_id;
  std::string geometry;
  bool took_off = false;
  // The timers that stand in for a page that does not say.
  core::Workers::TimerId card_wait = 0;
  core::Workers::TimerId bound = 0;
};
std::mutex g_flight_mutex;
std::optional<Flight> g_flight;
std::uint64_t g_flights_in_page = 0;
std::vector<platform::ListenerId> g_listeners;

constexpr std::chrono::milliseconds kHandoffDelay{kFlyHandoffAtMs};
constexpr std::chrono::milliseconds kOverlayWatchdog{2000};
// How long the card may take to be ready (its image decoded, its first frame
// drawn) before it takes off all the same: the first frame of a 3840 x 2160
// overlay took up to 2.8 s on a loaded machine without a GPU.
constexpr std::chrono::milliseconds kCardReadyWait{3000};

void place_appshot_overlay_window(const AppshotContextPtr& ctx, double x, double y, double width, double height) {
  auto overlay = ctx->app->window(kOverlayLabel);
  if (!overlay) return;
  (void)overlay->set_position({x, y});
  (void)overlay->set_size({width, height});
}

void raise_appshot_overlay_window(const std::weak_ptr<platform::Application>& weak_app) {
  auto app = weak_app.lock();
  if (!app) return;
  if (auto overlay = app->window(kOverlayLabel)) (void)overlay->raise_overlay();
}

void appshot_delayed_handoff(const AppshotContextPtr& ctx, const std::string& request_id, std::uint64_t generation) {
  if (g_generation.load(std::memory_order_acquire) == generation) emit_appshot_handoff(*ctx, request_id);
}

}  // namespace

// The page moves its animation on by at most 50 ms a frame, so that a slow
// page still shows every part of the way: a flight takes at least
// durationMs / 50 + 1 frames, however long they take to draw. A 3840-pixel
// wide overlay draws at about 12 frames a second (a flight of 580 ms then
// lasts about a second); the bound gives the page 2 frames a second, below
// which nothing looks like motion any more.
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

namespace {

// The newest fly-in has ended: the overlay has nothing to show. It is taken
// off the screen (a window covering the screen would otherwise stay above
// everything, and some desktops dim or shadow it) and closed: its web
// process goes with it, and with that all a shot held (the image, its
// elements, its decoded pixels and textures), which a page loaded afresh in
// the same process kept for the rest of the run. The next fly-in builds it
// again and waits for its page.
void appshot_fly_in_ended(const AppshotContextPtr& ctx, std::uint64_t generation) {
  if (g_generation.load(std::memory_order_acquire) != generation) return;
  core::Workers::TimerId bound = 0;
  {
    std::lock_guard lock(g_flight_mutex);
    if (g_flight && g_flight->generation == generation) {
      bound = g_flight->bound;
      g_flight.reset();
    }
  }
  if (bound) core::workers().cancel(bound);
  auto overlay = ctx->app->window(kOverlayLabel);
  if (!overlay) return;
  (void)overlay->hide();
  g_page_ready.store(false, std::memory_order_release);
  (void)overlay->destroy();
  // What the window's view held in this process is freed on the main thread.
  (void)ctx->app->post_to_main([] { core::return_free_memory(); });
}

// The card is ready (its image decoded and drawn in the captured window's
// place), or did not get ready in time: window "main" comes forward and the
// card is shown above it, in that order, once per flight.
void appshot_take_off(const AppshotContextPtr& ctx, std::uint64_t generation) {
  std::string rid, geometry;
  core::Workers::TimerId card_wait = 0;
  {
    std::lock_guard lock(g_flight_mutex);
    if (!g_flight || g_flight->generation != generation || g_flight->took_off) return;
    g_flight->took_off = true;
    rid = g_flight->request_id;
    geometry = g_flight->geometry;
    card_wait = g_flight->card_wait;
  }
  if (card_wait) core::workers().cancel(card_wait);
  if (g_generation.load(std::memory_order_acquire) != generation) return;
  auto overlay = ctx->app->window(kOverlayLabel);
  if (!overlay) return direct_handoff(*ctx, rid);
  bring_main_window_forward(*ctx);
  (void)overlay->show();
  ctx->write_line(fmt::format("[appshot-overlay] 起飞 rid={}", rid));
  core::workers().after("appshot handoff", ctx->clock, kHandoffDelay,
                        [ctx, rid, generation] { appshot_delayed_handoff(ctx, rid, generation); });
  // The page says when its flight has ended; this is the bound for a page
  // that never does.
  const auto bound = core::workers().after("appshot fly-in end", ctx->clock, appshot_flight_bound(geometry),
                                           [ctx, generation] { appshot_fly_in_ended(ctx, generation); });
  std::lock_guard lock(g_flight_mutex);
  if (g_flight && g_flight->generation == generation) g_flight->bound = bound;
}

// The generation of the current flight when the page's notice names it.
std::optional<std::uint64_t> flight_named(const platform::PageEvent& event) {
  if (event.window_label != kOverlayLabel) return std::nullopt;
  const core::JsonValue& p = event.payload;
  if (!p.is_object() || !p.contains("flight") || !p["flight"].is_number_unsigned()) return std::nullopt;
  const auto number = p["flight"].get<std::uint64_t>();
  std::lock_guard lock(g_flight_mutex);
  if (!g_flight || g_flight->number != number) return std::nullopt;
  return g_flight->generation;
}

// The overlay page's notices, for as long as the window lives. The
// application keeps the listeners, so they reach it weakly.
void listen_to_overlay_page(const AppshotContextPtr& ctx) {
  auto rest = std::make_shared<AppshotContext>(*ctx);
  rest->app.reset();
  auto with_app = [rest, weak_app = std::weak_ptr<platform::Application>(ctx->app)](
                      auto act) -> platform::PageEventHandler {
    return [rest, weak_app, act](const platform::PageEvent& event) {
      const auto generation = flight_named(event);
      if (!generation) return;
      auto app = weak_app.lock();
      if (!app) return;
      auto full = std::make_shared<AppshotContext>(*rest);
      full->app = std::move(app);
      act(AppshotContextPtr(std::move(full)), *generation);
    };
  };
  std::vector<platform::ListenerId> old;
  {
    std::lock_guard lock(g_flight_mutex);
    old.swap(g_listeners);
  }
  for (auto id : old) ctx->app->unlisten(id);
  std::vector<platform::ListenerId> ids{
      ctx->app->listen(std::string(kCardReadyEvent), with_app(appshot_take_off)),
      ctx->app->listen(std::string(kFlightEndedEvent), with_app(appshot_fly_in_ended))};
  std::lock_guard lock(g_flight_mutex);
  g_listeners = std::move(ids);
}

void appshot_overlay_watchdog(const AppshotContextPtr& ctx, const std::string& request_id, std::uint64_t generation) {
  bool taken = false;
  {
    std::lock_guard lock(g_parked_mutex);
    if (g_parked && g_parked->generation == generation) {
      g_parked.reset();
      taken = true;
    }
  }
  if (!taken) return;
  ctx->write_line("[appshot-overlay] 页面加载超时，兜底 handoff");
  direct_handoff(*ctx, request_id);
}

}  // namespace

std::string fly_geometry_script(std::string_view geometry_json) {
  return fmt::format("window.__appshotFlyGeom&&window.__appshotFlyGeom({})", geometry_json);
}

// Base64 text holds no quote or backslash, so the slice is safe between
// single quotes.
std::string image_chunk_script(std::string_view chunk) {
  return fmt::format("window.__appshotImgChunk&&window.__appshotImgChunk('{}')", chunk);
}

std::string fly_start_script() { return "window.__appshotFlyStart&&window.__appshotFlyStart()"; }

bool ensure_appshot_overlay_window(const AppshotContextPtr& ctx, double x, double y, double width, double height) {
  if (ctx->app->window(kOverlayLabel)) return true;
  platform::WindowDescription d = platform::overlay_window(std::string(kOverlayLabel), std::string(kOverlayUrl),
                                                           platform::Size{width, height});
  d.title = "Tolvane appshot";
  d.position = platform::Point{x, y};
  // The window lives for the run and its handler with it. The application
  // owns the window, so the handler reaches the application weakly: a strong
  // reference would keep the two alive for ever.
  auto rest = std::make_shared<AppshotContext>(*ctx);
  rest->app.reset();
  d.on_page_load = [rest, weak_app = std::weak_ptr<platform::Application>(ctx->app)](
                       const std::shared_ptr<platform::Window>&, platform::PageLoadPhase phase) {
    if (phase != platform::PageLoadPhase::finished) return;
    auto app = weak_app.lock();
    if (!app) return;
    auto full = std::make_shared<AppshotContext>(*rest);
    full->app = std::move(app);
    on_appshot_overlay_ready(full);
  };
  auto built = ctx->app->create_window(d);
  if (!built) {
    ctx->write_line(fmt::format("[appshot-overlay] 创建 overlay 失败: {}", built.error()));
    return false;
  }
  {
    std::lock_guard lock(g_flight_mutex);
    g_flight.reset();
    g_flights_in_page = 0;
  }
  listen_to_overlay_page(ctx);
  (void)(*built)->set_ignore_mouse(true);
  // The fly-in runs only over a compositing manager: without one nothing of
  // the window shows, not even for a moment, when one goes away later.
  (void)(*built)->set_painted_area(std::vector<platform::Rect>{});
  // Above other windows, on every workspace, out of window cycling.
  (void)ctx->app->post_to_main([weak_app = std::weak_ptr<platform::Application>(ctx->app)] {
    raise_appshot_overlay_window(weak_app);
  });
  return true;
}

void start_appshot_fly_in(const AppshotContextPtr& ctx, AppshotFlyInRequest request, double x, double y, double width,
                          double height) {
  const std::uint64_t generation = g_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  (void)ctx->app->post_to_main([ctx, x, y, width, height] { place_appshot_overlay_window(ctx, x, y, width, height); });
  if (g_page_ready.load(std::memory_order_acquire)) {
    run_appshot_fly_in(ctx, std::move(request), generation);
    return;
  }
  std::string request_id = request.request_id;
  {
    std::lock_guard lock(g_parked_mutex);
    g_parked = ParkedFlyIn{std::move(request), generation};
  }
  core::workers().after("appshot overlay watchdog", ctx->clock, kOverlayWatchdog,
                        [ctx, request_id = std::move(request_id), generation] {
                          appshot_overlay_watchdog(ctx, request_id, generation);
                        });
}

void run_appshot_fly_in(const AppshotContextPtr& ctx, AppshotFlyInRequest request, std::uint64_t generation) {
  const std::string& rid = request.request_id;
  auto overlay = ctx->app->window(kOverlayLabel);
  if (!overlay) return direct_handoff(*ctx, rid);
  auto evaluate = [&](const std::string& script) {
    auto done = overlay->evaluate_script(script);
    if (!done) ctx->write_line(fmt::format("[appshot-overlay] eval 失败: {}", done.error()));
    return static_cast<bool>(done);
  };
  {
    std::lock_guard lock(g_flight_mutex);
    g_flight = Flight{generation, ++g_flights_in_page, rid, request.geometry, false};
  }
  if (!evaluate(fly_geometry_script(request.geometry))) return direct_handoff(*ctx, rid);
  std::string_view image = request.image;
  if (image.size() >= kDataUrlPrefix.size() && image.starts_with(kDataUrlPrefix)) image.remove_prefix(kDataUrlPrefix.size());
  while (!image.empty()) {
    const std::size_t n = std::min(image.size(), kImageChunkChars);
    if (!evaluate(image_chunk_script(image.substr(0, n)))) return direct_handoff(*ctx, rid);
    image.remove_prefix(n);
  }
  if (!evaluate(fly_start_script())) return direct_handoff(*ctx, rid);
  // The page draws its card over the captured window, looking as the window
  // does, and says when that is on the screen; the shot takes off then. A
  // page shown only at take-off drew nothing for its first 0.3 to 3 s (a
  // 3840-pixel wide overlay without a GPU), while window "main" already
  // covered the captured window.
  (void)overlay->show();
  const auto card_wait = core::workers().after("appshot card wait", ctx->clock, kCardReadyWait,
                                               [ctx, generation] { appshot_take_off(ctx, generation); });
  std::lock_guard lock(g_flight_mutex);
  if (g_flight && g_flight->generation == generation && !g_flight->took_off) g_flight->card_wait = card_wait;
}

void on_appshot_overlay_ready(const AppshotContextPtr& ctx) {
  g_page_ready.store(true, std::memory_order_release);
  {
    // A page loaded afresh counts its flights from the start.
    std::lock_guard lock(g_flight_mutex);
    g_flights_in_page = 0;
  }
  ctx->write_line("[appshot-overlay] 常驻窗页面就绪");
  // Not shown here: the window is on the screen only while a shot flies.
  std::optional<ParkedFlyIn> parked;
  {
    std::lock_guard lock(g_parked_mutex);
    parked = std::move(g_parked);
    g_parked.reset();
  }
  if (!parked) return;
  if (parked->generation == g_generation.load(std::memory_order_acquire)) {
    run_appshot_fly_in(ctx, std::move(parked->request), parked->generation);
  }
}

bool appshot_overlay_page_ready() { return g_page_ready.load(std::memory_order_acquire); }

void reset_appshot_overlay_state_for_tests() {
  g_page_ready.store(false);
  {
    std::lock_guard lock(g_flight_mutex);
    g_flight.reset();
    g_flights_in_page = 0;
    g_listeners.clear();
  }
  std::lock_guard lock(g_parked_mutex);
  g_parked.reset();
}

}  // namespace appshots
