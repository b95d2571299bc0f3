/*
 * Builds the list of update commands a page can call and connects them to the updater, the
 * compile-cache warm-up and the running shell. update_commands makes one UpdateWiring, shared by
 * the handlers that need it, which keeps the program's path and the install flag. Each check or
 * install takes its hooks from there, and the hooks make an updater through make_shell_updater
 * when they are called. The path has to be read before an install moves the bundle. A test source
 * kept under a mutex can change the settings each time an updater is built.
 */
#include "updater/commands.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/workers.h"
#include "platform/services.h"
#include "quit_guard/quit_coordinator.h"
#include "updater/bundle_archive.h"
#include "updater/compile_warmup.h"
#include "updater/release_page.h"
#include "updater/update_flow.h"
#include "updater/version_rules.h"

namespace wendle {

namespace {

namespace fs = std::filesystem;

// Linux keeps this link pointing at the running file even after a rename, so once an install has
// swapped the bundles it no longer gives the installed path. That is why the result is recorded
// early and passed around.
std::optional<fs::path> current_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::nullopt : std::optional<fs::path>(exe);
}

// Turns /opt/Demo.app/Contents/MacOS/demo into /opt/Demo.app/Contents/Resources. A program outside
// such a bundle has no resource folder.
std::optional<fs::path> resource_dir_of(const std::optional<fs::path>& exe) {
  if (!exe || exe->string().find(".app/Contents/MacOS/") == std::string::npos) return std::nullopt;
  return exe->parent_path().parent_path() / "Resources";
}

std::mutex test_source_mutex;
// Callers must hold test_source_mutex while they use the returned reference.
UpdaterTestSource& test_source() {
  static UpdaterTestSource source;
  return source;
}

// Returns a copy, so the callbacks in it run after the lock is released and may take their time or
// set a new source.
UpdaterTestSource current_test_source() {
  std::lock_guard lock(test_source_mutex);
  return test_source();
}

// What the updater is built from: the Context's settings, adjusted only in a
// program built for the tests.
struct UpdaterSource {
  UpdaterSettings settings;
  std::optional<fs::path> ca_file;
};

// The test callback gets both fields by reference and may change either. Without one, the
// Context's settings go through unchanged and ca_file stays empty.
UpdaterSource updater_source(const Context& context) {
  UpdaterSource source{context.config.updater(), std::nullopt};
  if (auto test = current_test_source(); test.apply) test.apply(source.settings, source.ca_file);
  return source;
}

// State that outlives a single command call. The handlers hold it through a shared_ptr, and each
// set of hooks copies the pointer to the flag, so that separate calls see the same
// install_running.
struct UpdateWiring {
  std::optional<fs::path> executable;  // as recorded at start-up
  // One install at a time for the shell's whole run.
  std::shared_ptr<std::atomic<bool>> install_running = std::make_shared<std::atomic<bool>>(false);

  // The path is copied into the callbacks, so the options do not depend on this object's lifetime.
  // Fields not set here keep their defaults, among them the 20 second limit.
  updater::WarmupOptions warmup() const {
    updater::WarmupOptions o;
    o.executable = [exe = executable] { return exe; };
    o.resource_dir = [exe = executable] { return resource_dir_of(exe); };
    return o;
  }

  updater::UpdateFlowHooks hooks(std::shared_ptr<const Context> context, std::shared_ptr<const UpdateShell> shell) const {
    updater::UpdateFlowHooks h;
    h.install_running = install_running;
    h.make_updater = [context, exe = executable]() { return make_shell_updater(*context, exe); };
    h.cloud_check = [](std::string_view version) { return updater::check_cloud_update(version); };
    h.warm_up = [w = warmup()] { updater::warm_compile_cache(w); };
    // The application is looked up when the restart is asked for, not when the hooks are built,
    // because it may be set later or be gone by then.
    h.request_restart = [shell = std::move(shell)]() -> core::Status {
      auto app = shell->application ? shell->application() : nullptr;
      if (!app) return core::fail("the application is gone");
      return app->request_restart();
    };
    return h;
  }
};

// After a failed install the shell goes on as before: a server stopped for
// the update is started again, and quitting asks the guard again.
void recover_after_failed_install(QuitCoordinator& coordinator, std::shared_ptr<const UpdateShell> shell) {
  // The exchange clears the flag and tells whether it was set, so only one caller goes on to
  // reload. If it was not set, there is nothing to undo.
  if (!coordinator.update_shutdown.exchange(false, std::memory_order_acq_rel)) return;
  if (!shell->reload_main_window) return;
  // Reloading may have to bring up the web server, so it runs on a worker and the failed command
  // can answer at once.
  auto started = core::workers().start("reload-main", [shell = std::move(shell)] { shell->reload_main_window(); });
  if (!started) std::cerr << started.error() << '\n';
}

// Programs built for the tests only: a test that cannot reach the page's
// command API (its port lies outside the granted range) asks for one install
// as soon as the setup sequence has run (the loop runs earlier, while the
// server boots, but a page can ask only once it is loaded), exactly as the
// command would run it.
void install_on_start_for_tests(std::shared_ptr<UpdateWiring> wiring, std::weak_ptr<const StateRegistry> states) {
  const auto test = current_test_source();
  if (!test.install_on_start || !test.install_on_start()) return;
  (void)core::workers().start("install-on-start", [wiring, states = std::move(states)] {
    // Shared with the posted callback, which may still run after this worker has given up at the
    // deadline.
    std::shared_ptr<std::atomic<bool>> loop_ran = std::make_shared<std::atomic<bool>>(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool posted = false;
    std::shared_ptr<UpdateShell> shell;
    while (!loop_ran->load() && std::chrono::steady_clock::now() < deadline) {
      auto found = states.lock();
      if (!shell && found) shell = found->get<UpdateShell>();
      // The settled flag is published after the application is set, so it
      // is read first: the application is filled in on the main thread.
      if (!posted && shell && shell->setup_settled && shell->setup_settled()) {
        if (auto app = shell->application ? shell->application() : nullptr) {
          posted = app->post_to_main([loop_ran] { *loop_ran = true; }).has_value();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto found = states.lock();
    auto context = found ? found->get<Context>() : nullptr;
    // The registry is held weakly and may be gone by now. In that case, or when the main loop
    // never ran the callback, the install is dropped without a message.
    if (!loop_ran->load() || !context || !shell) return;
    if (auto installed = updater::install_update(wiring->hooks(context, shell)); !installed)
      std::cerr << "test install: " << installed.error() << '\n';
  });
}

}  // namespace

void set_updater_test_source(UpdaterTestSource source) {
  std::lock_guard lock(test_source_mutex);
  test_source() = std::move(source);
}

core::Result<updater::Updater> make_shell_updater(const Context& context,
                                                 std::optional<std::filesystem::path> executable) {
  const UpdaterSource source = updater_source(context);
  updater::UpdaterOptions options;
  options.current_version = context.config.version;
  options.ca_file = source.ca_file;
  // An unknown path does not fail the build of the updater. The error comes when bundle_dir is
  // called, so an updater can be made without a bundle.
  options.bundle_dir = [exe = std::move(executable)]() -> core::Result<fs::path> {
    if (!exe) return core::fail("the program's own path is unknown");
    return updater::bundle_dir_of_executable(*exe);
  };
  return updater::Updater::build(source.settings, std::move(options));
}

std::optional<std::filesystem::path> shell_executable_path() { return current_executable(); }

// Does nothing when the program runs outside a bundle, as there is no folder to look beside.
void remove_update_leftovers_in_background() {
  const auto exe = current_executable();
  if (!exe) return;
  auto bundle = updater::bundle_dir_of_executable(*exe);
  if (!bundle) return;
  // A large bundle takes a while to remove; the start does not wait for it.
  (void)core::workers().start("leftover-removal", [bundle = *bundle] {
    if (const auto removed = updater::remove_install_leftovers(bundle); removed > 0)
      std::cerr << "[updater] removed " << removed << " unpack folder(s) left by an interrupted install\n";
  });
}

CommandList update_commands(std::weak_ptr<const StateRegistry> states) {
  return update_commands(std::move(states), current_executable());
}

namespace {

struct UpdateUrlArgs {
  std::string url;
  static auto json_record() { return core::record<UpdateUrlArgs>("UpdateUrlArgs", core::field("url", &UpdateUrlArgs::url)); }
};

// The URL is validated before either way of opening it is tried. Success is answered with a JSON
// null.
core::Result<core::JsonValue> open_update_url(const platform::Services& services, const std::string& url) {
  WENDLE_TRY(updater::validate_update_url(url));
  if (services.opens_urls_with_open_program) {
    WENDLE_TRY(updater::open_update_url_with_open_program(url));
    return core::JsonValue(nullptr);
  }
  if (!services.opener) return core::fail("Failed to open update URL: no opener");
  if (auto opened = services.opener->open(url); !opened) return core::fail("Failed to open update URL: {}", opened.error());
  return core::JsonValue(nullptr);
}

}  // namespace

// Each handler's uses<...> list names the state types that its call.state reads, so the two must
// be changed together. The handlers capture the wiring by shared_ptr, which keeps it alive as long
// as the list or a running call needs it.
CommandList update_commands(std::weak_ptr<const StateRegistry> states, std::optional<std::filesystem::path> executable) {
  auto wiring = std::make_shared<UpdateWiring>();
  wiring->executable = std::move(executable);
  CommandList list;

  list.push_back(command("get_app_version", kRunInline, [](CommandCall& call) -> core::Result<core::JsonValue> {
                   return core::JsonValue(call.state<Context>()->config.version);
                 }).uses<Context>());

  list.push_back(command("check_for_update", kRunAsync, [wiring](CommandCall& call) -> core::Result<core::JsonValue> {
                   auto context = call.state<Context>();
                   return updater::check_for_update(context->config.version,
                                                    wiring->hooks(context, call.state<UpdateShell>()))
                       .to_json();
                 }).uses<Context, UpdateShell>());

  list.push_back(command("install_update", kRunAsync, [wiring](CommandCall& call) -> core::Result<core::JsonValue> {
                   auto shell = call.state<UpdateShell>();
                   if (auto installed = updater::install_update(wiring->hooks(call.state<Context>(), shell));
                       !installed) {
                     // A busy error goes straight back. Recovery would clear update_shutdown and
                     // reload the window while the other install is still at work.
                     if (!installed.error().is(core::ErrorKind::busy)) {
                       recover_after_failed_install(*call.state<QuitCoordinator>(), shell);
                     }
                     return std::unexpected(installed.error());
                   }
                   // The process restarts; the page's call is never answered.
                   while (core::sleep_unless_stopped(core::real_clock(), std::chrono::hours(1))) {
                   }
                   // Reached only once sleep_unless_stopped returns false; until then the loop
                   // above sleeps an hour at a time.
                   return core::fail("the shell is restarting");
                 }).uses<Context, UpdateShell, QuitCoordinator>());

  list.push_back(command<UpdateUrlArgs>("open_update_url", kRunInline,
                                        [](CommandCall& call, const UpdateUrlArgs& a) {
                                          return open_update_url(*call.state<platform::Services>(), a.url);
                                        })
                     .uses<platform::Services>());

  // Runs inline, and warm_compile_cache returns only when its child has ended, so the call can
  // take up to about the warm-up limit.
  list.push_back(command("warm_compile_cache_after_install", kRunInline, [wiring](CommandCall&) -> core::Result<core::JsonValue> {
    updater::warm_compile_cache(wiring->warmup());
    return core::JsonValue(nullptr);
  }));
  // Comes last because it takes over states; it shares the wiring, and so the install flag, with
  // the commands.
  install_on_start_for_tests(wiring, std::move(states));
  return list;
}

}  // namespace wendle
