#pragma once
// The simulated backend: deterministic, no display. It records every call it
// is asked to make, answers scripted results, and lets a test play what pages
// and users do (calls, page events, close requests, menu clicks, protocol
// requests). The thread that creates it is its main thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shared/application_base.h"

namespace platform::sim {

struct SimCall {
  std::string target;  // "app" or a window label
  std::string op;      // "show", "navigate", "emit", ...
  nlohmann::json args;
};

struct SimWindowState {
  WindowDescription description;
  std::string url;
  bool visible = false;
  bool minimised = false;
  bool focused = false;
  bool ignore_mouse = false;
  bool overlay_raised = false;
  std::optional<std::vector<Rect>> painted_area;  // none: the whole window
  bool maximised = false;
  bool devtools_open = false;
  Rect frame;
  int reloads = 0;
  bool page_released = false;  // until the next reload
  std::vector<std::string> scripts;  // evaluate_script, in order
  std::vector<PageEvent> emitted;    // events delivered to this page, in order
};

struct SimPageCall {
  std::string window_label = "main";
  std::string command;
  IpcPayload payload = core::JsonValue::object();
  // The payload as the page's message text; when given it is parsed in place of
  // `payload`, keeping member order and repeats, and a text that is no JSON
  // rejects the call with the parser's reason.
  std::optional<std::string> payload_text;
  std::map<std::string, std::string> headers;
  // Absent: the key the application was given. Ignored when omitted.
  std::optional<std::string> invoke_key;
  bool omit_invoke_key = false;
  // Absent: the window's current address.
  std::optional<std::string> url;
  bool from_sub_frame = false;
};

// The page's view of one call: filled once the reply is answered.
class SimAnswer {
 public:
  bool ready() const;
  std::optional<IpcAnswer> peek() const;
  // Waits for the answer (another thread may give it).
  IpcAnswer wait() const;
  void set(IpcAnswer answer);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<IpcAnswer> answer_;
};

class SimApplication : public shared::ApplicationBase {
 public:
  static std::shared_ptr<SimApplication> create();

  // --- Application
  std::string_view backend_name() const override { return "sim"; }
  int run(RunEventHandler handler) override;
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

  // --- Driving the loop step by step (instead of `run`), on the main thread.
  // `start` delivers the ready event; `drain` runs every queued task and ends
  // the loop when an exit went ahead; `run_until` also waits for tasks other
  // threads post, until `done` holds or `limit` passes.
  void start(RunEventHandler handler);
  std::size_t drain();
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  bool loop_ended() const;
  std::optional<int> exit_code() const;
  bool restarted() const;

  // --- What the application was asked to do.
  std::vector<SimCall> calls() const;
  std::vector<SimCall> calls(std::string_view op) const;
  void clear_calls();
  std::optional<SimWindowState> window_state(std::string_view label) const;

  // --- Scripted results. `target` is a window label, "app", or "*" for any.
  void fail_operation(std::string op, std::string target, std::string error);
  void clear_failures();
  // Runs `before` once, ahead of the next `op` on window `target`: what a
  // slow platform call would let happen meanwhile (a clock moving on).
  void before_next_operation(std::string op, std::string target, std::function<void()> before);
  void set_monitors(std::vector<Monitor> monitors);
  void set_pointer_position(Point position);

  // --- Playing what pages and users do. Each runs on the main thread (posted
  // there when called from another thread).
  std::shared_ptr<SimAnswer> play_call(SimPageCall call);
  // `play_call` from the main thread, whose loop then runs until the call is
  // answered (what the command asks of the windows from another thread
  // waits for it); a call not answered within `limit` answers so.
  IpcAnswer answer_call(SimPageCall call, std::chrono::milliseconds limit = std::chrono::seconds(30));
  void play_page_event(std::string window_label, std::string name, core::JsonValue payload);
  // The window's page load reaching `phase`: its page-load handler runs.
  void play_page_load(std::string label, PageLoadPhase phase);
  // True when the window closed (the close was not prevented).
  bool play_close_request(std::string label);
  void play_menu_item(std::string id);
  // A navigation of the window's top frame that its page (or the user on it)
  // asked for: an allowed one commits the document at once.
  NavigationVerdict play_navigation(std::string label, NavigationRequest request);
  // A download the page in `label` started; recorded as "download_saved"
  // (with the path) or "download_cancelled" (refused, or no path given)
  // once it is decided.
  void play_download(DownloadRequest request);
  // What the page would receive for `url` on a registered scheme.
  ProtocolResponse play_protocol_request(std::string url, std::string window_label = "main");

  // --- Used by the window handles, on the main thread.
  SimWindowState* window_state_on_main(std::string_view label);
  // Records the call `op`, answers its scripted failure if there is one, else
  // applies `f` to the window.
  template <class F>
  auto apply_op(SimWindowState& window, std::string op, nlohmann::json args, F&& f)
      -> decltype(f(std::declval<SimWindowState&>()));
  template <class F>
  auto window_op(const std::string& label, std::string op, nlohmann::json args, F&& f)
      -> decltype(f(std::declval<SimWindowState&>()));
  core::Status close_window(const std::string& label, bool ask);
  // The shell's own navigation: always shown, committed at once.
  core::Status navigate_window(const std::string& label, const std::string& url);

 protected:
  void run_loop() override;
  void quit_loop() override;
  void restart_process() override;

 private:
  SimApplication();
  void record(std::string target, std::string op, nlohmann::json args);
  std::optional<std::string> scripted_failure(const std::string& op, const std::string& target) const;
  bool run_one_task(std::unique_lock<std::mutex>& lock);
  void do_play_call(const SimPageCall& call, const std::shared_ptr<SimAnswer>& answer);

  std::thread::id main_thread_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool ended_ = false;
  std::optional<int> exit_code_;
  bool restarted_ = false;

  mutable std::mutex state_mutex_;
  std::vector<SimCall> calls_;
  std::map<std::string, SimWindowState, std::less<>> windows_;
  std::vector<std::string> window_order_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::mutex before_mutex_;
  std::map<std::pair<std::string, std::string>, std::function<void()>> before_;
  void run_before(const std::string& op, const std::string& target);
  std::vector<Monitor> monitors_;
  Point pointer_;
};

template <class F>
auto SimApplication::apply_op(SimWindowState& window, std::string op, nlohmann::json args, F&& f)
    -> decltype(f(std::declval<SimWindowState&>())) {
  run_before(op, window.description.label);
  std::lock_guard lock(state_mutex_);
  const std::string& label = window.description.label;
  calls_.push_back(SimCall{label, op, std::move(args)});
  for (const auto& target : {label, std::string("*")}) {
    if (auto it = failures_.find({op, target}); it != failures_.end()) return core::fail(it->second);
  }
  return f(window);
}

template <class F>
auto SimApplication::window_op(const std::string& label, std::string op, nlohmann::json args, F&& f)
    -> decltype(f(std::declval<SimWindowState&>())) {
  std::lock_guard lock(state_mutex_);
  calls_.push_back(SimCall{label, op, std::move(args)});
  for (const auto& target : {label, std::string("*")}) {
    if (auto it = failures_.find({op, target}); it != failures_.end()) return core::fail(it->second);
  }
  auto it = windows_.find(label);
  if (it == windows_.end()) return core::fail("window not found: {}", label);
  return f(it->second);
}

}  // namespace platform::sim
