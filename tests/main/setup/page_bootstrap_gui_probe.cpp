// The shell built on a real web view: window "main", loaded from the asset
// origin, finds the command API that the shell injects and signals
// "renderer-ready" through it, past the invoke key and the grant check, to
// the shell's page-event listeners. Exit 0 when the event arrives from
// window "main", 1 otherwise, 77 when no real backend is available.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "main/main_window.h"
#include "main/shell_entry.h"
#include "main/backend_select.h"

using namespace wendle;
namespace fs = std::filesystem;

int main() {
  std::string pattern = (fs::temp_directory_path() / "wendle-bootstrap-probe-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  for (const char* name : {"HOME", "KEELWORK_DATA_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    fs::create_directories(root / name);
    ::setenv(name, (root / name).c_str(), 1);
  }

  auto app_or = platform::create_application(platform::Backend::linux_gtk);
  if (!app_or) {
    std::fprintf(stderr, "no real backend: %s\n", app_or.error().text().c_str());
    // Skipped only where there is no display; with one, a missing backend
    // is a fault of the build.
    return std::getenv("DISPLAY") ? 1 : 77;
  }
  std::shared_ptr<platform::Application> app = *app_or;
  auto shell = prepare_desktop_shell();
  if (!shell) return 1;
  auto context = std::make_shared<const Context>(build_context_or_exit());
  // No desktop services: the probe needs only the web views and the IPC entry.
  if (auto built = build_desktop_shell(*shell, app, context, platform::Services{}, {{}, root.string()}); !built) {
    std::fprintf(stderr, "build: %s\n", built.error().text().c_str());
    return 1;
  }

  std::atomic<int> outcome{-1};
  auto finish = [&](int code, const std::string& why) {
    int expected = -1;
    if (outcome.compare_exchange_strong(expected, code)) {
      std::fprintf(stderr, "%s: %s\n", code == 0 ? "ok" : "FAILED", why.c_str());
      (void)app->request_exit(code);
    }
  };
  app->listen(std::string(kRendererReadyEvent), [&](const platform::PageEvent& event) {
    if (event.window_label == "main" && event.payload == nlohmann::json{{"probe", 1}})
      finish(0, "renderer-ready arrived from window main");
    else
      finish(1, "unexpected event from " + event.window_label + ": " + event.payload.dump());
  });

  // The page may not have loaded yet when a try runs; the API call is tried
  // until the event arrives.
  const std::string signal =
      "window.__WENDLE_INTERNALS__ && window.__WENDLE_INTERNALS__.emit('renderer-ready', {probe: 1});";
  // Joined before main's locals go: it uses them until it sees `done`.
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    for (int i = 0; i < 100 && outcome.load() == -1 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      (void)app->post_to_main([&] {
        if (auto main = app->window("main")) (void)main->evaluate_script(signal);
      });
    }
    if (!done.load()) finish(1, "no event from the page within 20 s");
  });

  const int code = app->run([&](platform::RunEvent& event) {
    if (!std::holds_alternative<platform::ReadyEvent>(event)) return;
    auto main = app->window("main");
    if (!main) {
      finish(1, "window main was not created");
      return;
    }
    (void)main->show();
    if (auto st = main->navigate("wendle://localhost/pip.html"); !st) finish(1, "navigate: " + st.error().text());
  });
  done = true;
  signaller.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return outcome.load() == -1 ? 1 : code;
}
