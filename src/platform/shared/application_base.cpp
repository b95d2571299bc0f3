#include "platform/shared/application_base.h"

#include <cctype>

#include "core/crypto.h"
#include "platform/shared/body_decoding.h"

namespace platform::shared {

struct ApplicationBase::Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<core::Status> result;

  // True once the caller was answered without the task (the loop ended): the
  // task's captures may point into a stack frame that is gone.
  bool abandoned() {
    std::lock_guard lock(mutex);
    return result.has_value();
  }
  void finish(core::Status status) {
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result = std::move(status);
    }
    cv.notify_all();
  }
  core::Status wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return result.has_value(); });
    return *result;
  }
};

int ApplicationBase::run(RunEventHandler handler) {
  begin_loop(std::move(handler));
  run_loop();
  return end_loop();
}

void ApplicationBase::begin_loop(RunEventHandler handler) {
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    state_ = LoopState::running;
  }
  RunEvent ready = ReadyEvent{};
  dispatch_run_event(ready);
}

int ApplicationBase::end_loop() {
  int code;
  {
    std::lock_guard lock(mutex_);
    code = exit_code_;
  }
  RunEvent exit = ExitEvent{code};
  dispatch_run_event(exit);
  std::set<std::shared_ptr<Waiter>> waiters;
  bool restart;
  {
    std::lock_guard lock(mutex_);
    state_ = LoopState::ended;
    waiters.swap(waiters_);
    restart = restart_requested_ && code == kRestartExitCode;
  }
  for (const auto& waiter : waiters) waiter->finish(core::fail(std::string(kLoopNotRunningError)));
  after_loop();
  if (restart) restart_process();
  return code;
}

ApplicationBase::LoopState ApplicationBase::loop_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void ApplicationBase::dispatch_run_event(RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) handler(event);
}

core::Status ApplicationBase::request_exit(int code) {
  if (loop_state() == LoopState::ended) return core::fail(std::string(kLoopNotRunningError));
  std::weak_ptr<ApplicationBase> weak = weak_from_this();
  return post_to_main([weak, code] {
    if (auto self = weak.lock()) self->handle_exit_request(code);
  });
}

core::Status ApplicationBase::request_restart() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == LoopState::ended) return core::fail(std::string(kLoopNotRunningError));
    restart_requested_ = true;
  }
  return request_exit(kRestartExitCode);
}

bool ApplicationBase::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_requested_;
}

void ApplicationBase::handle_exit_request(std::optional<int> code) {
  if (loop_state() != LoopState::running) return;
  RunEvent event = ExitRequestedEvent{code};
  dispatch_run_event(event);
  if (std::get<ExitRequestedEvent>(event).prevented) return;
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code.value_or(0);
  }
  quit_loop();
}

bool ApplicationBase::handle_close_request(const std::string& label) {
  RunEvent event = WindowCloseRequestedEvent{label};
  dispatch_run_event(event);
  return !std::get<WindowCloseRequestedEvent>(event).prevented;
}

void ApplicationBase::handle_window_destroyed(const std::string& label, bool was_last) {
  if (loop_state() == LoopState::ended) return;
  RunEvent event = WindowDestroyedEvent{label};
  dispatch_run_event(event);
  if (was_last) handle_exit_request(std::nullopt);
}

core::Status ApplicationBase::run_on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return core::ok();
  }
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (state_ == LoopState::ended) return core::fail(std::string(kLoopNotRunningError));
    waiters_.insert(waiter);
  }
  // The task may outlive this call inside the queue; `task`'s captures are
  // valid only while the caller still waits, so a task whose waiter was
  // released at the loop's end never runs.
  auto posted = post_to_main([waiter, task = std::move(task)] {
    if (waiter->abandoned()) return;
    task();
    waiter->finish(core::ok());
  });
  core::Status result = posted ? waiter->wait() : posted;
  std::lock_guard lock(mutex_);
  waiters_.erase(waiter);
  return result;
}

ListenerId ApplicationBase::listen(std::string event, PageEventHandler handler) {
  std::lock_guard lock(listeners_mutex_);
  const auto id = next_listener_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(handler), false});
  return id;
}

ListenerId ApplicationBase::once(std::string event, PageEventHandler handler) {
  std::lock_guard lock(listeners_mutex_);
  const auto id = next_listener_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(handler), true});
  return id;
}

void ApplicationBase::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

void ApplicationBase::deliver_page_event(const PageEvent& event) {
  std::vector<PageEventHandler> handlers;
  {
    std::lock_guard lock(listeners_mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->second.event != event.name) {
        ++it;
        continue;
      }
      handlers.push_back(it->second.handler);
      it = it->second.once ? listeners_.erase(it) : std::next(it);
    }
  }
  for (const auto& handler : handlers) handler(event);
}

namespace {
bool is_valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::islower(static_cast<unsigned char>(scheme.front()))) return false;
  for (char c : scheme) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::islower(u) || std::isdigit(u) || c == '+' || c == '-' || c == '.')) return false;
  }
  static const char* const reserved[] = {"http", "https", "file", "about", "data", "blob", "javascript", "ws", "wss"};
  for (const char* r : reserved) {
    if (scheme == r) return false;
  }
  return true;
}
}  // namespace

core::Status ApplicationBase::register_protocol(std::string scheme, ProtocolHandler handler) {
  if (!is_valid_scheme(scheme)) return core::fail("cannot register protocol scheme: {}", scheme);
  {
    std::lock_guard lock(content_mutex_);
    if (protocols_.contains(scheme)) return core::fail("protocol scheme already registered: {}", scheme);
    protocols_.emplace(scheme, std::move(handler));
  }
  return on_protocol_registered(scheme);
}

bool ApplicationBase::has_protocol(const std::string& scheme) const {
  std::lock_guard lock(content_mutex_);
  return protocols_.contains(scheme);
}

ProtocolResponse ApplicationBase::answer_protocol(const std::string& scheme, const ProtocolRequest& request) {
  ProtocolHandler handler;
  {
    std::lock_guard lock(content_mutex_);
    if (auto it = protocols_.find(scheme); it != protocols_.end()) handler = it->second;
  }
  ProtocolResponse response;
  if (!handler) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "not found";
    return response;
  }
  response = handler(request);
  if (response.encoding == ContentEncoding::brotli) {
    auto decoded = brotli_decompress(response.body);
    if (!decoded) {
      ProtocolResponse failed;
      failed.status = 500;
      failed.content_type = "text/plain; charset=utf-8";
      failed.body = "response body could not be decoded: " + decoded.error();
      return failed;
    }
    response.body = std::move(*decoded);
    response.encoding = ContentEncoding::identity;
  }
  std::erase_if(response.headers, [](const auto& header) {
    return header_name_equals(header.first, "Content-Encoding") || header_name_equals(header.first, "Content-Length");
  });
  return response;
}

void ApplicationBase::add_page_script(PageScript script) {
  std::lock_guard lock(content_mutex_);
  page_scripts_.push_back(std::move(script));
}

std::vector<PageScript> ApplicationBase::page_scripts() const {
  std::lock_guard lock(content_mutex_);
  return page_scripts_;
}

std::string ApplicationBase::configured_invoke_key() const {
  std::lock_guard lock(content_mutex_);
  return invoke_key_;
}

void ApplicationBase::set_ipc_handler(std::string invoke_key, IpcHandler handler) {
  std::lock_guard lock(content_mutex_);
  invoke_key_ = std::move(invoke_key);
  ipc_handler_ = std::move(handler);
}

void ApplicationBase::dispatch_ipc(IpcRequest request, IpcReply reply) {
  std::optional<std::string> key;
  for (auto it = request.headers.begin(); it != request.headers.end(); ++it) {
    if (header_name_equals(it->first, kInvokeKeyHeader)) {
      key = std::move(it->second);
      request.headers.erase(it);
      break;
    }
  }
  if (!key) {
    reply.reject(std::string(kMissingInvokeKeyError));
    return;
  }
  std::string expected;
  IpcHandler handler;
  {
    std::lock_guard lock(content_mutex_);
    expected = invoke_key_;
    handler = ipc_handler_;
  }
  if (!handler) {
    reply.reject(std::string(kNoIpcHandlerError));
    return;
  }
  if (expected.empty() || !core::constant_time_equal(*key, expected)) {
    reply.reject(std::string(kInvalidInvokeKeyError));
    return;
  }
  handler(std::move(request), std::move(reply));
}

}  // namespace platform::shared
