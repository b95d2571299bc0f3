// The real backend's application and the life of its loop: GTK set up on
// the main thread, tasks posted there, the hooks run as the loop ends, the
// native objects released with it, and a restart.
#include "platform/linux/linux_application.h"

#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/boot_trace.h"
#include "core/env.h"
#include "core/file_replace.h"
#include "platform/main_thread_check.h"

namespace platform::linux_gtk {

LinuxApplication::LinuxApplication() : posted_(linux_gtk::MainLoopQueue::create()) {}

core::Result<std::shared_ptr<LinuxApplication>> LinuxApplication::create() {
  // The web processes, which WebKit starts with this process's environment,
  // paint the layers of a page drawn with compositing (the transparent
  // overlays; the other windows are drawn without it) on the processor, and
  // composite them as before. Painted through Skia on the software GL
  // renderer, the hidden appshot overlay's web process kept about 100 MiB
  // more at 1920 x 1080 (in use, not memory its heaps had kept), and its
  // card took longer to be ready. A value the user set stands; the programs
  // the shell starts do not get it.
  core::env_set_own_default("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
  core::boot_trace("gtk-init");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return core::fail("cannot open display {}: GTK could not be initialised",
                      display && *display ? display : "(DISPLAY is not set)");
  }
  core::boot_trace("gtk-initialised");
  linux_gtk::mark_current_thread_as_main();
  auto app = std::shared_ptr<LinuxApplication>(new LinuxApplication());
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n > 0) {
    exe.resize(static_cast<std::size_t>(n));
    app->executable_ = std::move(exe);
  }
  app->watch_compositing();
  return app;
}

LinuxApplication::~LinuxApplication() {
  // Normally gone with the loop. GTK may be called on the main thread only:
  // a last reference dropped elsewhere leaves them to the process's end.
  if (on_main_thread()) destroy_native_objects();
}

void LinuxApplication::destroy_native_objects() {
  tearing_down_ = true;
  if (composited_handler_ != 0) {
    if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handler_disconnect(screen, composited_handler_);
    composited_handler_ = 0;
  }
  auto windows = std::move(windows_);
  window_order_.clear();
  for (auto& [label, entry] : windows) gtk_widget_destroy(entry->window);
  windows.clear();
  if (context_ != nullptr) g_object_unref(context_);
  context_ = nullptr;
}

void LinuxApplication::at_loop_end(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  loop_end_hooks_.push_back(std::move(hook));
}

void LinuxApplication::at_loop_quit(std::function<void()> hook) {
  std::lock_guard lock(hooks_mutex_);
  loop_quit_hooks_.push_back(std::move(hook));
}

void LinuxApplication::after_loop() {
  posted_->close();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks.swap(loop_end_hooks_);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
  hooks.clear();
  destroy_native_objects();
}

bool LinuxApplication::on_main_thread() const { return linux_gtk::on_main_thread(); }

core::Status LinuxApplication::post_to_main(std::function<void()> task) {
  if (loop_state() == LoopState::ended) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
  return posted_->post(std::move(task));
}

void LinuxApplication::run_loop() { gtk_main(); }

void LinuxApplication::quit_loop() {
  gtk_main_quit();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks.swap(loop_quit_hooks_);
  }
  for (auto& hook : hooks) hook();
}

void LinuxApplication::end_as_terminated() {
  if (loop_state() == LoopState::running) quit_loop();
}

void LinuxApplication::restart_process() {
  // A command line is at most the system's argument limit (2 MB here).
  const std::string cmdline = core::read_regular_file("/proc/self/cmdline", 4u << 20).value_or("");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    const auto end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const std::string program = executable_.empty() ? std::string("/proc/self/exe") : executable_;
  // The environment the program was given, without what it set for itself.
  std::vector<std::string> env_store = core::EnvBlock::inherit().entries();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    fmt::print(stderr, "restart failed: could not start the program again\n");
  }
}

// Made when a protocol or a web view first needs it, not with the
// application: WebKit sets up EGL here, which takes a large part of the
// start-up, and the program starts its web server before that. Not made
// again once the native objects are gone.
WebKitWebContext* LinuxApplication::web_context() {
  if (context_ == nullptr && !tearing_down_) {
    core::boot_trace("webkit-context-creating");
    context_ = webkit_web_context_new();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    core::boot_trace("webkit-context-created");
    watch_downloads(context_);
  }
  return context_;
}

void LinuxApplication::dispatch_menu_item(const std::string& id) {
  WENDLE_ASSERT_MAIN_THREAD(linux_gtk::on_main_thread());
  RunEvent event = MenuItemEvent{id};
  dispatch_run_event(event);
}

}  // namespace platform::linux_gtk
