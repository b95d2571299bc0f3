#pragma once
// The real backend: GTK 3 windows, each holding one WebKitGTK web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/serial_worker.h"
#include "platform/linux/main_thread.h"
#include "platform/shared/application_base.h"

namespace platform::linux_gtk {

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Owned by the view.
  WebKitUserContentManager* scripts = nullptr;
  bool ignore_mouse = false;
  bool iconified = false;
  // GTK can set "keep above" but not read it back without a window manager.
  bool always_on_top = false;
  // A transparent window, what its page paints (none: all of it), and
  // whether it was asked to show: without a compositing manager it may have
  // to stay hidden until one comes.
  bool transparent = false;
  std::optional<std::vector<Rect>> painted;
  bool wants_visible = false;
  // Its page's process was ended on purpose: nothing to draw until a reload.
  bool page_released = false;
  // The drawing mode changed while it was hidden: its page is loaded again
  // in the new mode when it is next shown, into the window made anew then.
  bool reload_when_shown = false;
  // A compositing manager came while it was shown: it is off the screen
  // until its page, loaded again in the new mode, has loaded; until then its
  // old pixels, drawn on black and now shown whole, would cover the screen.
  bool hidden_until_loaded = false;
  PageLoadHandler on_page_load;
};

class LinuxApplication final : public shared::ApplicationBase {
 public:
  // GTK is set up on the calling thread, which becomes the main thread.
  static core::Result<std::shared_ptr<LinuxApplication>> create();
  ~LinuxApplication() override;

  std::string_view backend_name() const override { return "linux"; }
  bool on_main_thread() const override;
  core::Status post_to_main(std::function<void()> task) override;
  core::Result<std::shared_ptr<Window>> create_window(const WindowDescription& description) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  core::Status set_default_window_icon(const std::vector<std::filesystem::path>& png_files) override;
  core::Result<std::vector<Monitor>> monitors() override;
  core::Result<Point> pointer_position() override;
  core::Status emit(std::string_view event, const core::JsonValue& payload) override;
  core::Status emit_to(std::string_view label, std::string_view event, const core::JsonValue& payload) override;

  // --- Used by the window handles, on the main thread.
  // The window's entry, nullptr when there is none.
  WindowEntry* window_entry(std::string_view label);
  core::Status close_on_main(WindowEntry& window, bool ask);
  // The shell's own load of `url` into the window.
  core::Status load_on_main(WindowEntry& window, const std::string& url);
  core::Status emit_on_main(WindowEntry& window, std::string_view event, const core::JsonValue& payload);
  bool tearing_down() const { return tearing_down_; }

  void set_page_origins(std::vector<std::string> origins) override;

  // Ends the loop as the system's approved terminate request does: no exit
  // request is asked, the exit event runs (main thread).
  void end_as_terminated();

  // Menu code reports clicks here (main thread).
  void dispatch_menu_item(const std::string& id);

  // Runs `hook` on the main thread when the loop ends, before the windows go
  // and before a restart: the services beside the application release their
  // native objects there, whichever thread drops them later. Hooks run in the
  // reverse order of their registration.
  void at_loop_end(std::function<void()> hook);
  // Runs `hook` on the main thread once the loop is told to end, while it
  // still runs: a dialog that runs a loop of its own there gives way, so the
  // main loop can end at all.
  void at_loop_quit(std::function<void()> hook);

  // Entry points of the GTK and WebKit callbacks (main thread).
  void on_ipc_message(const std::string& label, std::string message, IpcReply reply);
  ProtocolResponse on_protocol_request(const std::string& scheme, const ProtocolRequest& request);
  bool on_delete_event(const std::string& label);
  void on_window_destroyed(const std::string& label);
  void on_page_load(const std::string& label, PageLoadPhase phase);
  void on_load_committed(const std::string& label);
  // True when the decision was taken here.
  bool on_decide_policy(const std::string& label, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_download_started(WebKitDownload* download);
  void on_download_destination(const DownloadRequest& request, DownloadDestination decide);
  // A compositing manager came or went: every transparent window is cut to
  // what it paints, or no longer, and its page is loaded again (main
  // thread).
  void on_composited_changed();
  // Puts the shown transparent windows back on top, above a window the shell
  // has just shown or raised: without a window manager that one would
  // otherwise cover them (main thread).
  void raise_overlays();

 protected:
  void run_loop() override;
  void quit_loop() override;
  void after_loop() override;
  void restart_process() override;
  core::Status on_protocol_registered(const std::string& scheme) override;

 private:
  LinuxApplication();
  core::Result<std::shared_ptr<Window>> create_window_on_main(const WindowDescription& description);
  WindowEntry* find(std::string_view label);
  // Main thread only; made on first use.
  WebKitWebContext* web_context();
  void destroy_native_objects();
  // Window creation hands each seam what it looks after: the page transport
  // of a new window (its script-message handler and page scripts), the
  // navigations of its view, the downloads of the web context, and the
  // compositing manager's coming and going.
  core::Result<WebKitUserContentManager*> make_page_transport(const std::string& label);
  void watch_navigation(WebKitWebView* view, const std::string& label);
  void watch_downloads(WebKitWebContext* context);
  void watch_compositing();
  // The page scripts of a window, each only for the page origins.
  void install_page_scripts(WebKitUserContentManager* manager);
  // `script` for documents of the page origins only.
  std::string for_pages(std::string_view script) const;

  // Large page messages are read here, off the main thread; made on first use.
  std::unique_ptr<core::SerialWorker> message_reader_;
  // Messages handed to the reader and not yet dispatched (main thread only):
  // while there are any, later messages queue behind them.
  std::size_t messages_in_reading_ = 0;
  // The program as it was started: after an update replaced it, /proc/self/exe
  // still names the old, deleted file.
  std::string executable_;
  std::shared_ptr<linux_gtk::MainLoopQueue> posted_;
  std::mutex hooks_mutex_;
  std::vector<std::function<void()>> loop_end_hooks_;
  std::vector<std::function<void()>> loop_quit_hooks_;
  WebKitWebContext* context_ = nullptr;
  bool tearing_down_ = false;
  gulong composited_handler_ = 0;
  // Main thread only.
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
  std::vector<std::string> window_order_;
};

}  // namespace platform::linux_gtk
