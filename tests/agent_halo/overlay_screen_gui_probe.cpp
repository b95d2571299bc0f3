// What the screen shows while the overlays are up, on a virtual display with
// the real Linux backend: over a light backdrop the halo, the
// picture-in-picture control and one appshot fly-in are shown, and outside
// the overlays' own painted area the screen keeps the backdrop's brightness
// (no black, no dimming) while they are shown and after they are gone. The
// halo also stays above window "main" when the shell brings that forward.
// Cases, one per desktop:
//   bare                 no window manager, no compositing manager
//   openbox-plain        openbox with "xcompmgr -n"
//   openbox-shadows      openbox with "xcompmgr -c" (drawn shadows)
//   compositor-restarts  the compositing manager stops and starts again
//                        while the halo is shown
//   compositor-comes-hidden  a compositing manager with shadows starts while
//                        the halo, shown once without one, is hidden; then
//                        the halo is shown again
//   compositor-comes-released  the same, with the hidden halo's page
//                        released (its half minute passed on a fake clock)
//   compositor-comes-shown  a compositing manager with shadows starts while
//                        the halo and the PiP, shown without one, are up:
//                        every frame from its start until the overlays are
//                        drawn anew for it is looked at
//   pip-shadows          openbox with "xcompmgr -c": the picture-in-picture
//                        card alone, whose translucent body shows the
//                        backdrop beneath it unshadowed, and no shadow
//                        around it; a frame sent as it opens shows in it
//   fly-in-scaled        openbox with "xcompmgr -n" on a desktop drawn at the
//                        GDK_SCALE the case is run with: the two fly-ins
//                        alone
// Each fly-in's card starts over its window and lands in its slot, to within
// a few pixels, and nothing of it shows outside the overlay window's box for
// its way; the second flies another way, in the same window placed and sized
// for it. The flights are held at rest over their windows and in their slots
// until the case has looked (the probe's own clock in the overlay's page).
// Prints "ok: ..." and exits 0, "FAILED: ..." and 1, or exits 77 without the
// programs a case needs. WENDLE_SCREENSHOT_DIR=<folder> keeps a PNG of the
// screen there for each case, taken during the fly-in (and one at a failure).
#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_halo/agent_halo.h"
#include "core/clock.h"
#include "agent_halo/pip_window.h"
#include "appshots/capture_flow.h"
#include "appshots/overlay.h"
#include "context/asset_protocol.h"
#include "context/shell_wiring.h"
#include "core/runner.h"
#include "core/workers.h"
#include "main/backend_select.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

#include "tests/agent_halo/overlay_x.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::run_program;
using testing_support::start_program;
using testing_support::stop_program;

constexpr int kBackdrop = 0xd8d8d8;  // light grey
constexpr int kMainColour = 0xf4f4f4;
constexpr int kPointerX = 300, kPointerY = 260;
// Window "main", under the pointer so that the disc lies over it.
constexpr int kMainX = 200, kMainY = 180, kMainW = 260, kMainH = 200;
// The fly-ins, in points: from a shot at the right to a slot lower down, then
// from a smaller one to a wider slot at the left. Neither shot lies under the
// PiP, which the shell raises with the other overlays when the shot takes off.
struct Way {
  platform::Rect shot, slot;
};
const Way kWays[] = {{.shot = {{620, 290}, {200, 140}}, .slot = {{640, 560}, {80, 40}}},
                     {.shot = {{700, 380}, {160, 100}}, .slot = {{520, 650}, {120, 40}}}};
// Each flight is held twice on its way (see kFlightClockScript): at rest over
// its window, and in its slot, where the card is from 82 % of the flight.
constexpr int kFlyMs = 16000;
constexpr int kInSlotMs = kFlyMs * 82 / 100;
// The appshot overlay page moves its flight on by the times its frame
// callbacks are given. In this program they come from a clock of the probe's
// own, put into that page alone: it stands still from the start, and after
// hold(), and run(ms) lets it go on by ms (Infinity: for good). A flight
// therefore rests over its window, and later in its slot, until the probe has
// looked at the screen, however late a loaded machine lets it look. Let go,
// the clock goes on by the page's longest step (50 ms) each frame. The
// program's own pages are as they are: nothing of this is in them.
constexpr std::string_view kFlightClockScript = R"JS((function () {
  if (!/\/appshot-overlay(\.html)?$/.test(location.pathname)) return;
  var frameAt = window.requestAnimationFrame.bind(window);
  var now = 1000, until = now, frame = null;
  window.requestAnimationFrame = function (callback) {
    return frameAt(function (t) {
      if (t !== frame) { frame = t; now = Math.min(until, now + 50); }
      callback(now);
    });
  };
  window.__probeFlightClock = {
    hold: function () { until = now; },
    run: function (ms) { until = now + ms; }
  };
})();)JS";
constexpr int kShotColour = 0x3366cc;
constexpr std::string_view kInvokeKey = "overlay-screen-probe-key-0123456789";
// A 16 x 16 mid-blue PNG.
constexpr const char* kShotPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR4nGMwTjtDEmIY1TCqYfhqAAAyDmUQmz6KNwAAAABJRU5ErkJggg==";

struct Box {
  int x0, y0, x1, y1;
  bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

Box around(int x, int y, int w, int h, int margin) { return {x - margin, y - margin, x + w + margin, y + h + margin}; }

int channel(unsigned p, int shift) { return int((p >> shift) & 0xff); }

bool near(unsigned p, int colour, int slack) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(channel(p, shift) - ((colour >> shift) & 0xff)) > slack) return false;
  }
  return true;
}

// The halo's green over anything: green well above red and above blue.
bool disc_green(unsigned p) {
  const int r = channel(p, 16), g = channel(p, 8), b = channel(p, 0);
  return g > 50 && g > r + 25 && g > b;
}

bool have(const char* program) {
  return core::run_command_with_timeout("sh", {"-c", std::string("command -v ") + program}, 30).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "bare";
  const bool openbox = mode.starts_with("openbox") || mode == "pip-shadows" || mode == "fly-in-scaled";
  const bool restarts = mode == "compositor-restarts";
  const bool released = mode == "compositor-comes-released";
  const bool comes_hidden = mode == "compositor-comes-hidden" || released;
  const bool pip_alone = mode == "pip-shadows";
  const bool comes_shown = mode == "compositor-comes-shown";
  const bool fly_alone = mode == "fly-in-scaled";
  std::vector<std::string> compositor_argv;
  if (mode == "openbox-plain" || mode == "fly-in-scaled") compositor_argv = {"xcompmgr", "-n"};
  if (mode == "openbox-shadows" || mode == "pip-shadows") compositor_argv = {"xcompmgr", "-c"};
  if (restarts || comes_hidden || comes_shown) compositor_argv = {"xcompmgr", "-c"};
  if (mode != "bare" && compositor_argv.empty()) {
    std::fprintf(stderr, "FAILED: unknown case %s\n", mode.c_str());
    return 1;
  }
  if ((openbox && !have("openbox")) || (!compositor_argv.empty() && !have("xcompmgr"))) {
    std::fprintf(stderr, "skipped: openbox or xcompmgr is not installed\n");
    return 77;
  }
  const char* gdk_scale = std::getenv("GDK_SCALE");
  const int scale = gdk_scale && std::atoi(gdk_scale) > 1 ? std::atoi(gdk_scale) : 1;
  // The overlays' pages draw through WebKit's compositing, as in the program.
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  auto app_or = platform::create_application(platform::Backend::linux_gtk);
  if (!app_or) {
    std::fprintf(stderr, "no real backend: %s\n", app_or.error().text().c_str());
    return 77;
  }
  std::shared_ptr<platform::Application> app = *app_or;
  overlay_probe::X screen;
  if (!screen.ok()) return 77;
  const wendle::Context context = wendle::build_context_or_exit();
  (void)app->register_protocol(std::string(wendle::kAssetScheme), wendle::make_asset_protocol_handler(context));
  // The pages get the command API, and the appshot overlay's notices of its
  // flight (its card is ready, its flight has ended) reach the shell as the
  // shell's event command passes them on: without them the shell takes off
  // on its wait for the card, by which time a fast page has flown already.
  app->add_page_script({wendle::page_ipc_bootstrap_script(kInvokeKey), platform::ScriptFrames::top});
  app->add_page_script({std::string(kFlightClockScript), platform::ScriptFrames::top});
  app->set_ipc_handler(std::string(kInvokeKey), [app_weak = std::weak_ptr<platform::Application>(app)](
                                                    platform::IpcRequest request, platform::IpcReply reply) {
    reply.resolve(nullptr);
    const auto* args = std::get_if<core::JsonValue>(&request.payload);
    auto app = app_weak.lock();
    if (request.command != "plugin:event|emit" || !app || !args || !args->is_object() || !args->contains("event") ||
        !(*args)["event"].is_string()) {
      return;
    }
    app->deliver_page_event(platform::PageEvent{(*args)["event"].get<std::string>(),
                                                args->contains("payload") ? (*args)["payload"] : core::JsonValue(nullptr),
                                                request.window_label});
  });
  auto services = platform::create_services(platform::Backend::linux_gtk, app);
  if (!services || !services->appshot_desktop) {
    std::fprintf(stderr, "FAILED: no appshot services\n");
    return 1;
  }

  pid_t wm = -1, compositor = -1;
  if (openbox) {
    wm = start_program({"openbox", "--sm-disable"});
    if (!eventually([&] { return screen.window_manager(); }, 60s)) {
      stop_program(wm);
      std::fprintf(stderr, "FAILED: openbox did not start\n");
      return 1;
    }
  }
  auto composited = [&] { return services->appshot_desktop->overlay_transparency(); };
  if (!compositor_argv.empty() && !comes_hidden && !comes_shown) {
    compositor = start_program(compositor_argv);
    if (!eventually(composited, 60s)) {
      stop_program(compositor);
      stop_program(wm);
      std::fprintf(stderr, "FAILED: the compositing manager did not start\n");
      return 1;
    }
  }
  run_program({"xdotool", "mousemove", std::to_string(kPointerX), std::to_string(kPointerY)});

  std::atomic<int> outcome{-1};
  std::string why;
  auto screenshot = [&](std::string_view name) {
    if (const char* dir = std::getenv("WENDLE_SCREENSHOT_DIR"); dir && *dir) {
      run_program({"import", "-window", "root", fmt::format("{}/overlay-screen-{}-{}.png", dir, mode, name)});
    }
  };
  auto finish = [&](int code, std::string text) {
    int expected = -1;
    if (code != 0) screenshot("failed");
    if (outcome.compare_exchange_strong(expected, code)) {
      why = std::move(text);
      (void)app->request_exit(code);
    }
  };
  auto halo_state = std::make_shared<wendle::AgentHaloState>();
  halo_state->screen_watch = services->screen_watch;
  auto pip_state = std::make_shared<wendle::PipState>();
  core::FakeClock halo_clock;
  halo_state->clock = &halo_clock;
  std::thread driver;
  const int code = app->run([&](const platform::RunEvent& event) {
    if (!std::holds_alternative<platform::ReadyEvent>(event)) return;
    auto plain_window = [&](std::string label, int colour, platform::Point at, platform::Size size) {
      platform::WindowDescription d;
      d.label = label;
      d.title = "screen-" + label;
      d.position = at;
      d.size = size;
      d.decorations = false;
      d.focus = false;
      d.background_color = platform::Color{std::uint8_t(colour >> 16), std::uint8_t(colour >> 8), std::uint8_t(colour), 255};
      return static_cast<bool>(app->create_window(d));
    };
    // The windows are placed in points, the screen is read in pixels.
    if (!plain_window("backdrop", kBackdrop, {0, 0},
                      {double(screen.width() / scale), double(screen.height() / scale)})) {
      return finish(1, "no backdrop");
    }
    if (!plain_window("main", kMainColour, {kMainX, kMainY}, {kMainW, kMainH})) return finish(1, "no main window");
    driver = std::thread([&] {
      const int w = screen.width(), h = screen.height(), k = scale;
      // What the overlays may paint: the disc around the pointer, the PiP
      // card, and the overlay window of the fly-in on its way. Everything
      // else must keep the brightness of what lies beneath.
      const int reach = int(wendle::kHaloPaintedRadius) + 8;
      std::vector<Box> painted;
      if (!fly_alone) painted.push_back({kPointerX - reach, kPointerY - reach, kPointerX + reach, kPointerY + reach});
      const Box main_edge = around(k * kMainX, k * kMainY, k * kMainW, k * kMainH, k * 40);
      const Box main_inside = around(k * kMainX, k * kMainY, k * kMainW, k * kMainH, -k * 12);
      // The first bad sample, or nothing when the screen is as it should be.
      auto fault = [&]() -> std::optional<std::string> {
        const auto pixels = screen.grab();
        if (pixels.empty()) return "the screen could not be read";
        int bad = 0, seen = 0;
        std::string first;
        for (int y = 8; y < h - 8; y += 24) {
          for (int x = 8; x < w - 8; x += 24) {
            if (std::any_of(painted.begin(), painted.end(), [&](const Box& b) { return b.holds(x, y); })) continue;
            // Around window "main" a window manager may frame it and a
            // compositing manager draw its shadow: the overlays' own shadow
            // is what counts.
            if (main_edge.holds(x, y) && !main_inside.holds(x, y)) continue;
            const unsigned p = pixels[std::size_t(y) * w + x];
            ++seen;
            if (!near(p, kBackdrop, 14) && !near(p, kMainColour, 14)) {
              if (bad++ == 0) first = fmt::format("({}, {}) is {:06x}, not {:06x}", x, y, p, kBackdrop);
            }
          }
        }
        if (bad == 0) return std::nullopt;
        return fmt::format("{} of {} samples off, first {}", bad, seen, first);
      };
      auto settles_clear = [&](std::string_view when) -> bool {
        if (eventually([&] { return !fault(); })) return true;
        finish(1, fmt::format("{}: {}", when, fault().value_or("?")));
        return false;
      };
      auto stays_clear = [&](std::string_view when) -> bool {
        // Several looks, each its own frame of whatever moves.
        for (int i = 0; i < 6; ++i) {
          if (auto f = fault()) {
            finish(1, fmt::format("{}: {}", when, *f));
            return false;
          }
          std::this_thread::sleep_for(50ms);
        }
        return true;
      };
      auto halo_at_pointer = [&] {
        const auto pixels = screen.grab();
        return !pixels.empty() && disc_green(pixels[std::size_t(kPointerY) * w + kPointerX]);
      };

      // What the screen shows of the halo, for a failure's text.
      auto halo_report = [&] {
        const Window halo = screen.find("");
        if (!halo) return fmt::format("the halo's window is not mapped; the pointer's pixel is {:06x}",
                                      screen.pixel(kPointerX, kPointerY));
        const auto g = screen.geometry(halo);
        const overlay_probe::Cut c = screen.cut(halo);
        return fmt::format("the halo's window is at {}; {}; the pointer's pixel is {:06x}",
                           g.size() == 4 ? fmt::format("({}, {}) {}x{}", g[0], g[1], g[2], g[3]) : "?",
                           c.shaped ? fmt::format("cut to {} rectangles", c.rectangles) : "whole",
                           screen.pixel(kPointerX, kPointerY));
      };

      // Steadily true for a while, once within the usual bound.
      auto holds = [&](const std::function<bool()>& ok) {
        return eventually([&] {
          for (int i = 0; i < 10; ++i) {
            if (!ok()) return false;
            std::this_thread::sleep_for(100ms);
          }
          return true;
        });
      };
      // The fly-ins, one way after the other, each in the resident overlay
      // window placed and sized by the shell for its way. `also` is what
      // else must hold while a card is on its way.
      auto fly_in = [&](const std::function<bool(std::string_view)>& also) -> bool {
        auto ctx = std::make_shared<appshots::AppshotContext>();
        ctx->app = app;
        ctx->desktop = services->appshot_desktop;
        std::atomic<int> took_off{0};
        ctx->log = [&](const std::string& line) {
          std::fprintf(stderr, "%s\n", line.c_str());
          if (line.find("起飞") != std::string::npos) took_off.fetch_add(1);
        };
        std::atomic<int> cards_ready{0};
        const auto ready_listener = app->listen(std::string(appshots::kCardReadyEvent),
                                                [&](const platform::PageEvent&) { cards_ready.fetch_add(1); });
        struct Unlisten {
          platform::Application& app;
          platform::ListenerId id;
          ~Unlisten() { app.unlisten(id); }
        } unlisten{*app, ready_listener};
        // A call of the overlay page's flight clock, such as "run(100)".
        auto flight_clock = [&](const std::string& call) {
          auto overlay = app->window(appshots::kOverlayLabel);
          return overlay && overlay->evaluate_script("window.__probeFlightClock&&window.__probeFlightClock." + call);
        };
        const platform::Rect screen_points{{0, 0}, {double(w / k), double(h / k)}};
        auto box_of = [&](const Way& way) { return appshots::flight_box(way.shot, way.slot, screen_points); };
        const platform::Rect first = box_of(kWays[0]);
        if (!appshots::ensure_appshot_overlay_window(ctx, first.origin.x, first.origin.y, first.size.width,
                                                     first.size.height)) {
          finish(1, "no appshot overlay");
          return false;
        }
        // A fly-in waits 2 s for a page still loading and then hands the shot
        // over without flying: this case needs the flight, so it starts once
        // the page says it has loaded.
        if (!eventually(appshots::appshot_overlay_page_ready, 60s)) {
          finish(1, "the appshot overlay's page did not load");
          return false;
        }
        // The card exactly covers `r` (in points), to within 3 pixels at
        // each edge: blue just inside each edge's middle, not just outside.
        auto card_covers = [&](const platform::Rect& r) {
          const int x0 = int(k * r.origin.x), y0 = int(k * r.origin.y);
          const int x1 = int(k * (r.origin.x + r.size.width)), y1 = int(k * (r.origin.y + r.size.height));
          const int cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
          auto blue = [&](int x, int y) {
            const unsigned p = unsigned(screen.pixel(x, y));
            return channel(p, 0) > channel(p, 16) + 60;
          };
          return blue(x0 + 3, cy) && blue(x1 - 4, cy) && blue(cx, y0 + 3) && blue(cx, y1 - 4) && !blue(x0 - 4, cy) &&
                 !blue(x1 + 3, cy) && !blue(cx, y0 - 4) && !blue(cx, y1 + 3);
        };
        int flown = 0;
        for (const Way& way : kWays) {
          const platform::Rect box = box_of(way);
          ++flown;
          appshots::AppshotFlyInRequest request;
          request.image = kShotPng;
          // In the window's terms: the shell gives the page the flight as
          // seen from the box's corner.
          request.geometry = fmt::format(
              R"({{"src":{{"x":{},"y":{},"width":{},"height":{}}},"dst":{{"x":{},"y":{},"width":{},"height":{}}},"radius":12,"durationMs":{}}})",
              way.shot.origin.x - box.origin.x, way.shot.origin.y - box.origin.y, way.shot.size.width,
              way.shot.size.height, way.slot.origin.x - box.origin.x, way.slot.origin.y - box.origin.y,
              way.slot.size.width, way.slot.size.height, kFlyMs);
          request.request_id = fmt::format("screen-probe-{}", flown);
          request.window_on_screen = way.shot;
          request.screen = screen_points;
          const std::string which = fmt::format("fly-in {}", flown);
          // The page moves the card on frame by frame, however slowly a
          // loaded machine draws them: the case waits for the card in its
          // slot, and for its end, as long as the shell would keep it.
          const auto flight_bound = appshots::appshot_flight_bound(request.geometry);
          if (!flight_clock("hold()")) {
            finish(1, which + ": the flight could not be held");
            return false;
          }
          appshots::start_appshot_fly_in(ctx, std::move(request), box.origin.x, box.origin.y, box.size.width,
                                         box.size.height);
          // Nothing of it shows outside the window, which covers its way.
          const Box window_box{int(k * box.origin.x), int(k * box.origin.y),
                               int(k * (box.origin.x + box.size.width)), int(k * (box.origin.y + box.size.height))};
          painted.push_back(window_box);
          // Where a compositing manager blends the overlay, the card shows
          // first over its window, at rest before it lifts, and at the end
          // in its slot, above the other windows: the flight is held at each
          // until it has been seen.
          if (composited()) {
            if (!eventually([&] { return card_covers(way.shot); })) {
              finish(1, which + ": the card did not start over its window");
              return false;
            }
            const std::vector<int> want{window_box.x0, window_box.y0, window_box.x1 - window_box.x0,
                                        window_box.y1 - window_box.y0};
            std::vector<int> seen;
            if (!eventually([&] {
                  const auto now = screen.geometry(screen.find("Tolvane appshot"));
                  if (!now.empty()) seen = now;
                  return now == want;
                })) {
              finish(1, fmt::format("{}: the overlay window is at {}, not {}", which, fmt::join(seen, " "),
                                    fmt::join(want, " ")));
              return false;
            }
          }
          if (!eventually([&] { return took_off.load() >= flown; })) {
            finish(1, which + ": the shot did not take off");
            return false;
          }
          // The page's flight begins once it has said that its card is ready:
          // let go before, the clock would run on without it.
          if (!eventually([&] { return cards_ready.load() >= flown; })) {
            finish(1, which + ": the page did not say that its card was ready");
            return false;
          }
          if (!flight_clock(composited() ? fmt::format("run({})", kInSlotMs) : "run(Infinity)")) {
            finish(1, which + ": the flight could not be let go");
            return false;
          }
          if (!stays_clear("during the " + which) || (also && !also("during the " + which))) return false;
          if (composited()) {
            if (!eventually([&] { return card_covers(way.slot); }, flight_bound)) {
              finish(1, which + ": the card did not land in its slot");
              return false;
            }
            screenshot(fmt::format("fly-in-{}", flown));
            if (!flight_clock("run(Infinity)")) {
              finish(1, which + ": the flight could not be let go");
              return false;
            }
          }
          // Landed: the resident overlay has nothing to show and is off the
          // screen, until the next shot.
          if (!eventually([&] { return screen.find("Tolvane appshot") == 0; }, flight_bound)) {
            finish(1, which + ": the appshot overlay stays on the screen after its fly-in");
            return false;
          }
          painted.pop_back();
        }
        return true;
      };
      if (!settles_clear("the backdrop did not show")) return;
      if (fly_alone) {
        if (fly_in(nullptr) && settles_clear("after the fly-ins")) {
          finish(0, "each card started over its window and landed in its slot");
        }
        return;
      }
      if (pip_alone) {
        if (auto shown = wendle::pip_show(app, pip_state); !shown) return finish(1, "pip: " + shown.error().text());
        // Sent at once, before the card's page has loaded: shown once it has.
        (void)wendle::pip_frame(*app, *pip_state, kShotPng);
        // Made at the screen's corner and moved to its place at once: no
        // frame shows it there.
        std::string at_corner;
        auto corner_clear = [&](const std::vector<unsigned>& pixels) {
          for (int y = 0; y < int(wendle::kPipHeight); y += 8) {
            for (int x = 0; x < int(wendle::kPipWidth); x += 8) {
              const unsigned p = pixels[std::size_t(y) * w + x];
              if (!near(p, kBackdrop, 14) && at_corner.empty()) at_corner = fmt::format("({}, {}) is {:06x}", x, y, p);
            }
          }
        };
        auto card_painted = [&] {
          const auto pixels = screen.grab();
          if (pixels.empty()) return false;
          corner_clear(pixels);
          const int x = w - 16 - int(wendle::kPipWidth) / 2, y = 28 + int(wendle::kPipHeight) - 30;
          return !near(pixels[std::size_t(y) * w + x], kBackdrop, 14);
        };
        if (!eventually(card_painted)) return finish(1, "the card was not painted at its place");
        if (!at_corner.empty()) return finish(1, "the card showed at the screen's corner: " + at_corner);
        std::optional<platform::Rect> card;
        if (!eventually([&] {
              auto window = app->window(wendle::kPipLabel);
              auto frame = window ? window->frame() : core::Result<platform::Rect>(core::fail("none"));
              if (!frame) return false;
              card = *frame;
              return true;
            })) {
          return finish(1, "the PiP did not show");
        }
        const int cx = int(card->origin.x), cy = int(card->origin.y);
        const int cw = int(card->size.width), ch = int(card->size.height);
        // The card's body, away from its text: the page's 82 % black over
        // the backdrop, as a compositing manager blends it.
        const int body = int(0.18 * (kBackdrop & 0xff) + 0.5) * 0x010101;
        const std::vector<std::pair<int, int>> inside = {{cx + 40, cy + ch - 40}, {cx + cw - 40, cy + 70}};
        // Just outside each edge, where a shadow would fall.
        const std::vector<std::pair<int, int>> outside = {
            {cx - 6, cy + ch / 2}, {cx + cw / 2, cy + ch + 6}, {cx + cw + 6, cy + ch / 2}, {cx + cw / 2, cy - 6},
            {cx + 10, cy + ch + 10}};
        std::string seen;
        auto card_as_drawn = [&] {
          const auto pixels = screen.grab();
          if (pixels.empty()) return false;
          auto at = [&](std::pair<int, int> p) { return pixels[std::size_t(p.second) * w + p.first]; };
          seen.clear();
          bool ok = true;
          for (const auto& p : inside) {
            if (!near(at(p), body, 6)) ok = false;
            seen += fmt::format(" body ({}, {}) {:06x}", p.first, p.second, at(p));
          }
          for (const auto& p : outside) {
            if (!near(at(p), kBackdrop, 6)) ok = false;
            seen += fmt::format(" beside ({}, {}) {:06x}", p.first, p.second, at(p));
          }
          return ok;
        };
        if (!holds(card_as_drawn)) {
          // Every window, with its depth and map state: a compositing manager
          // shadows the windows it takes for opaque.
          const std::string tree = run_program({"xwininfo", "-root", "-tree", "-int"});
          std::fprintf(stderr, "%s\n", tree.c_str());
          for (std::size_t at = 0; at < tree.size();) {
            const std::size_t end = std::min(tree.find('\n', at), tree.size());
            const std::string line = tree.substr(at, end - at);
            at = end + 1;
            const std::size_t digit = line.find_first_not_of(' ');
            if (digit == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[digit]))) continue;
            const std::string id = line.substr(digit, line.find(' ', digit) - digit);
            const std::string info = run_program({"xwininfo", "-id", id});
            if (info.find("IsViewable") != std::string::npos) std::fprintf(stderr, "%s\n", info.c_str());
          }
          return finish(1, fmt::format("the card is shadowed: want body {:06x} and backdrop {:06x} beside it;{}", body,
                                       kBackdrop, seen));
        }
        const int fx = cx + cw / 2, fy = cy + ch / 2 + 10;
        if (!eventually([&] { return near(unsigned(screen.pixel(fx, fy)), kShotColour, 30); })) {
          return finish(1, fmt::format("the frame sent before the card's page loaded does not show: ({}, {}) is {:06x}",
                                       fx, fy, screen.pixel(fx, fy)));
        }
        screenshot("card");
        (void)wendle::pip_hide(*app, *pip_state);
        if (!settles_clear("after the PiP is gone")) return;
        return finish(0, "the card casts no shadow");
      }
      if (auto shown = wendle::agent_halo_show(app, halo_state); !shown) return finish(1, "halo: " + shown.error().text());
      if (auto shown = wendle::pip_show(app, pip_state); !shown) return finish(1, "pip: " + shown.error().text());
      std::optional<platform::Rect> pip;
      if (!eventually([&] {
            auto window = app->window(wendle::kPipLabel);
            auto frame = window ? window->frame() : core::Result<platform::Rect>(core::fail("none"));
            auto visible = window ? window->is_visible() : core::Result<bool>(false);
            if (!frame || !visible || !*visible) return false;
            pip = *frame;
            return true;
          })) {
        return finish(1, "the PiP did not show");
      }
      painted.push_back(around(int(pip->origin.x), int(pip->origin.y), int(pip->size.width), int(pip->size.height), 30));
      if (!eventually(halo_at_pointer)) return finish(1, "the disc is not painted at the pointer");
      if (!settles_clear("with the halo and the PiP shown") || !stays_clear("with the halo and the PiP shown")) return;
      // The disc follows the pointer away and back, drawn only where its page
      // painted, and leaves nothing behind either way. It glides there and
      // swings past the pointer before it settles: until the screen around
      // its way stops changing, all of that way may show it.
      for (const auto& [x, y] : {std::pair{kPointerX + 140, kPointerY + 60}, std::pair{kPointerX, kPointerY}}) {
        const Box way{kPointerX - 2 * reach, kPointerY - 2 * reach, kPointerX + 140 + 2 * reach,
                      kPointerY + 60 + 2 * reach};
        run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
        painted.front() = way;
        const std::string when = fmt::format("with the pointer moved to ({}, {})", x, y);
        const auto disc_there = [&, x = x, y = y] {
          const auto pixels = screen.grab();
          return !pixels.empty() && disc_green(pixels[std::size_t(y) * w + x]);
        };
        const auto way_of = [&](const std::vector<unsigned>& pixels) {
          std::vector<unsigned> out;
          for (int py = std::max(0, way.y0); py < std::min(h, way.y1); ++py) {
            for (int px = std::max(0, way.x0); px < std::min(w, way.x1); ++px) out.push_back(pixels[std::size_t(py) * w + px]);
          }
          return out;
        };
        // Three looks 50 ms apart that see the same pixels along its way.
        const auto settled = [&] {
          auto first = way_of(screen.grab());
          for (int i = 0; i < 2; ++i) {
            std::this_thread::sleep_for(50ms);
            if (way_of(screen.grab()) != first) return false;
          }
          return !first.empty();
        };
        if (!eventually(disc_there)) return finish(1, when + ": no disc at the pointer");
        if (!eventually(settled)) return finish(1, when + ": the disc never settled");
        painted.front() = Box{x - reach, y - reach, x + reach, y + reach};
        if (!settles_clear(when) || !stays_clear(when)) return;
      }

      if (comes_shown) {
        // The shell is held busy while the compositing manager starts, until
        // that has drawn the desktop as it was: the manager's own first
        // frames come before it has every window's picture. Every frame the
        // shell draws for the change is then looked at.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> held{false};
        (void)app->post_to_main([released, &held] {
          held = true;
          released.wait();
        });
        auto let_go = [&] {
          if (!released.valid() || released.wait_for(0s) != std::future_status::ready) release.set_value();
        };
        if (!eventually([&] { return held.load(); })) return finish(1, "the shell's loop did not run");
        compositor = start_program(compositor_argv);
        if (!eventually(composited, 60s)) {
          let_go();
          return finish(1, "the compositing manager did not start");
        }
        // Until the manager's first paint the screen still shows what was
        // drawn without it, which looks clear; the shadow it draws under
        // window "main" shows that it has painted.
        auto main_shadowed = [&] {
          const auto pixels = screen.grab();
          if (pixels.empty()) return false;
          const unsigned p = pixels[std::size_t(kMainY + kMainH + 6) * w + std::size_t(kMainX + kMainW / 2)];
          return (p & 0xff) + 14 < unsigned(kBackdrop & 0xff);
        };
        if (!eventually([&] { return main_shadowed() && !fault(); }, 60s)) {
          let_go();
          return finish(1, "the compositing manager did not draw the desktop: " +
                               (main_shadowed() ? fault().value_or("?") : std::string("no shadow under window main")));
        }
        let_go();
        // The shell has seen the change once the halo's window is whole
        // again; until the overlays show as before for a good while after
        // that, every look must be clear.
        // What is not yet as before, at the last look.
        std::string pending;
        auto redrawn = [&] {
          auto window = app->window(wendle::kPipLabel);
          auto visible = window ? window->is_visible() : core::Result<bool>(false);
          pending.clear();
          if (screen.cut(screen.find("")).shaped) pending += " the halo's window is still cut;";
          if (!halo_at_pointer()) pending += " no disc at the pointer;";
          if (!visible || !*visible) pending += " the PiP is not shown;";
          return pending.empty();
        };
        const auto bound = std::chrono::steady_clock::now() + 60s;
        int looks = 0, steady = 0;
        while (steady < 20) {
          if (std::chrono::steady_clock::now() > bound) {
            return finish(1, fmt::format("the overlays were not drawn anew ({} looks):{}", looks, pending));
          }
          if (auto f = fault()) {
            return finish(1, fmt::format("look {} after the compositing manager came: {}", looks, *f));
          }
          ++looks;
          steady = redrawn() ? steady + 1 : 0;
        }
      }
      if (comes_hidden) {
        if (auto hidden = wendle::agent_halo_hide(*app, *halo_state); !hidden) return finish(1, "halo: " + hidden.error().text());
        if (released) {
          halo_clock.advance(wendle::kHaloPageReleaseAfter + 1s);
          // The state is the main thread's; the follow thread's view of it
          // may be read from here.
          if (!eventually([&] { return !halo_state->follow->page_held.load(); })) {
            return finish(1, "the hidden halo's page was not released");
          }
        }
        compositor = start_program(compositor_argv);
        if (!eventually(composited, 60s)) return finish(1, "the compositing manager did not start");
        if (auto shown = wendle::agent_halo_show(app, halo_state); !shown) return finish(1, "halo: " + shown.error().text());
        const std::string when = "shown again after the compositing manager came";
        if (!holds(halo_at_pointer)) return finish(1, when + ": no disc at the pointer: " + halo_report());
        if (!holds([&] { return !fault(); })) return finish(1, fmt::format("{}: {}", when, fault().value_or("clear, then not")));
      }
      if (restarts) {
        // The shell has seen the change once it has cut the halo's window
        // to its disc, or made it whole again; what the screen shows then
        // must hold for a while, not only for a moment before the overlays
        // are drawn anew.
        auto halo_cut = [&] { return screen.cut(screen.find("")).shaped; };
        auto clear = [&] { return !fault(); };
        for (const bool composited_now : {false, true}) {
          const std::string when = composited_now ? "after the compositing manager came back"
                                                  : "after the compositing manager stopped";
          if (composited_now) {
            compositor = start_program(compositor_argv);
          } else {
            stop_program(compositor);
          }
          if (!eventually([&] { return halo_cut() != composited_now; }, 60s)) {
            return finish(1, when + ": the halo's window was not " + (composited_now ? "made whole" : "cut"));
          }
          if (!holds(clear)) return finish(1, fmt::format("{}: {}", when, fault().value_or("clear, then not")));
          if (!holds(halo_at_pointer)) return finish(1, when + ": no disc at the pointer: " + halo_report());
        }
      }

      // The shell brings window "main" forward: the disc stays above it.
      if (auto main = app->window("main")) {
        (void)main->focus();
        (void)main->frame();  // on the main thread, after the focus
      }
      // The disc is back for good: a window raised over it stays there.
      auto halo_stays = [&](std::string_view when) {
        if (holds(halo_at_pointer)) return true;
        finish(1, fmt::format("the disc is gone {}", when));
        return false;
      };
      if (!halo_stays("once window \"main\" was brought forward")) return;

      if (!fly_in(halo_stays)) return;
      (void)wendle::agent_halo_hide(*app, *halo_state);
      (void)wendle::pip_hide(*app, *pip_state);
      if (!settles_clear("after the fly-in, the halo and the PiP are gone") ||
          !stays_clear("after the fly-in, the halo and the PiP are gone")) {
        return;
      }
      // Nothing of the overlays is left over the disc's place.
      painted.erase(painted.begin());
      if (!settles_clear("where the disc was") || !stays_clear("where the disc was")) return;
      finish(0, "the screen keeps its brightness outside the overlays, during and after");
    });
  });
  if (driver.joinable()) driver.join();
  // The halo's follow thread and the timers are the owner's: joined here.
  (void)core::workers().shutdown(std::chrono::seconds(30));
  stop_program(compositor);
  stop_program(wm);
  std::fprintf(stderr, "%s: %s [%s]\n", outcome.load() == 0 ? "ok" : "FAILED", why.c_str(), mode.c_str());
  return code == 0 && outcome.load() == 0 ? 0 : 1;
}
