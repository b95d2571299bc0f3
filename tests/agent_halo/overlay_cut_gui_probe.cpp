// The transparent overlays on a virtual display with the real Linux backend,
// over an opaque blue backdrop: without a compositing manager the halo is cut
// to its disc and the resident appshot overlay to nothing, so the rest of the
// screen stays blue, never black; with one they are whole again. Cases:
// "plain" (no compositing manager at any time) and "compositor-leaves" (one
// runs while the overlays are shown, then stops, then starts again).
// Prints "ok: ..." and exits 0, or "FAILED: ...".
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "agent_halo/agent_halo.h"
#include "appshots/capture_flow.h"
#include "appshots/overlay.h"
#include "core/runner.h"
#include "core/workers.h"
#include "main/backend_select.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

#include "tests/agent_halo/overlay_x.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned long kBlue = 0x3366cc;
constexpr int kPointerX = 300, kPointerY = 280;

using overlay_probe::Cut;
using overlay_probe::X;


bool near_blue(unsigned long p) {
  auto d = [](unsigned long a, unsigned long b) { return a > b ? a - b : b - a; };
  return d((p >> 16) & 0xff, 0x33) < 12 && d((p >> 8) & 0xff, 0x66) < 12 && d(p & 0xff, 0xcc) < 12;
}

// The halo's green over anything: green well above red and above blue.
bool disc_green(unsigned long p) {
  const int r = int((p >> 16) & 0xff), g = int((p >> 8) & 0xff), b = int(p & 0xff);
  return g > 50 && g > r + 25 && g > b;
}

// The disc blended over the blue backdrop by a compositing manager: far
// greener than the backdrop.
bool disc_over_blue(unsigned long p) { return int((p >> 8) & 0xff) > 0x66 + 40; }

using testing_support::eventually;
using testing_support::run_program;
using testing_support::stop_program;

pid_t start_compositor() { return testing_support::start_program({"xcompmgr"}); }

}  // namespace

int main(int argc, char** argv) {
  const bool leaves = argc > 1 && std::string_view(argv[1]) == "compositor-leaves";
  // The halo's page draws through WebKit's compositing, as in the program.
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  auto app_or = platform::create_application(platform::Backend::linux_gtk);
  if (!app_or) {
    std::fprintf(stderr, "no real backend: %s\n", app_or.error().text().c_str());
    return 77;
  }
  std::shared_ptr<platform::Application> app = *app_or;
  X x;
  if (!x.ok()) return 77;
  auto services = platform::create_services(platform::Backend::linux_gtk, app);
  if (!services || !services->appshot_desktop) {
    std::fprintf(stderr, "FAILED: no appshot services\n");
    return 1;
  }
  run_program({"xdotool", "mousemove", std::to_string(kPointerX), std::to_string(kPointerY)});

  pid_t compositor = -1;
  std::atomic<int> outcome{-1};
  std::string why;
  auto finish = [&](int code, std::string text) {
    int expected = -1;
    if (outcome.compare_exchange_strong(expected, code)) {
      why = std::move(text);
      (void)app->request_exit(code);
    }
  };
  auto halo_state = std::make_shared<wendle::AgentHaloState>();
  halo_state->screen_watch = services->screen_watch;
  std::thread driver;
  const int code = app->run([&](const platform::RunEvent& event) {
    if (!std::holds_alternative<platform::ReadyEvent>(event)) return;
    platform::WindowDescription backdrop;
    backdrop.label = "backdrop";
    backdrop.title = "cut-backdrop";
    backdrop.position = platform::Point{0, 0};
    backdrop.size = platform::Size{double(x.width()), double(x.height())};
    backdrop.decorations = false;
    backdrop.focus = false;
    backdrop.background_color = platform::Color{0x33, 0x66, 0xcc, 255};
    if (!app->create_window(backdrop)) return finish(1, "no backdrop");
    driver = std::thread([&] {
      const int w = x.width(), h = x.height();
      // Far from the pointer: the backdrop must show there.
      const std::vector<std::pair<int, int>> away = {{20, 20}, {w - 20, h - 20}, {w / 2, 40}, {kPointerX + 80, kPointerY}};
      auto screen_is_clear = [&] {
        for (auto [px, py] : away) {
          if (!near_blue(x.pixel(px, py))) return false;
        }
        return true;
      };
      if (!eventually([&] { return near_blue(x.pixel(20, 20)) && near_blue(x.pixel(w - 20, h - 20)); })) {
        return finish(1, "the backdrop did not show");
      }
      if (leaves) {
        compositor = start_compositor();
        if (!eventually([&] { return services->appshot_desktop->overlay_transparency(); })) {
          return finish(1, "the compositing manager did not start");
        }
      }
      if (auto shown = wendle::agent_halo_show(app, halo_state); !shown) return finish(1, "halo: " + shown.error().text());
      auto ctx = std::make_shared<appshots::AppshotContext>();
      ctx->app = app;
      ctx->desktop = services->appshot_desktop;
      if (!appshots::ensure_appshot_overlay_window(ctx, 0, 0, w, h)) return finish(1, "no appshot overlay");
      if (auto overlay = app->window(appshots::kOverlayLabel)) (void)overlay->show();

      Window halo = 0, overlay = 0;
      if (!eventually([&] {
            halo = x.find("");
            overlay = x.find("Tolvane appshot");
            return x.viewable(halo) && x.viewable(overlay);
          })) {
        return finish(1, "the overlays did not show");
      }
      // The disc, cut around the pointer: the square that holds it, centred there.
      auto cut_at = [&](int px, int py) {
        const Cut c = x.cut(halo);
        const int r = int(wendle::kHaloPaintedRadius);
        return c.shaped && c.width <= 2 * r + 2 && c.height <= 2 * r + 2 && c.width >= 2 * r - 2 &&
               std::abs(c.x + c.width / 2 - px) <= 2 && std::abs(c.y + c.height / 2 - py) <= 2;
      };
      auto overlay_hidden = [&] {
        const Cut c = x.cut(overlay);
        return c.shaped && c.rectangles == 0;
      };
      auto all_cut = [&](int px, int py) { return cut_at(px, py) && overlay_hidden() && screen_is_clear(); };
      // Under a compositing manager the halo's window is only the disc's
      // square, moved with it, and its disc is painted; without one it
      // covers the screen again.
      auto follows_at = [&](int px, int py) {
        const auto g = x.geometry(halo);
        const int r = int(wendle::kHaloPaintedRadius);
        return g.size() == 4 && g[2] <= 2 * r && g[3] <= 2 * r && g[2] >= r && std::abs(g[0] + g[2] / 2 - px) <= 2 &&
               std::abs(g[1] + g[3] / 2 - py) <= 2 && disc_over_blue(x.pixel(px, py));
      };
      auto covers_screen = [&] { return x.geometry(halo) == std::vector<int>{0, 0, w, h}; };
      auto where = [&] {
        const auto g = x.geometry(halo);
        return g.size() == 4 ? fmt::format("{}x{}+{}+{}, pixel at its centre {:06x}", g[2], g[3], g[0], g[1],
                                           x.pixel(g[0] + g[2] / 2, g[1] + g[3] / 2))
                             : std::string("none");
      };

      if (leaves) {
        if (!eventually([&] { return !x.cut(halo).shaped && !x.cut(overlay).shaped; })) {
          return finish(1, "the overlays are cut under a compositing manager");
        }
        if (!eventually([&] { return follows_at(kPointerX, kPointerY); })) {
          return finish(1, "under a compositing manager the halo's window is not the disc at the pointer: " + where());
        }
        const int fx = kPointerX + 150, fy = kPointerY + 90;
        run_program({"xdotool", "mousemove", std::to_string(fx), std::to_string(fy)});
        // Nothing stays behind where it was.
        if (!eventually([&] { return follows_at(fx, fy) && near_blue(x.pixel(kPointerX, kPointerY)); })) {
          return finish(1, fmt::format("the halo's window did not follow the pointer: {}; where it was {:06x}", where(),
                                       x.pixel(kPointerX, kPointerY)));
        }
        run_program({"xdotool", "mousemove", std::to_string(kPointerX), std::to_string(kPointerY)});
        if (!eventually([&] { return follows_at(kPointerX, kPointerY); })) {
          return finish(1, "the halo's window did not come back with the pointer: " + where());
        }
        stop_program(compositor);
        if (!eventually(covers_screen)) {
          return finish(1, "without the compositing manager the halo's window does not cover the screen: " + where());
        }
        if (!eventually([&] { return all_cut(kPointerX, kPointerY); })) {
          return finish(1, fmt::format("after the compositing manager stopped the screen is not clear: halo cut {} "
                                       "{}x{}+{}+{}, overlay rectangles {}, pixel {:06x}",
                                       x.cut(halo).shaped, x.cut(halo).width, x.cut(halo).height, x.cut(halo).x,
                                       x.cut(halo).y, x.cut(overlay).rectangles, x.pixel(20, 20)));
        }
      } else if (!eventually([&] { return all_cut(kPointerX, kPointerY); })) {
        return finish(1, fmt::format("the screen is not clear: halo cut {} {}x{}+{}+{}, overlay rectangles {}, "
                                     "pixel {:06x}",
                                     x.cut(halo).shaped, x.cut(halo).width, x.cut(halo).height, x.cut(halo).x,
                                     x.cut(halo).y, x.cut(overlay).rectangles, x.pixel(20, 20)));
      }
      // The disc itself is painted where the pointer is: its green, not the
      // backdrop and not the black of an unpainted cut.
      if (!eventually([&] { return disc_green(x.pixel(kPointerX, kPointerY)); })) {
        return finish(1, fmt::format("the disc is not painted at the pointer: pixel {:06x}",
                                     x.pixel(kPointerX, kPointerY)));
      }
      // The cut follows the pointer.
      const int nx = w - 200, ny = h - 150;
      run_program({"xdotool", "mousemove", std::to_string(nx), std::to_string(ny)});
      if (!eventually([&] { return cut_at(nx, ny) && near_blue(x.pixel(kPointerX, kPointerY)); })) {
        return finish(1, "the cut did not follow the pointer");
      }
      if (!eventually([&] { return disc_green(x.pixel(nx, ny)); })) {
        return finish(1, fmt::format("the disc is not painted where the pointer went: pixel {:06x}", x.pixel(nx, ny)));
      }
      if (leaves) {
        compositor = start_compositor();
        if (!eventually([&] { return !x.cut(halo).shaped && !x.cut(overlay).shaped; })) {
          return finish(1, "the overlays stay cut when a compositing manager comes back");
        }
        // Its window may have been made anew for the compositing manager.
        if (!eventually([&] {
              halo = x.find("");
              return follows_at(nx, ny) && near_blue(x.pixel(kPointerX, kPointerY));
            })) {
          return finish(1, "with the compositing manager back the halo's window does not follow the disc: " + where());
        }
      }
      finish(0, leaves ? "overlays cut when the compositing manager left, whole when it came back"
                       : "overlays cut to what they paint; the screen stays clear");
    });
  });
  if (driver.joinable()) driver.join();
  // The halo's follow thread and the timers are the owner's: joined here.
  (void)core::workers().shutdown(std::chrono::seconds(30));
  stop_program(compositor);
  std::fprintf(stderr, "%s: %s\n", outcome.load() == 0 ? "ok" : "FAILED", why.c_str());
  return code == 0 && outcome.load() == 0 ? 0 : 1;
}
