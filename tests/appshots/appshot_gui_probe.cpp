// The appshot path on a virtual display with the real Linux backend: another
// program's window holds the input focus, both Super keys are pressed with
// xdotool, and exactly one capture of that window follows; its PNG has the
// window's size, and with a compositing manager the shot flies over the
// overlay page, whose window goes once the shot has landed; on a desktop
// drawn at twice the scale the events give the window's frame in points. Prints "ok: ..." and exits 0, or "FAILED: ...".
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appshots/capture_flow.h"
#include "appshots/hotkey.h"
#include "appshots/overlay.h"
#include "context/asset_protocol.h"
#include "context/shell_wiring.h"
#include "core/runner.h"
#include "main/backend_select.h"

using namespace wendle;

namespace {

constexpr std::string_view kKey = "appshot-probe-key-0123456789";

// Window "main" hands every appshots event back to the probe.
std::string probe_page_script() {
  return R"JS((function () {
  var names = ['appshots:capture_starting', 'appshots:image_ready', 'appshots:handoff', 'appshots:text_ready',
               'appshots:capture_ready', 'appshots:error'];
  names.forEach(function (name) {
    window.__WENDLE_IPC__.listen(name, function (payload) {
      window.__WENDLE_INTERNALS__.invoke('probe_event', { name: name, payload: payload });
    });
  });
  window.addEventListener('load', function () { window.__WENDLE_INTERNALS__.invoke('probe_ready', {}); });
})();)JS";
}

std::string run(std::vector<std::string> args) {
  const std::string program = args.front();
  args.erase(args.begin());
  auto out = core::run_command_with_timeout(program, args, 60);
  return out ? *out : "<" + out.error().text() + ">";
}

}  // namespace

int main(int argc, char** argv) {
  // "composited": a compositing manager runs and the shot flies in;
  // "plain": bare X11, where the overlay cannot be transparent and the shot
  // is handed over directly.
  // "covered": bare X11, and another window lies over part of the target:
  // its pixels are not to be had, and the request ends with one error.
  // "scaled": as "composited", on a desktop drawn at GDK_SCALE=2: the X
  // server counts the window in pixels, the events and the fly-in get it in
  // points, and the PNG keeps every pixel.
  const bool scaled = argc > 1 && std::string_view(argv[1]) == "scaled";
  const bool composited = scaled || (argc > 1 && std::string_view(argv[1]) == "composited");
  const bool covered = argc > 1 && std::string_view(argv[1]) == "covered";
  // "minimised": under openbox the target program's only window is
  // minimised, and a capture of that program says so (it is still open).
  const bool minimised = argc > 1 && std::string_view(argv[1]) == "minimised";
  auto app_or = platform::create_application(platform::Backend::linux_gtk);
  if (!app_or) {
    std::fprintf(stderr, "no real backend: %s\n", app_or.error().text().c_str());
    return 77;
  }
  std::shared_ptr<platform::Application> app = *app_or;
  const Context context = build_context_or_exit();
  (void)app->register_protocol(std::string(kAssetScheme), make_asset_protocol_handler(context));
  app->add_page_script({page_ipc_bootstrap_script(kKey), platform::ScriptFrames::top});
  app->add_page_script({probe_page_script(), platform::ScriptFrames::top});
  auto services = platform::create_services(platform::Backend::linux_gtk, app);
  if (!services || !services->appshot_desktop || !services->appshot_hotkey) {
    std::fprintf(stderr, "FAILED: no appshot services\n");
    return 1;
  }

  pid_t compositor = -1;
  if (composited) {
    compositor = ::fork();
    if (compositor == 0) {
      ::execlp("xcompmgr", "xcompmgr", nullptr);
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!services->appshot_desktop->overlay_transparency() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!services->appshot_desktop->overlay_transparency()) {
      std::fprintf(stderr, "FAILED: the compositing manager did not start\n");
      return 1;
    }
  }

  pid_t wm = -1;
  if (minimised) {
    if (!core::run_command_with_timeout("sh", {"-c", "command -v openbox"}, 30)) {
      std::fprintf(stderr, "skipped: openbox is not installed\n");
      return 77;
    }
    wm = ::fork();
    if (wm == 0) {
      ::execlp("openbox", "openbox", "--sm-disable", nullptr);
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The target: another program's window, focused.
  const pid_t target = ::fork();
  if (target == 0) {
    // Without a border: the window's own area starts where it was placed.
    ::execlp("xmessage", "xmessage", "-bw", "0", "-geometry", scaled ? "1200x800+200+150" : "320x200+40+60",
             "Quarterly report ready", nullptr);
    ::_exit(127);
  }
  const std::string target_id = run({"xdotool", "search", "--sync", "--class", "Xmessage"});
  run({"xdotool", "windowfocus", "--sync", target_id});
  if (minimised) {
    // xmessage names no process of its own; the window says which it is.
    run({"xprop", "-id", target_id, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID", std::to_string(target)});
    run({"xdotool", "windowminimize", "--sync", target_id});
  }
  pid_t cover = -1;
  if (covered) {
    // Mapped after the target, so above it (no window manager restacks).
    cover = ::fork();
    if (cover == 0) {
      ::execlp("xmessage", "xmessage", "-geometry", "200x120+200+150", "Covering note", nullptr);
      ::_exit(127);
    }
    std::string both;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      both = run({"xdotool", "search", "--onlyvisible", "--class", "Xmessage"});
      if (std::count(both.begin(), both.end(), '\n') >= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (std::count(both.begin(), both.end(), '\n') < 1) {
      std::fprintf(stderr, "FAILED: the covering window did not show: %s\n", both.c_str());
      return 1;
    }
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> lines;
  std::atomic<int> outcome{-1};
  std::atomic<bool> main_ready{false};
  std::string why;
  auto finish = [&](int code, std::string text) {
    int expected = -1;
    if (outcome.compare_exchange_strong(expected, code)) {
      why = std::move(text);
      (void)app->request_exit(code);
    }
  };
  app->set_ipc_handler(std::string(kKey), [&](platform::IpcRequest request, platform::IpcReply reply) {
    reply.resolve(nullptr);
    if (request.command == "probe_ready" && request.window_label == "main") main_ready.store(true);
    // Every page of the shell gets the events; count those of window "main".
    if (request.command != "probe_event" || request.window_label != "main") return;
    const auto& p = std::get<0>(request.payload);
    std::lock_guard lock(mutex);
    events.emplace_back(p["name"].get<std::string>(), nlohmann::json::parse(p["payload"].dump())["payload"]);
  });

  auto state = std::make_shared<AppshotsState>();
  state->report_composer_slot({20, 500, 300, 40});
  auto ctx = std::make_shared<appshots::AppshotContext>();
  ctx->app = app;
  ctx->desktop = services->appshot_desktop;
  ctx->state = state;
  ctx->log = [&](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::lock_guard lock(mutex);
    lines.push_back(line);
  };
  appshots::HotkeyEnv env;
  env.capture = ctx;
  env.tap = services->appshot_hotkey;
  env.append_record = [](const nlohmann::json&) {};

  std::thread driver;
  const int code = app->run([&](const platform::RunEvent& event) {
    if (!std::holds_alternative<platform::ReadyEvent>(event)) return;
    platform::WindowDescription main;
    main.label = "main";
    main.url = "wendle://localhost/index.html";
    main.position = platform::Point{500, 300};
    main.size = platform::Size{400, 300};
    main.focus = false;
    if (!app->create_window(main)) return finish(1, "no main window");
    if (auto st = appshots::install_appshot_hotkey_tap(env); !st) return finish(1, "hotkey: " + st.error().text());
    driver = std::thread([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (!main_ready.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      auto press = [&] {
        run({"xdotool", "windowfocus", "--sync", target_id});
        run({"xdotool", "keydown", "Super_L", "keydown", "Super_R", "keydown", "Shift_L", "keyup", "Shift_L", "keyup",
             "Super_R", "keyup", "Super_L"});
      };
      auto logged = [&](std::string_view text) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines) if (l.find(text) != std::string::npos) return true;
        return false;
      };
      if (minimised) {
        appshots::capture_appshot(ctx, target, std::string("xmessage"));
      } else {
        press();
      }
      if (covered || minimised) {
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto count = [&](std::string_view name) {
          std::lock_guard lock(mutex);
          int n = 0;
          for (const auto& e : events) n += e.first == name;
          return n;
        };
        while (count("appshots:error") == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // a later event would show by now
        std::lock_guard lock(mutex);
        std::string seen;
        nlohmann::json error;
        for (const auto& e : events) {
          seen += e.first + " " + e.second.dump() + "\n";
          if (e.first == "appshots:error") error = e.second;
        }
        int errors = 0, images = 0;
        for (const auto& e : events) {
          errors += e.first == "appshots:error";
          images += e.first == "appshots:image_ready" || e.first == "appshots:handoff";
        }
        if (errors != 1 || images != 0 || error["code"] != "capture_failed") {
          return finish(1, std::string(minimised ? "a minimised" : "a covered") + " window was not refused:\n" + seen);
        }
        if (minimised && error["message"].get<std::string>().find("minimised") == std::string::npos) {
          return finish(1, "the refusal does not say the window is minimised:\n" + seen);
        }
        return finish(0, std::string(minimised ? "a minimised" : "a covered") + " window ends in capture_failed: " +
                             error["message"].get<std::string>());
      }
      if (composited) {
        // The first shot also builds the overlay; on a busy machine its page
        // may miss the 2 s wait and that shot is handed over directly. The
        // second shot flies over the loaded page.
        auto handed_over = [&] {
          std::lock_guard lock(mutex);
          for (const auto& e : events) if (e.first == "appshots:handoff") return true;
          return false;
        };
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(logged("常驻窗页面就绪") && handed_over()) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        {
          std::lock_guard lock(mutex);
          events.clear();
          lines.clear();
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        press();
      }
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      bool complete = false;
      while (!complete && std::chrono::steady_clock::now() < deadline && outcome.load() < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(mutex);
        bool handoff = false, ready = false;
        for (const auto& e : events) {
          handoff |= e.first == "appshots:handoff";
          ready |= e.first == "appshots:capture_ready";
        }
        complete = handoff && ready;
      }
      if (!complete) return finish(1, "no complete capture");
      std::this_thread::sleep_for(std::chrono::seconds(2));  // a second capture would show by now
      std::lock_guard lock(mutex);
      int starts = 0;
      nlohmann::json image;
      for (const auto& e : events) {
        starts += e.first == "appshots:capture_starting";
        if (e.first == "appshots:image_ready") image = e.second;
      }
      if (starts != 1) return finish(1, "captures started: " + std::to_string(starts));
      if (!image.is_object() || !image["screenshotPath"].is_string()) {
        std::string seen;
        for (const auto& e : events) seen += e.first + " " + e.second.dump() + "\n";
        return finish(1, "no image_ready event:\n" + seen);
      }
      const auto& frame = image["windowFrame"];
      int w = 0, h = 0;
      gdk_pixbuf_get_file_info(image["screenshotPath"].get<std::string>().c_str(), &w, &h);
      const int scale = scaled ? 2 : 1;
      if (w != scale * frame["width"].get<double>() || h != scale * frame["height"].get<double>() || w < 100) {
        return finish(1, "PNG " + std::to_string(w) + "x" + std::to_string(h) + " for frame " + frame.dump());
      }
      if (scaled) {
        // Without a window manager the window lies where it asked to, in
        // pixels: (200, 150), 1200 x 800.
        const auto points = nlohmann::json::parse(R"({"x":100.0,"y":75.0,"width":600.0,"height":400.0})");
        if (frame != points) return finish(1, "windowFrame " + frame.dump() + ", not " + points.dump());
      }
      auto has = [&](const std::string& text) {
        for (const auto& l : lines) if (l.find(text) != std::string::npos) return true;
        return false;
      };
      if (!composited) {
        if (app->window(appshots::kOverlayLabel)) return finish(1, "an overlay window without compositing");
        if (!has("fly-in skipped")) return finish(1, "the fly-in was not skipped");
        return finish(0, fmt::format("one capture {} of {}x{}, handed over directly", image["requestId"].get<std::string>(), w, h));
      }
      if (!has("起飞 rid=" + image["requestId"].get<std::string>())) return finish(1, "the shot did not fly in over the overlay page");
      // The card's quick copy is the same picture: a JPEG of the PNG's size
      // (the window keeps its own pixels under window "main" here).
      {
        auto located = ctx->desktop->locate_front_window(target);
        if (!located || !*located) return finish(1, "the window is not found again");
        const std::string again = fmt::format("/tmp/appshot-probe-card-{}.png", ::getpid());
        auto picture = ctx->desktop->capture_window(**located, again);
        ::unlink(again.c_str());
        if (!picture) return finish(1, "a second capture failed: " + picture.error().text());
        const std::string& jpeg = picture->card_jpeg;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
        const bool read = loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(jpeg.data()),
                                                            jpeg.size(), nullptr) &&
                          gdk_pixbuf_loader_close(loader, nullptr);
        GdkPixbuf* card = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
        const int cw = card ? gdk_pixbuf_get_width(card) : 0, ch = card ? gdk_pixbuf_get_height(card) : 0;
        if (loader) g_object_unref(loader);
        if (cw != w || ch != h) {
          return finish(1, fmt::format("the card's copy is {}x{} ({} bytes) for a PNG of {}x{}", cw, ch, jpeg.size(), w, h));
        }
      }
      // Its shot has landed: the overlay has nothing to show and leaves the
      // screen, kept for the next shot (what it looks like while a shot
      // flies, the overlay screen probe shows).
      const bool gone = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (run({"xdotool", "search", "--onlyvisible", "--name", "Tolvane appshot"}).find('<') ==
               std::string::npos) {
          if (std::chrono::steady_clock::now() > until) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
      }();
      if (!gone) return finish(1, "the overlay stays on the screen after its fly-in");
      if (!app->window(appshots::kOverlayLabel)) return finish(1, "the overlay was not kept for the next shot");
      finish(0, fmt::format("one capture {} of {}x{}, flown over the overlay, which then left the screen",
                            image["requestId"].get<std::string>(), w, h));
    });
  });
  if (driver.joinable()) driver.join();
  ::kill(target, SIGTERM);
  ::waitpid(target, nullptr, 0);
  if (cover > 0) {
    ::kill(cover, SIGTERM);
    ::waitpid(cover, nullptr, 0);
  }
  for (pid_t helper : {compositor, wm}) {
    if (helper <= 0) continue;
    ::kill(helper, SIGTERM);
    ::waitpid(helper, nullptr, 0);
  }
  std::fprintf(stderr, "%s: %s\n", outcome.load() == 0 ? "ok" : "FAILED", why.c_str());
  return code == 0 && outcome.load() == 0 ? 0 : 1;
}
