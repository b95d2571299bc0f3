#include "platform/sim/sim_application.h"

#include "platform/shared/url_parts.h"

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

class SimWindow final : public Window {
 public:
  SimWindow(std::string label, std::weak_ptr<SimApplication> app) : label_(std::move(label)), app_(std::move(app)) {}

  const std::string& label() const override { return label_; }

  core::Status show() override {
    return op("show", {}, [](SimWindowState& w) -> core::Status {
      w.visible = true;
      return core::ok();
    });
  }
  core::Status hide() override {
    return op("hide", {}, [](SimWindowState& w) -> core::Status {
      w.visible = false;
      w.focused = false;
      return core::ok();
    });
  }
  core::Status minimise() override {
    return op("minimise", {}, [](SimWindowState& w) -> core::Status {
      w.minimised = true;
      w.focused = false;
      return core::ok();
    });
  }
  core::Status unminimise() override {
    return op("unminimise", {}, [](SimWindowState& w) -> core::Status {
      w.minimised = false;
      return core::ok();
    });
  }
  core::Status focus() override;
  core::Result<bool> is_visible() override {
    // As on the desktop: a minimised window is not visible.
    return op("is_visible", {}, [](SimWindowState& w) -> core::Result<bool> { return w.visible && !w.minimised; });
  }
  core::Result<bool> is_minimised() override {
    return op("is_minimised", {}, [](SimWindowState& w) -> core::Result<bool> { return w.minimised; });
  }
  core::Result<bool> is_focused() override {
    return op("is_focused", {}, [](SimWindowState& w) -> core::Result<bool> { return w.focused; });
  }
  core::Status close() override { return with_app([&](SimApplication& app) { return app.close_window(label_, true); }); }
  core::Status destroy() override {
    return with_app([&](SimApplication& app) { return app.close_window(label_, false); });
  }
  core::Status set_position(Point p) override {
    return op("set_position", {p.x, p.y}, [p](SimWindowState& w) -> core::Status {
      w.frame.origin = p;
      return core::ok();
    });
  }
  core::Status set_size(Size s) override {
    return op("set_size", {s.width, s.height}, [s](SimWindowState& w) -> core::Status {
      w.frame.size = s;
      return core::ok();
    });
  }
  core::Result<Rect> frame() override {
    return op("frame", {}, [](SimWindowState& w) -> core::Result<Rect> { return w.frame; });
  }
  core::Status set_ignore_mouse(bool ignore) override {
    return op("set_ignore_mouse", ignore, [ignore](SimWindowState& w) -> core::Status {
      w.ignore_mouse = ignore;
      return core::ok();
    });
  }
  core::Status raise_overlay() override {
    return op("raise_overlay", {}, [](SimWindowState& w) -> core::Status {
      w.overlay_raised = true;
      return core::ok();
    });
  }
  core::Status set_painted_area(std::optional<std::vector<Rect>> area) override {
    nlohmann::json args;
    if (area) {
      args = nlohmann::json::array();
      for (const auto& r : *area) args.push_back({r.origin.x, r.origin.y, r.size.width, r.size.height});
    }
    return op("set_painted_area", args, [area = std::move(area)](SimWindowState& w) -> core::Status {
      w.painted_area = area;
      return core::ok();
    });
  }
  core::Status navigate(std::string_view url) override {
    return with_app([&](SimApplication& app) { return app.navigate_window(label_, std::string(url)); });
  }
  core::Status reload() override {
    return op("reload", {}, [](SimWindowState& w) -> core::Status {
      ++w.reloads;
      w.page_released = false;
      return core::ok();
    });
  }
  core::Status release_page() override {
    return op("release_page", {}, [](SimWindowState& w) -> core::Status {
      w.page_released = true;
      return core::ok();
    });
  }
  core::Result<std::string> url() override {
    return op("url", {}, [](SimWindowState& w) -> core::Result<std::string> { return w.url; });
  }
  core::Status evaluate_script(std::string_view script) override {
    return op("evaluate_script", script, [s = std::string(script)](SimWindowState& w) -> core::Status {
      w.scripts.push_back(s);
      return core::ok();
    });
  }
  core::Status emit(std::string_view event, const core::JsonValue& payload) override {
    return with_app([&](SimApplication& app) { return app.emit_to(label_, event, payload); });
  }
  // The simulated frame has no border: outer and inner are the same.
  core::Result<WindowDetails> details() override {
    return op("details", {}, [](SimWindowState& w) -> core::Result<WindowDetails> {
      WindowDetails d;
      d.title = w.description.title;
      d.inner = w.frame;
      d.outer = w.frame;
      d.maximised = w.maximised;
      d.decorated = w.description.decorations;
      d.resizable = w.description.resizable;
      d.maximisable = w.description.resizable;
      d.always_on_top = w.description.always_on_top || w.overlay_raised;
      return d;
    });
  }
  core::Status toggle_maximise() override {
    return op("toggle_maximise", {}, [](SimWindowState& w) -> core::Status {
      if (w.description.resizable) w.maximised = !w.maximised;
      return core::ok();
    });
  }
  core::Status toggle_devtools() override {
    return op("toggle_devtools", {}, [](SimWindowState& w) -> core::Status {
      w.devtools_open = !w.devtools_open;
      return core::ok();
    });
  }

 private:
  template <class F>
  auto op(std::string name, nlohmann::json args, F&& f) -> decltype(f(std::declval<SimWindowState&>())) {
    auto app = app_.lock();
    if (!app) return core::fail("window not found: {}", label_);
    return app->window_op(label_, std::move(name), std::move(args), std::forward<F>(f));
  }
  template <class F>
  core::Status with_app(F&& f) {
    auto app = app_.lock();
    if (!app) return core::fail("window not found: {}", label_);
    return f(*app);
  }

  std::string label_;
  std::weak_ptr<SimApplication> app_;
};

}  // namespace

// Focus moves away from every other window, so it needs the whole set.
core::Status SimWindow::focus() {
  return with_app([&](SimApplication& app) -> core::Status {
    auto status = app.window_op(label_, "focus", {}, [](SimWindowState& w) -> core::Status {
      w.focused = true;
      return core::ok();
    });
    if (!status) return status;
    for (const auto& other : app.window_labels()) {
      if (other == label_) continue;
      (void)app.window_op(other, "blur", {}, [](SimWindowState& w) -> core::Status {
        w.focused = false;
        return core::ok();
      });
    }
    return core::ok();
  });
}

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
  if (loop_state() == LoopState::ended) return core::fail(std::string(kLoopNotRunningError));
  {
    std::lock_guard lock(queue_mutex_);
    if (ended_) return core::fail(std::string(kLoopNotRunningError));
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
      description.label, std::static_pointer_cast<SimApplication>(shared_from_this())));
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
      reply.reject(std::move(parsed.error()));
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
