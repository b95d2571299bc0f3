// Loads the overlay pages from the wendle scheme in a real web view:
// "served": pip.html runs its inline script, admitted by its hash, and calls
// pip_control; "tampered": a copy whose script changed after generation is
// blocked by the policy; "overlay": appshot-overlay.html runs its script and
// its window is refused every command. Exit 0 on the expected outcome, 1
// otherwise, 77 when no real backend is available.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "context/asset_protocol.h"
#include "context/shell_wiring.h"
#include "main/backend_select.h"

using namespace wendle;

namespace {

constexpr std::string_view kKey = "probe-invoke-key-0123456789";

// In every page, after the shell's bootstrap: a report of policy violations
// and a note once the page has loaded.
std::string probe_page_script() {
  return R"JS((function () {
  function call(command, args) { return window.__WENDLE_INTERNALS__.invoke(command, args); }
  document.addEventListener('securitypolicyviolation', function (e) {
    call('probe_violation', { directive: e.violatedDirective || e.effectiveDirective });
  });
  window.addEventListener('load', function () {
    call('probe_loaded', {
      controls: typeof window.__setControls, frame: typeof window.__setFrame,
      fly: typeof window.__appshotFlyGeom, start: typeof window.__appshotFlyStart
    });
  });
})();)JS";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "served";
  const bool tampered = mode == "tampered";
  const bool overlay = mode == "overlay";
  auto app_or = platform::create_application(platform::Backend::linux_gtk);
  if (!app_or) {
    std::fprintf(stderr, "no real backend: %s\n", app_or.error().text().c_str());
    // Skipped only where there is no display; with one, a missing backend
    // is a fault of the build.
    return std::getenv("DISPLAY") ? 1 : 77;
  }
  std::shared_ptr<platform::Application> app = *app_or;
  const Context context = build_context_or_exit();

  auto serve = make_asset_protocol_handler(context);
  auto handler = [serve, tampered](const platform::ProtocolRequest& request) {
    platform::ProtocolResponse r = serve(request);
    if (tampered && request.path == "/pip.html") {
      // One byte of the inline script changes; the policy keeps the old hash.
      const std::size_t at = r.body.find("\"use strict\";");
      if (at != std::string::npos) r.body.replace(at, 13, "\"use strict\" ;");
    }
    return r;
  };
  if (auto st = app->register_protocol(std::string(kAssetScheme), handler); !st) {
    std::fprintf(stderr, "register_protocol: %s\n", st.error().text().c_str());
    return 1;
  }
  app->add_page_script({page_ipc_bootstrap_script(kKey), platform::ScriptFrames::top});
  app->add_page_script({probe_page_script(), platform::ScriptFrames::top});

  std::atomic<int> outcome{-1};
  std::string violation;
  bool loaded_blocked = false;
  auto finish = [&](int code, const std::string& why) {
    int expected = -1;
    if (outcome.compare_exchange_strong(expected, code)) {
      std::fprintf(stderr, "%s: %s\n", code == 0 ? "ok" : "FAILED", why.c_str());
      (void)app->request_exit(code);
    }
  };

  app->set_ipc_handler(std::string(kKey), [&](platform::IpcRequest request, platform::IpcReply reply) {
    if (request.command == "probe_violation") {
      violation = std::get<0>(request.payload).value("directive", "");
      reply.resolve(nullptr);
      if (tampered && loaded_blocked) {
        if (violation.starts_with("script-src"))
          finish(0, "the changed inline script was blocked (" + violation + ")");
        else
          finish(1, "unexpected violation: " + violation);
      }
      return;
    }
    if (request.command == "probe_loaded") {
      const auto& p = std::get<0>(request.payload);
      reply.resolve(nullptr);
      if (overlay) {
        if (p.value("fly", "") != "function" || p.value("start", "") != "function") {
          finish(1, "the overlay's inline script did not run; violation: " + violation);
          return;
        }
        auto window = app->window("appshot-overlay");
        const std::string try_call =
            "window.__WENDLE_INTERNALS__.invoke('renderer_ready', {}).then("
            "function () { window.__WENDLE_INTERNALS__.invoke('probe_refused', {error: null}); },"
            "function (e) { window.__WENDLE_INTERNALS__.invoke('probe_refused', {error: String(e)}); });";
        if (!window || !window->evaluate_script(try_call)) finish(1, "could not drive the page");
        return;
      }
      const bool ran = p.value("controls", "") == "function" && p.value("frame", "") == "function";
      if (tampered) {
        // The violation report may come before or after the load.
        if (ran) {
          finish(1, "the changed inline script ran");
        } else if (violation.starts_with("script-src")) {
          finish(0, "the changed inline script was blocked (" + violation + ")");
        } else {
          loaded_blocked = true;
        }
        return;
      }
      if (!ran) {
        finish(1, "the inline script did not run; violation: " + violation);
        return;
      }
      auto window = app->window("computer-use-pip");
      const std::string drive =
          "window.__setControls({version: 1, scope: {conversationId: 'c', runId: 'r', agentId: 'a', "
          "surfaceSessionId: 's'}, surface: 'browser', state: 'running', availableControls: ['stop']});"
          "document.getElementById('stop').click();";
      if (!window || !window->evaluate_script(drive)) finish(1, "could not drive the page");
      return;
    }
    if (request.command == "probe_refused") {
      const auto& error = std::get<0>(request.payload)["error"];
      reply.resolve(nullptr);
      if (error == "Command renderer_ready not allowed by ACL")
        finish(0, "the overlay window was refused: " + error.get<std::string>());
      else
        finish(1, "the overlay window was not refused as expected: " + error.dump());
      return;
    }
    // Every other call goes through the grant check, as in the shell.
    auto granted = check_ipc_grant(context, request);
    if (!granted) {
      reply.reject(granted.error().text());
      if (!overlay) finish(1, granted.error().text());
      return;
    }
    reply.resolve(nullptr);
    if (request.command == "pip_control" && request.window_label == "computer-use-pip") {
      const auto& payload = std::get<0>(request.payload);
      if (payload.value("/payload/action"_json_pointer, "") == "stop")
        finish(0, "pip.html ran its inline script and called pip_control from " + request.origin);
      else
        finish(1, "unexpected payload " + payload.dump());
    }
  });

  // A guard against a page that never answers; the test's own time-out is the
  // outer limit.
  std::thread([&] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    finish(1, "no answer from the page within 30 s");
  }).detach();

  const int code = app->run([&](platform::RunEvent& event) {
    if (std::holds_alternative<platform::ReadyEvent>(event)) {
      platform::WindowDescription d;
      d.label = overlay ? "appshot-overlay" : "computer-use-pip";
      d.url = overlay ? "wendle://localhost/appshot-overlay.html" : "wendle://localhost/pip.html";
      d.size = overlay ? platform::Size{640, 400} : platform::Size{320, 220};
      d.transparent = true;
      d.decorations = false;
      if (auto w = app->create_window(d); !w) finish(1, "create_window: " + w.error().text());
    }
  });
  return outcome.load() == -1 ? 1 : code;
}
