#pragma once
// What every backend's application shares: the run-event flow, the blocking
// main-thread call, page-event listeners, the invoke-key gate in front of the
// IPC handler, custom-protocol answers and the page scripts.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/shared/main_thread_call.h"

namespace platform::shared {

class ApplicationBase : public Application, public std::enable_shared_from_this<ApplicationBase> {
 public:
  int run(RunEventHandler handler) override;
  core::Status request_exit(int code) override;
  core::Status request_restart() override;
  bool restart_requested() const override;
  using Application::run_on_main;
  core::Status run_on_main(std::function<void()> task) override;
  // How long a caller waits for the main thread to take its task up before
  // it is answered with `kMainThreadBusyError` (a task begun is waited for).
  void set_main_wait_bound(std::chrono::milliseconds bound) { main_wait_bound_.store(bound); }
  // Any thread: the loop ran and is over (a window call then answers
  // `kLoopNotRunningError`, wherever it is made).
  bool loop_has_ended() const { return loop_state() == LoopState::ended; }

  ListenerId listen(std::string event, PageEventHandler handler) override;
  ListenerId once(std::string event, PageEventHandler handler) override;
  void unlisten(ListenerId id) override;
  void deliver_page_event(const PageEvent& event) override;

  core::Status register_protocol(std::string scheme, ProtocolHandler handler) override;
  void add_page_script(PageScript script) override;
  void set_ipc_handler(std::string invoke_key, IpcHandler handler) override;

  void set_page_origins(std::vector<std::string> origins) override;
  std::optional<std::vector<std::string>> page_origins() const override;
  void set_external_link_handler(ExternalLinkHandler handler) override;
  void add_document_observer(DocumentObserver observer) override;
  void set_download_handler(DownloadHandler handler) override;

 protected:
  enum class LoopState { not_started, running, ended };

  // Blocks until `quit_loop`; runs posted tasks meanwhile.
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // Main thread, once the loop has ended and every waiter was released: what
  // must not outlive the loop (queued tasks, windows, native objects) goes
  // here, before a restart starts the next process.
  virtual void after_loop() {}
  // After the loop ended with the restart code following `request_restart`.
  virtual void restart_process() {}
  // A scheme was registered (main thread, before the windows that use it).
  virtual core::Status on_protocol_registered(const std::string& /*scheme*/) { return core::ok(); }

  void begin_loop(RunEventHandler handler);
  int end_loop();
  LoopState loop_state() const;

  // Main thread only.
  void dispatch_run_event(RunEvent& event);
  void handle_exit_request(std::optional<int> code);
  // True when the close may go ahead.
  bool handle_close_request(const std::string& label);
  void handle_window_destroyed(const std::string& label, bool was_last);

  void dispatch_ipc(IpcRequest request, IpcReply reply);
  // The answer as the page must see it: a Brotli body decompressed, the
  // encoding and length headers left to the backend.
  ProtocolResponse answer_protocol(const std::string& scheme, const ProtocolRequest& request);
  std::vector<PageScript> page_scripts() const;
  std::string configured_invoke_key() const;

  // The page policy as the backends apply it. The shell's own loads into a
  // window may always be shown there.
  void note_shell_load(const std::string& label, const std::string& url);
  // Decides one navigation of window `label`; a refusal is reported on
  // standard error, and a link to open elsewhere goes to the handler.
  NavigationVerdict handle_navigation(const std::string& label, const NavigationRequest& request);
  // Whether the top frame of `label` may commit a document at `url`; a
  // refusal is reported unless `report` is false.
  bool may_show_document(const std::string& label, const std::string& url, bool report = true);
  // Main thread: the top frame committed `url`, or the window is gone.
  void document_committed(const std::string& label, const std::string& url);
  void document_gone(const std::string& label);
  // The committed document's address ("" before the first commit).
  std::string document_url(const std::string& label) const;
  // Whether events may reach the window's current document.
  bool document_takes_events(const std::string& label) const;
  // Refuses a download `is_page_download` does not allow (answering none at
  // once), else asks the download handler.
  void start_download(const DownloadRequest& request, DownloadDestination decide);

 private:
  struct Listener {
    std::string event;
    PageEventHandler handler;
    bool once = false;
  };

  mutable std::mutex mutex_;
  LoopState state_ = LoopState::not_started;
  RunEventHandler handler_;
  int exit_code_ = 0;
  bool restart_requested_ = false;
  std::atomic<std::chrono::milliseconds> main_wait_bound_{kMainThreadWaitBound};
  // Released once the loop has ended.
  MainThreadWaits waits_;

  std::mutex listeners_mutex_;
  ListenerId next_listener_ = 1;
  std::map<ListenerId, Listener> listeners_;

  mutable std::mutex content_mutex_;
  std::map<std::string, ProtocolHandler> protocols_;
  std::vector<PageScript> page_scripts_;
  std::string invoke_key_;
  IpcHandler ipc_handler_;

  mutable std::mutex policy_mutex_;
  std::optional<std::vector<std::string>> page_origins_;
  std::map<std::string, std::vector<std::string>, std::less<>> shell_loads_;
  std::map<std::string, std::string, std::less<>> documents_;
  ExternalLinkHandler external_link_handler_;
  std::vector<DocumentObserver> document_observers_;
  DownloadHandler download_handler_;
};

}  // namespace platform::shared
