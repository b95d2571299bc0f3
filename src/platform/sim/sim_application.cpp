#include "platform/sim/sim_application.h"

#include "platform/shared/url_parts.h"
#include "platform/shared/window_handle.h"

namespace platform::sim {

namespace {

nlohmann::json to_json(const WindowDescription& d) {
  nlohmann::json j{{"label", d.label},
                   {"url", d.url},
                   {"title", d.title},
                   {"size", {d.size.width, d.size.height}},
                   {"visible", d.visible},
                   {"decorations", d.decorations},
                   {"resizable", d.resizable},
                   {"transparent", d.transparent},
                   {"alwaysOnTop", d.always_on_top},
                   {"skipTaskbar", d.skip_taskbar},
                   {"focus", d.focus}};
  j["minSize"] = d.min_size ? nlohmann::json{d.min_size->width, d.min_size->height} : nlohmann::json();
  j["position"] = d.position ? nlohmann::json{d.position->x, d.position->y} : nlohmann::json();
  j["backgroundColor"] = d.background_color ? nlohmann::json{d.background_color->red, d.background_color->green,
                                                             d.background_color->blue, d.background_color->alpha}
                                            : nlohmann::json();
  j["dragDrop"] = d.drag_drop;
  return j;
}

nlohmann::json payload_json(const IpcPayload& payload) {
  if (const auto* json = std::get_if<core::JsonValue>(&payload)) return *json;
  return {{"bytes", std::get<std::vector<std::uint8_t>>(payload).size()}};
}

// What each window call does on the main thread; the shared handle carries
// it there and answers for a window that is gone.
class SimWindow final : public shared::WindowHandle<SimApplication, SimWindowState> {
 public:
  using WindowHandle::WindowHandle;

 protected:
  SimWindowState* find_on_main(SimApplication& app) override { return app.window_state_on_main(label()); }

  core::Status show_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "show", {}, [](SimWindowState& s) -> core::Status {
      s.visible = true;
      return core::ok();
    });
  }
  core::Status hide_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "hide", {}, [](SimWindowState& s) -> core::Status {
      s.visible = false;
      s.focused = false;
      return core::ok();
    });
  }
  core::Status minimise_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "minimise", {}, [](SimWindowState& s) -> core::Status {
      s.minimised = true;
      s.focused = false;
      return core::ok();
    });
  }
  core::Status unminimise_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "unminimise", {}, [](SimWindowState& s) -> core::Status {
      s.minimised = false;
      return core::ok();
    });
  }
  // Focus moves away from every other window.
  core::Status focus_on_main(SimApplication& app, SimWindowState& w) override {
    auto status = app.apply_op(w, "focus", {}, [](SimWindowState& s) -> core::Status {
      s.focused = true;
      return core::ok();
    });
    if (!status) return status;
    for (const auto& other : app.window_labels()) {
      if (other == label()) continue;
      (void)app.window_op(other, "blur", {}, [](SimWindowState& s) -> core::Status {
        s.focused = false;
        return core::ok();
      });
    }
    return core::ok();
  }
  core::Result<bool> is_visible_on_main(SimApplication& app, SimWindowState& w) override {
    // As on the desktop: a minimised window is not visible.
    return app.apply_op(w, "is_visible", {}, [](SimWindowState& s) -> core::Result<bool> {
      return s.visible && !s.minimised;
    });
  }
  core::Result<bool> is_minimised_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "is_minimised", {}, [](SimWindowState& s) -> core::Result<bool> { return s.minimised; });
  }
  core::Result<bool> is_focused_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "is_focused", {}, [](SimWindowState& s) -> core::Result<bool> { return s.focused; });
  }
  core::Status close_on_main(SimApplication& app, SimWindowState&, bool ask) override {
    return app.close_window(label(), ask);
  }
  core::Status set_position_on_main(SimApplication& app, SimWindowState& w, Point p) override {
    return app.apply_op(w, "set_position", {p.x, p.y}, [p](SimWindowState& s) -> core::Status {
      s.frame.origin = p;
      return core::ok();
    });
  }
  core::Status set_size_on_main(SimApplication& app, SimWindowState& w, Size size) override {
    return app.apply_op(w, "set_size", {size.width, size.height}, [size](SimWindowState& s) -> core::Status {
      s.frame.size = size;
      return core::ok();
    });
  }
  core::Result<Rect> frame_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "frame", {}, [](SimWindowState& s) -> core::Result<Rect> { return s.frame; });
  }
  core::Status set_ignore_mouse_on_main(SimApplication& app, SimWindowState& w, bool ignore) override {
    return app.apply_op(w, "set_ignore_mouse", ignore, [ignore](SimWindowState& s) -> core::Status {
      s.ignore_mouse = ignore;
      return core::ok();
    });
  }
  core::Status raise_overlay_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "raise_overlay", {}, [](SimWindowState& s) -> core::Status {
      s.overlay_raised = true;
      return core::ok();
    });
  }
  core::Status set_painted_area_on_main(SimApplication& app, SimWindowState& w,
                                        std::optional<std::vector<Rect>> area) override {
    nlohmann::json args;
    if (area) {
      args = nlohmann::json::array();
      for (const auto& r : *area) args.push_back({r.origin.x, r.origin.y, r.size.width, r.size.height});
    }
    return app.apply_op(w, "set_painted_area", args, [&area](SimWindowState& s) -> core::Status {
      s.painted_area = std::move(area);
      return core::ok();
    });
  }
  core::Status navigate_on_main(SimApplication& app, SimWindowState&, std::string url) override {
    return app.navigate_window(label(), url);
  }
  core::Status reload_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "reload", {}, [](SimWindowState& s) -> core::Status {
      ++s.reloads;
      s.page_released = false;
      return core::ok();
    });
  }
  core::Status release_page_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "release_page", {}, [](SimWindowState& s) -> core::Status {
      s.page_released = true;
      return core::ok();
    });
  }
  core::Result<std::string> url_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "url", {}, [](SimWindowState& s) -> core::Result<std::string> { return s.url; });
  }
  core::Status evaluate_script_on_main(SimApplication& app, SimWindowState& w, std::string_view script) override {
    return app.apply_op(w, "evaluate_script", script, [script](SimWindowState& s) -> core::Status {
      s.scripts.emplace_back(script);
      return core::ok();
    });
  }
  core::Status emit_on_main(SimApplication& app, SimWindowState&, std::string_view event,
                            const core::JsonValue& payload) override {
    return app.emit_to(label(), event, payload);
  }
  // The simulated frame has no border: outer and inner are the same.
  core::Result<WindowDetails> details_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "details", {}, [](SimWindowState& s) -> core::Result<WindowDetails> {
      WindowDetails d;
      d.title = s.description.title;
      d.inner = s.frame;
      d.outer = s.frame;
      d.maximised = s.maximised;
      d.decorated = s.description.decorations;
      d.resizable = s.description.resizable;
      d.maximisable = s.description.resizable;
      d.always_on_top = s.description.always_on_top || s.overlay_raised;
      return d;
    });
  }
  core::Status toggle_maximise_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "toggle_maximise", {}, [](SimWindowState& s) -> core::Status {
      if (s.description.resizable) s.maximised = !s.maximised;
      return core::ok();
    });
  }
  core::Status toggle_devtools_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "toggle_devtools", {}, [](SimWindowState& s) -> core::Status {
      s.devtools_open = !s.devtools_open;
      return core::ok();
    });
  }
};

}  // namespace

// ---- SimAnswer

bool SimAnswer::ready() const {
  std::lock_guard lock(mutex_);
  return answer_.has_value();
}

std::optional<IpcAnswer> SimAnswer::peek() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

IpcAnswer SimAnswer::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return answer_.has_value(); });
  return *answer_;
}

void SimAnswer::set(IpcAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  cv_.notify_all();
}

// ---- SimApplication

SimApplication::SimApplication() : main_thread_(std::this_thread::get_id()) {
  monitors_.push_back(Monitor{"sim-0", Rect{{0, 0}, {1920, 1080}}, Rect{{0, 0}, {1920, 1050}}, 1.0, true});
}

std::shared_ptr<SimApplication> SimApplication::create() {
  return std::shared_ptr<SimApplication>(new SimApplication());
}

bool SimApplication::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

core::Status SimApplication::post_to_main(std::function<void()> task) {
  if (loop_state() == LoopState::ended) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
  {
    std::lock_guard lock(queue_mutex_);
    if (ended_) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_all();
  return core::ok();
}

bool SimApplication::run_one_task(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  auto task = std::move(queue_.front());
  queue_.pop_front();
  lock.unlock();
  task();
  task = nullptr;
  lock.lock();
  return true;
}

void SimApplication::run_loop() {
  std::unique_lock lock(queue_mutex_);
  while (!quit_) {
    queue_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (!quit_) run_one_task(lock);
  }
}

void SimApplication::quit_loop() {
  {
    std::lock_guard lock(queue_mutex_);
    quit_ = true;
  }
  queue_cv_.notify_all();
}

void SimApplication::restart_process() {
  std::lock_guard lock(queue_mutex_);
  restarted_ = true;
}

int SimApplication::run(RunEventHandler handler) {
  const int code = ApplicationBase::run(std::move(handler));
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    exit_code_ = code;
    dropped.swap(queue_);
  }
  return code;
}

void SimApplication::start(RunEventHandler handler) { begin_loop(std::move(handler)); }

std::size_t SimApplication::drain() {
  std::size_t count = 0;
  std::unique_lock lock(queue_mutex_);
  while (!quit_ && run_one_task(lock)) ++count;
  const bool finish = quit_ && !ended_ && loop_state() == LoopState::running;
  lock.unlock();
  if (finish) {
    const int code = end_loop();
    std::deque<std::function<void()>> dropped;
    std::lock_guard relock(queue_mutex_);
    ended_ = true;
    exit_code_ = code;
    dropped.swap(queue_);
  }
  return count;
}

bool SimApplication::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    drain();
    if (done()) return true;
    std::unique_lock lock(queue_mutex_);
    if (ended_) return done();
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // `done` may turn on another thread's work without any task: look again
    // every few milliseconds.
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    queue_cv_.wait_until(lock, slice, [&] { return !queue_.empty() || quit_; });
  }
}

bool SimApplication::loop_ended() const {
  std::lock_guard lock(queue_mutex_);
  return ended_ || loop_state() == LoopState::ended;
}

std::optional<int> SimApplication::exit_code() const {
  std::lock_guard lock(queue_mutex_);
  return exit_code_;
}

bool SimApplication::restarted() const {
  std::lock_guard lock(queue_mutex_);
  return restarted_;
}

void SimApplication::record(std::string target, std::string op, nlohmann::json args) {
  std::lock_guard lock(state_mutex_);
  calls_.push_back(SimCall{std::move(target), std::move(op), std::move(args)});
}

std::optional<std::string> SimApplication::scripted_failure(const std::string& op, const std::string& target) const {
  std::lock_guard lock(state_mutex_);
  for (const auto& t : {target, std::string("*")}) {
    if (auto it = failures_.find({op, t}); it != failures_.end()) return it->second;
  }
  return std::nullopt;
}

std::vector<SimCall> SimApplication::calls() const {
  std::lock_guard lock(state_mutex_);
  return calls_;
}

std::vector<SimCall> SimApplication::calls(std::string_view op) const {
  std::lock_guard lock(state_mutex_);
  std::vector<SimCall> out;
  for (const auto& call : calls_) {
    if (call.op == op) out.push_back(call);
  }
  return out;
}

void SimApplication::clear_calls() {
  std::lock_guard lock(state_mutex_);
  calls_.clear();
}

std::optional<SimWindowState> SimApplication::window_state(std::string_view label) const {
  std::lock_guard lock(state_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void SimApplication::fail_operation(std::string op, std::string target, std::string error) {
  std::lock_guard lock(state_mutex_);
  failures_[{std::move(op), std::move(target)}] = std::move(error);
}

void SimApplication::clear_failures() {
  std::lock_guard lock(state_mutex_);
  failures_.clear();
}

void SimApplication::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(state_mutex_);
  monitors_ = std::move(monitors);
}

void SimApplication::set_pointer_position(Point position) {
  std::lock_guard lock(state_mutex_);
  pointer_ = position;
}

core::Result<std::shared_ptr<Window>> SimApplication::create_window(const WindowDescription& description) {
  record("app", "create_window", to_json(description));
  if (auto failure = scripted_failure("create_window", description.label)) return core::fail(*failure);
  if (!is_valid_window_label(description.label)) return core::fail("invalid window label: {}", description.label);
  {
    std::lock_guard lock(state_mutex_);
    if (windows_.contains(description.label)) {
      return core::fail("a window with label {} already exists", description.label);
    }
    SimWindowState state;
    state.description = description;
    state.url = description.url;
    state.visible = description.visible;
    state.focused = description.visible && description.focus;
    state.frame = Rect{description.position.value_or(Point{}), description.size};
    if (state.focused) {
      for (auto& [label, other] : windows_) other.focused = false;
    }
    windows_.emplace(description.label, std::move(state));
    window_order_.push_back(description.label);
  }
  note_shell_load(description.label, description.url);
  document_committed(description.label, description.url);
  return std::shared_ptr<Window>(std::make_shared<SimWindow>(
      description.label, std::weak_ptr(std::static_pointer_cast<SimApplication>(shared_from_this()))));
}

SimWindowState* SimApplication::window_state_on_main(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  // Only the main thread removes a window, so the entry outlives the call.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

std::shared_ptr<Window> SimApplication::window(std::string_view label) {
  {
    std::lock_guard lock(state_mutex_);
    if (!windows_.contains(label)) return nullptr;
  }
  return std::make_shared<SimWindow>(std::string(label), std::static_pointer_cast<SimApplication>(shared_from_this()));
}

std::vector<std::string> SimApplication::window_labels() {
  std::lock_guard lock(state_mutex_);
  return window_order_;
}

core::Status SimApplication::close_window(const std::string& label, bool ask) {
  const std::string op = ask ? "close" : "destroy";
  if (!on_main_thread()) {
    core::Status result;
    auto ran = run_on_main([&] { result = close_window(label, ask); });
    return ran ? result : ran;
  }
  record(label, op, {});
  if (auto failure = scripted_failure(op, label)) return core::fail(*failure);
  {
    std::lock_guard lock(state_mutex_);
    if (!windows_.contains(label)) return core::fail("window not found: {}", label);
  }
  if (ask && !handle_close_request(label)) return core::ok();
  bool was_last = false;
  {
    std::lock_guard lock(state_mutex_);
    if (windows_.erase(label) == 0) return core::ok();
    std::erase(window_order_, label);
    was_last = windows_.empty();
  }
  document_gone(label);
  handle_window_destroyed(label, was_last);
  return core::ok();
}

core::Status SimApplication::set_default_window_icon(const std::vector<std::filesystem::path>& png_files) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : png_files) files.push_back(f.string());
  record("app", "set_default_window_icon", {{"files", files}});
  if (auto failure = scripted_failure("set_default_window_icon", "app")) return core::fail(*failure);
  return core::ok();
}

core::Result<std::vector<Monitor>> SimApplication::monitors() {
  record("app", "monitors", {});
  if (auto failure = scripted_failure("monitors", "app")) return core::fail(*failure);
  std::lock_guard lock(state_mutex_);
  return monitors_;
}

core::Result<Point> SimApplication::pointer_position() {
  record("app", "pointer_position", {});
  if (auto failure = scripted_failure("pointer_position", "app")) return core::fail(*failure);
  std::lock_guard lock(state_mutex_);
  return pointer_;
}

core::Status SimApplication::emit(std::string_view event, const core::JsonValue& payload) {
  record("app", "emit", {{"event", event}, {"payload", payload}});
  if (auto failure = scripted_failure("emit", "app")) return core::fail(*failure);
  std::vector<std::string> labels;
  {
    std::lock_guard lock(state_mutex_);
    labels = window_order_;
  }
  for (const auto& label : labels) {
    if (!document_takes_events(label)) continue;
    std::lock_guard lock(state_mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) {
      it->second.emitted.push_back(PageEvent{std::string(event), payload, label});
    }
  }
  return core::ok();
}

core::Status SimApplication::emit_to(std::string_view label, std::string_view event, const core::JsonValue& payload) {
  const std::string target(label);
  const bool takes = document_takes_events(target);
  return window_op(target, "emit", {{"event", event}, {"payload", payload}}, [&](SimWindowState& w) -> core::Status {
    // Withheld from a document of another origin, as on the desktop.
    if (takes) w.emitted.push_back(PageEvent{std::string(event), payload, target});
    return core::ok();
  });
}

core::Status SimApplication::navigate_window(const std::string& label, const std::string& url) {
  auto done = window_op(label, "navigate", url, [&](SimWindowState& w) -> core::Status {
    w.url = url;
    return core::ok();
  });
  if (!done) return done;
  note_shell_load(label, url);
  document_committed(label, url);
  return core::ok();
}

NavigationVerdict SimApplication::play_navigation(std::string label, NavigationRequest request) {
  if (!on_main_thread()) {
    NavigationVerdict verdict = NavigationVerdict::refuse;
    (void)run_on_main([&] { verdict = play_navigation(label, request); });
    return verdict;
  }
  record(label, "page_navigation",
         {{"url", request.url}, {"userClick", request.user_click}, {"newWindow", request.new_window}});
  {
    std::lock_guard lock(state_mutex_);
    if (!windows_.contains(label)) return NavigationVerdict::refuse;
  }
  const auto verdict = handle_navigation(label, request);
  if (verdict == NavigationVerdict::allow) {
    {
      std::lock_guard lock(state_mutex_);
      if (auto it = windows_.find(label); it != windows_.end()) it->second.url = request.url;
    }
    document_committed(label, request.url);
  }
  return verdict;
}

void SimApplication::play_download(DownloadRequest request) {
  auto self = std::static_pointer_cast<SimApplication>(shared_from_this());
  const std::string label = request.window_label;
  const std::string url = request.url;
  start_download(request, [self, label, url](std::optional<std::string> path) {
    if (path) {
      self->record(label, "download_saved", {{"url", url}, {"path", *path}});
    } else {
      self->record(label, "download_cancelled", {{"url", url}});
    }
  });
}

// ---- Playing pages and users

std::shared_ptr<SimAnswer> SimApplication::play_call(SimPageCall call) {
  auto answer = std::make_shared<SimAnswer>();
  if (on_main_thread()) {
    do_play_call(call, answer);
  } else {
    auto self = std::static_pointer_cast<SimApplication>(shared_from_this());
    auto posted = post_to_main([self, call = std::move(call), answer] { self->do_play_call(call, answer); });
    if (!posted) answer->set(core::fail(posted.error()));
  }
  return answer;
}

IpcAnswer SimApplication::answer_call(SimPageCall call, std::chrono::milliseconds limit) {
  auto answer = play_call(std::move(call));
  if (!run_until([&] { return answer->ready(); }, limit)) {
    return core::fail("no answer within {} ms", limit.count());
  }
  return *answer->peek();
}

void SimApplication::do_play_call(const SimPageCall& call, const std::shared_ptr<SimAnswer>& answer) {
  IpcReply reply([answer](IpcAnswer a) { answer->set(std::move(a)); });
  const auto state = window_state(call.window_label);
  if (!state) {
    reply.reject(fmt::format("window not found: {}", call.window_label));
    return;
  }
  if (call.from_sub_frame) {
    reply.reject(std::string(kSubFrameCallError));
    return;
  }
  IpcRequest request;
  request.command = call.command;
  request.payload = call.payload;
  if (call.payload_text) {
    if (call.payload_text->size() > kMaxPageMessageBytes) {
      reply.reject(std::string(kPageMessageTooLargeError));
      return;
    }
    auto parsed = core::parse_json_text(*call.payload_text);
    if (!parsed) {
      reply.reject(std::move(parsed.error()).text());
      return;
    }
    request.payload = std::move(*parsed);
  }
  request.window_label = call.window_label;
  request.url = call.url.value_or(state->url);
  request.origin = shared::origin_of(request.url);
  request.headers = call.headers;
  if (!call.omit_invoke_key) {
    std::string key;
    if (call.invoke_key) {
      key = *call.invoke_key;
    } else {
      key = configured_invoke_key();
    }
    request.headers[std::string(kInvokeKeyHeader)] = key;
  }
  record(call.window_label, "ipc", {{"command", call.command}, {"payload", payload_json(request.payload)}});
  dispatch_ipc(std::move(request), std::move(reply));
}

void SimApplication::play_page_event(std::string window_label, std::string name, core::JsonValue payload) {
  PageEvent event{std::move(name), std::move(payload), std::move(window_label)};
  if (on_main_thread()) {
    deliver_page_event(event);
    return;
  }
  auto self = std::static_pointer_cast<SimApplication>(shared_from_this());
  (void)post_to_main([self, event = std::move(event)] { self->deliver_page_event(event); });
}

void SimApplication::play_page_load(std::string label, PageLoadPhase phase) {
  auto self = std::static_pointer_cast<SimApplication>(shared_from_this());
  if (!on_main_thread()) {
    (void)post_to_main([self, label = std::move(label), phase] { self->play_page_load(label, phase); });
    return;
  }
  PageLoadHandler handler;
  {
    std::lock_guard lock(state_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    handler = it->second.description.on_page_load;
  }
  record(label, "page_load", phase == PageLoadPhase::finished ? "finished" : "started");
  if (handler) handler(std::make_shared<SimWindow>(label, self), phase);
}

bool SimApplication::play_close_request(std::string label) {
  bool closed = false;
  auto body = [&] {
    {
      std::lock_guard lock(state_mutex_);
      if (!windows_.contains(label)) return;
    }
    (void)close_window(label, true);
    std::lock_guard lock(state_mutex_);
    closed = !windows_.contains(label);
  };
  if (on_main_thread()) {
    body();
  } else {
    (void)run_on_main(body);
  }
  return closed;
}

void SimApplication::play_menu_item(std::string id) {
  auto body = [this, id] {
    RunEvent event = MenuItemEvent{id};
    dispatch_run_event(event);
  };
  if (on_main_thread()) {
    body();
  } else {
    (void)run_on_main(body);
  }
}

ProtocolResponse SimApplication::play_protocol_request(std::string url, std::string window_label) {
  ProtocolRequest request{url, shared::path_of(url), "GET", std::move(window_label)};
  return answer_protocol(shared::scheme_of(url), request);
}

}  // namespace platform::sim
