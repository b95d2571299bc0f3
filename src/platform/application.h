#pragma once
// The application: event loop, main thread, windows, screens, page events,
// custom protocols and the IPC entry. Shared by reference among threads.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/geometry.h"
#include "platform/ipc.h"
#include "platform/page_event.h"
#include "platform/page_policy.h"
#include "platform/page_script.h"
#include "platform/protocol.h"
#include "platform/run_event.h"
#include "platform/window.h"

namespace platform {

inline constexpr std::string_view kLoopNotRunningError = "event loop is not running";

template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<std::expected<T, std::string>> = true;
template <class T>
inline constexpr bool is_result_v<core::Result<T>> = true;
// A call from another thread that the main thread has not taken up within
// `kMainThreadWaitBound` is answered with this text (and its bound) instead
// of waiting on: it never runs then.
inline constexpr std::string_view kMainThreadBusyError = "the main thread did not take the call up";
inline constexpr std::chrono::milliseconds kMainThreadWaitBound{5000};

class Application {
 public:
  virtual ~Application() = default;

  // "linux" or "sim".
  virtual std::string_view backend_name() const = 0;

  // --- Event loop. `run` is called once, on the thread that created the
  // application (the main thread), and returns the exit code.
  virtual int run(RunEventHandler handler) = 0;
  // Any thread. Reaches the handler as an exit request carrying `code`.
  virtual core::Status request_exit(int code) = 0;
  // Any thread. Asks to exit with `kRestartExitCode`; once the loop has ended
  // the program is started again with the same arguments.
  virtual core::Status request_restart() = 0;
  virtual bool restart_requested() const = 0;

  // --- Main thread: the one way there. Code that must run there posts a
  // task, or runs one there and waits for it; every other call of this
  // interface and of `Window` does the latter itself.
  virtual bool on_main_thread() const = 0;
  // Queues `task` to run on the main thread; the queue owns it until then.
  virtual core::Status post_to_main(std::function<void()> task) = 0;
  // Runs `task` at once when called on the main thread, else queues it there
  // as `post_to_main` does, without waiting for it. A task that cannot be
  // queued (the loop has ended) is dropped unrun, on the calling thread.
  core::Status here_or_post(std::function<void()> task) {
    if (on_main_thread()) {
      task();
      return core::ok();
    }
    return post_to_main(std::move(task));
  }
  // Runs `task` on the main thread and waits for it (inline when already
  // there). Never call it from a thread the main thread may be waiting for.
  // Fails with `kLoopNotRunningError` once the loop has ended, and with
  // `kMainThreadBusyError` when the main thread has not begun it within
  // `kMainThreadWaitBound`; either way it never runs then.
  virtual core::Status run_on_main(std::function<void()> task) = 0;
  // The same for a task with a value: the value, or why the task did not
  // run; a task that answers a `Result` or a `Status` answers it as it is.
  template <class F, class R = std::invoke_result_t<F&>>
    requires(!std::is_void_v<R>)
  auto run_on_main(F&& f) -> std::conditional_t<is_result_v<R>, R, core::Result<R>> {
    std::optional<R> out;
    auto done = run_on_main(std::function<void()>([&] { out.emplace(f()); }));
    if (!done) return std::unexpected(done.error());
    return std::move(*out);
  }

  // --- Windows, by label.
  virtual core::Result<std::shared_ptr<Window>> create_window(const WindowDescription& description) = 0;
  // nullptr when there is no such window.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;

  // --- The icon of every window without one of its own (the window
  // manager's and the task bar's, the about box's logo): PNG files of the
  // same picture, one per size. Main thread, before the windows are built.
  // Fails on the first file that cannot be read as an image.
  virtual core::Status set_default_window_icon(const std::vector<std::filesystem::path>& png_files) = 0;

  // --- Screens.
  virtual core::Result<std::vector<Monitor>> monitors() = 0;
  virtual core::Result<Point> pointer_position() = 0;

  // --- Events to pages: every window, or one. Pages receive them through
  // `window.__WENDLE_IPC__.listen(event, callback)`. From any thread the
  // call answers once the event was handed to the pages, on the main thread
  // (as every method here does, but `post_to_main`). Object members reach the
  // page in the order they were written.
  virtual core::Status emit(std::string_view event, const core::JsonValue& payload) = 0;
  virtual core::Status emit_to(std::string_view label, std::string_view event,
                               const core::JsonValue& payload) = 0;

  // --- Events from pages. Handlers run on the thread that delivers the
  // event (the main thread for pages).
  virtual ListenerId listen(std::string event, PageEventHandler handler) = 0;
  virtual ListenerId once(std::string event, PageEventHandler handler) = 0;
  virtual void unlisten(ListenerId id) = 0;
  virtual void deliver_page_event(const PageEvent& event) = 0;

  // --- Page content. Set these up before the windows that need them.
  virtual core::Status register_protocol(std::string scheme, ProtocolHandler handler) = 0;
  // Runs in every later page's own world before the page's scripts, after the
  // backend's IPC bridge (`window.__WENDLE_IPC__`).
  virtual void add_page_script(PageScript script) = 0;
  // Pages call `window.__WENDLE_IPC__.invoke(command, payload, headers)`: a
  // promise of the answer's JSON value, rejected with the error text; an
  // ArrayBuffer or typed array payload arrives as raw bytes. Calls from
  // sub-frames are refused with `kSubFrameCallError`.
  // Calls whose "Wendle-Invoke-Key" header is missing are refused with
  // `kMissingInvokeKeyError`; a wrong key gets `kInvalidInvokeKeyError`;
  // neither reaches `handler`. Keys are compared in constant time.
  virtual void set_ipc_handler(std::string invoke_key, IpcHandler handler) = 0;

  // --- What windows show. Once page origins are given ("http://localhost:8180",
  // "wendle://localhost"; a later call replaces them), a window's top frame
  // shows only documents of those origins, about:blank, and the addresses
  // the shell itself loads into it (`WindowDescription::url`,
  // `Window::navigate`); other navigations are refused, a user's click on an
  // http(s) link goes to the external-link handler. The page scripts run
  // only in documents of those origins, and events reach a window only while
  // its document is of one. Until then every origin is a page origin.
  virtual void set_page_origins(std::vector<std::string> origins) = 0;
  virtual std::optional<std::vector<std::string>> page_origins() const = 0;
  virtual void set_external_link_handler(ExternalLinkHandler handler) = 0;
  virtual void add_document_observer(DocumentObserver observer) = 0;
  // Downloads that `is_page_download` allows go to `handler`, which names
  // the file or cancels; the others are refused. Without a handler every
  // download is refused.
  virtual void set_download_handler(DownloadHandler handler) = 0;
};

}  // namespace platform
